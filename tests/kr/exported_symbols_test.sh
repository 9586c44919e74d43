#!/usr/bin/env bash
# The shared libkr exports exactly its documented interface: every defined dynamic symbol is a name
# of the version script, carries the version KR_1 and is declared in a public header; every name of
# the version script is exported. A C++ name, a template instance or a helper that leaks fails here.
set -euo pipefail
library=$1
map=$2
include_dir=$3
fail() { echo "$*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# nm shows each name with its version, "name@@KR_1"; the version node itself is the symbol KR_1.
nm -D --defined-only "$library" | awk '{print $3}' | grep -vx 'KR_1' >"$work/symbols" || true
grep -v '@@KR_1$' "$work/symbols" >"$work/unversioned" || true
[ ! -s "$work/unversioned" ] || { cat "$work/unversioned"; fail "exported names without the version KR_1"; }
sed 's/@@KR_1$//' "$work/symbols" | sort >"$work/exported"
sed -n 's/^ *\(kr_[a-z0-9_]*\);$/\1/p' "$map" | sort >"$work/listed"
[ -s "$work/listed" ] || fail "no names in $map"
if ! diff -u "$work/listed" "$work/exported" >"$work/diff"; then
  cat "$work/diff"
  fail "the exported symbols (+) differ from the interface in $map (-)"
fi

while read -r name; do
  grep -rqw -- "$name" "$include_dir"/kr/*.h || echo "$name"
done <"$work/listed" >"$work/undeclared"
[ ! -s "$work/undeclared" ] || { cat "$work/undeclared"; fail "exported but declared in no public header"; }
echo "$(wc -l <"$work/exported") symbols, all in $map and of version KR_1"
