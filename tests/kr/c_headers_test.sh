#!/usr/bin/env bash
# Every public header of libkr stands alone and compiles as C11 (pedantic, warnings as errors), as
# C++17 and as C++20: a header that needs another one first, uses a C++ construct outside its C++
# part, needs a newer C++ than 17 or declares a function without a prototype fails here. Then the
# sizes are constant expressions in C (a file-scope array bound is no variable-length array), and
# the whole interface read after the C preprocessor alone is plain declarations: no cast, no
# inline body, no pragma, no system header, so that a binding generator takes it as it is; with
# python3's cffi at hand, cffi's own parser reads it and agrees with the compiler on the records.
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
  for standard in c++17 c++20; do
    "$cxx" -std=$standard -Wall -Wextra -Wpedantic -Werror -I"$include_dir" -c "$work/unit.cpp" -o "$work/unit.o" \
      2>"$work/cxx.log" || { cat "$work/cxx.log"; fail "$name does not compile as $standard"; }
  done
  count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no headers in $include_dir/kr"

# Every header is in the umbrella header.
for header in "$include_dir"/kr/*.h; do
  name=$(basename "$header")
  [ "$name" = kr.h ] || grep -qx "#include \"kr/$name\"" "$include_dir/kr/kr.h" || fail "kr/kr.h lacks kr/$name"
done

# Sizes as array bounds at file scope, where C allows no variable length.
cat >"$work/bounds.c" <<'EOF'
#include "kr/kr.h"
char kr_bounds_printable[KR_PRINTABLE_SIZE(512)];
char kr_bounds_text[KR_TEXT_SIZE];
char kr_bounds_command[KR_COMMAND_SIZE];
char kr_bounds_host[KR_HOST_NAME_SIZE];
char kr_bounds_dotted[KR_DOTTED_SIZE];
unsigned char kr_bounds_header[KR_HEADER_LENGTH];
char kr_bounds_password[KR_PASSWORD_LENGTH + 1];
char kr_bounds_prompt[KR_PROMPT_LINE_SIZE];
int kr_bounds_codes[KR_CODE_COUNT];
_Static_assert(KR_SYSTEM_ERROR(1) == (KR_SYSERR | 1), "a system error's code");
_Static_assert(KR_VERSION_NUMBER == KR_VERSION_MAJOR * 10000 + KR_VERSION_MINOR * 100 + KR_VERSION_PATCH,
               "the version number");
int kr_bounds_test(void);
int kr_bounds_test(void)
{
    return (int)(sizeof kr_bounds_printable + sizeof kr_bounds_text + sizeof kr_bounds_command +
                 sizeof kr_bounds_host + sizeof kr_bounds_dotted + sizeof kr_bounds_header +
                 sizeof kr_bounds_password + sizeof kr_bounds_prompt + sizeof kr_bounds_codes);
}
EOF
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Wvla -Werror -I"$include_dir" -c "$work/bounds.c" -o "$work/bounds.o" \
  2>"$work/bounds.log" || { cat "$work/bounds.log"; fail "a size is not a constant array bound in C"; }

# The interface after the preprocessor alone.
"$cc" -E -P -std=c11 -DKR_NO_SYSTEM_HEADERS -I"$include_dir" "$include_dir/kr/kr.h" >"$work/kr.i" 2>"$work/cpp.log" \
  || { cat "$work/cpp.log"; fail "the headers do not go through the preprocessor without system headers"; }
if grep -nE '^#|__attribute__|_Pragma|\(\((u?int(8|16|32|64)_t|size_t|unsigned)\)' "$work/kr.i" >"$work/left"; then
  cat "$work/left"
  fail "the preprocessed interface holds more than plain declarations"
fi
# No function body: every line that opens a block belongs to a record or an enum.
if grep -nE '\)[[:space:]]*\{' "$work/kr.i" >"$work/bodies"; then
  cat "$work/bodies"
  fail "the preprocessed interface defines functions"
fi

# The records' sizes as the compiler lays them out, for cffi to agree with.
cat >"$work/sizes.c" <<'EOF'
#include "kr/kr.h"
#include <stdio.h>
int main(void)
{
    printf("kr_session %zu\nkr_port %zu\nkr_message %zu\nkr_timing %zu\nkr_location %zu\nkr_user %zu\n"
           "kr_filter %zu\nkr_ip_rule %zu\nkr_item %zu\n",
           sizeof(kr_session), sizeof(kr_port), sizeof(kr_message), sizeof(kr_timing), sizeof(kr_location),
           sizeof(kr_user), sizeof(kr_filter), sizeof(kr_ip_rule), sizeof(kr_item));
    return 0;
}
EOF
"$cc" -std=c11 -I"$include_dir" "$work/sizes.c" -o "$work/sizes" && "$work/sizes" >"$work/sizes.txt"

if python3 -c 'import cffi' 2>/dev/null; then
  python3 - "$work/kr.i" "$work/sizes.txt" <<'EOF'
import sys
import cffi

ffi = cffi.FFI()
with open(sys.argv[1]) as source:
    ffi.cdef(source.read())
with open(sys.argv[2]) as sizes:
    for line in sizes:
        record, size = line.split()
        if ffi.sizeof(record) != int(size):
            sys.exit(f"cffi lays {record} out in {ffi.sizeof(record)} bytes, the compiler in {size}")
print("cffi reads the preprocessed interface")
EOF
else
  echo "python3 without cffi: the cffi reading is not tried"
fi
echo "$count headers compile as C11, C++17 and C++20"
