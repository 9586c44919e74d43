#!/usr/bin/env bash
# Every name that libkr exports is in the SYNOPSIS of a section-3 page, and every section-3 page is
# one the package ships and the install test expects: a function added to the interface without
# its page, or a page left out of the lists, fails here.
set -euo pipefail
map=$1
man_dir=$2
page_list=$3 # tests/packaging/CMakeLists.txt, whose man_pages lists the shipped pages
install_test=$4
fail() { echo "$*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The synopses: from ".SH SYNOPSIS" to the next section heading, of every page.
for page in "$man_dir"/*.3; do
  awk '/^\.SH /{inside = ($2 == "SYNOPSIS")} inside' "$page"
done >"$work/synopses"
[ -s "$work/synopses" ] || fail "no SYNOPSIS in $man_dir/*.3"
sed -n 's/^ *\(kr_[a-z0-9_]*\);$/\1/p' "$map" >"$work/names"
[ -s "$work/names" ] || fail "no names in $map"
while read -r name; do
  grep -qE -- "(^|[^a-z0-9_])$name([^a-z0-9_]|$)" "$work/synopses" || echo "$name"
done <"$work/names" >"$work/missing"
[ ! -s "$work/missing" ] || { cat "$work/missing"; fail "exported but in no section-3 page's SYNOPSIS"; }

for page in "$man_dir"/*.3; do
  name=$(basename "$page")
  grep -qw -- "$name" "$page_list" || fail "$name is not in the pages of $page_list"
  grep -q -- "man3/$name" "$install_test" || fail "$name is not among the pages $install_test expects"
done
echo "$(wc -l <"$work/names") exported names, each in a section-3 page"
