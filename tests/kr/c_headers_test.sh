#!/usr/bin/env bash
# Every public header of libkr stands alone and compiles as C11 (pedantic, warnings as errors) and
# as C++20: a header that needs another one first, uses a C++ construct outside its C++ part or
# declares a function without a prototype fails here.
set -euo pipefail
cc=$1
cxx=$2
include_dir=$3
fail() { echo "$*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=0
for header in "$include_dir"/kr/*.h; do
  name=kr/$(basename "$header")
  # A variable of its own keeps the unit from being empty when the header has nothing but macros.
  printf '#include "%s"\nint kr_header_test_unit;\n' "$name" >"$work/unit.c"
  "$cc" -std=c11 -Wall -Wextra -Wpedantic -Wstrict-prototypes -Werror -I"$include_dir" -c "$work/unit.c" \
    -o "$work/unit.o" 2>"$work/c.log" || { cat "$work/c.log"; fail "$name does not compile as C11"; }
  cp "$work/unit.c" "$work/unit.cpp"
  "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -I"$include_dir" -c "$work/unit.cpp" -o "$work/unit.o" \
    2>"$work/cxx.log" || { cat "$work/cxx.log"; fail "$name does not compile as C++20"; }
  count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no headers in $include_dir/kr"
echo "$count headers compile as C11 and as C++20"
