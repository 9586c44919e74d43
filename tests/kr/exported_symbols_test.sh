#!/usr/bin/env bash
# The shared libkr exports exactly its documented interface: every defined dynamic symbol is a name
# of the version script, carries the script's version node (KR_ and the soname's number) and is
# declared in a public header; every name of the version script is exported. A C++ name, a
# template instance or a helper that leaks fails here.
set -euo pipefail
library=$1
map=$2
include_dir=$3
fail() { echo "$*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

node=$(sed -n 's/^\(KR_[0-9][0-9]*\) {$/\1/p' "$map" | head -n 1)
[ -n "$node" ] || fail "no version node in $map"
soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libkr.so.${node#KR_}" ] || fail "the soname $soname does not match the version node $node"

# nm shows each name with its version, "name@@KR_3"; the version node itself is a symbol too.
nm -D --defined-only "$library" | awk '{print $3}' | grep -vx "$node" >"$work/symbols" || true
grep -v "@@$node\$" "$work/symbols" >"$work/unversioned" || true
[ ! -s "$work/unversioned" ] || { cat "$work/unversioned"; fail "exported names without the version $node"; }
sed "s/@@$node\$//" "$work/symbols" | sort >"$work/exported"
sed -n 's/^ *\(kr_[a-z0-9_]*\);$/\1/p' "$map" | sort >"$work/listed"
[ -s "$work/listed" ] || fail "no names in $map"
if ! diff -u "$work/listed" "$work/exported" >"$work/diff"; then
  cat "$work/diff"
  fail "the exported symbols (+) differ from the interface in $map (-)"
fi

while read -r name; do
  # Declared as a function or a table, not only named in a comment.
  grep -rqE -- "(^|[^a-z0-9_])$name(\(|\[)" "$include_dir"/kr/*.h || echo "$name"
done <"$work/listed" >"$work/undeclared"
[ ! -s "$work/undeclared" ] || { cat "$work/undeclared"; fail "exported but declared in no public header"; }
echo "$(wc -l <"$work/exported") symbols, all in $map and of version $node ($soname)"
