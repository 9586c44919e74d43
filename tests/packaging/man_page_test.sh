#!/usr/bin/env bash
# Lints one manual page and renders it the way man(1) does: any complaint of either fails the test.
set -euo pipefail
page=$1

lint=$(mandoc -T lint -W style "$page" 2>&1) || { echo "$lint"; echo "mandoc -T lint failed on $page"; exit 1; }
if [ -n "$lint" ]; then
  echo "$lint"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# --warnings passes groff's warnings through; nothing may come out on standard error.
if ! MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" >"$work/out" 2>"$work/err"; then
  cat "$work/err"
  echo "man -l failed on $page"
  exit 1
fi
if [ -s "$work/err" ]; then
  cat "$work/err"
  exit 1
fi
# A page that renders must still have its name line and its sections.
name=$(basename "$page")
name=${name%.*}
grep -q "^NAME" "$work/out" || { echo "$page renders without a NAME section"; exit 1; }
grep -q -- "^ *$name - " "$work/out" || { echo "$page does not name $name on its NAME line"; exit 1; }
for section in SYNOPSIS DESCRIPTION "SEE ALSO"; do
  grep -q "^$section" "$work/out" || { echo "$page has no $section section"; exit 1; }
done
