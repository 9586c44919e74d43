#!/usr/bin/env bash
# Holds the documents to the tree where a claim can be checked by reading both: the headers that
# ARCHITECTURE.md says have no test file of their own, the daemon's files in README's layout, and
# the metrics' label values in README's scrape and in orvand(8).
set -euo pipefail
top=$1
fail() { echo "$*"; exit 1; }
cd "$top"

# ARCHITECTURE.md: "Those are, in `daemon/`: a, b and c; in `config/`: ..." (one paragraph).
untested_claim=$(tr '\n' ' ' <ARCHITECTURE.md | grep -o 'Those are, in `daemon/`[^(]*([^)]*)' || true)
[ -n "$untested_claim" ] || fail "ARCHITECTURE.md lists no headers without a test file"
for module in daemon config proto kr; do
  claimed=$(sed -n "s/.*in \`$module\/\`: \([^;(]*\).*/\1/p" <<<"$untested_claim" | sed 's/ and /, /g; s/[ .]*$//' |
    tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^$' | sort)
  actual=$(for header in $(find "$module" -name '*.h' -printf '%f\n' | sed 's/\.h$//' | sort -u); do
      [ -f "tests/$module/${header}_test.cpp" ] || echo "$header"
    done | sort)
  [ "$claimed" = "$actual" ] ||
    fail "ARCHITECTURE.md names for $module/ the headers without a test file: $(echo $claimed); they are: $(echo $actual)"
done
# README's layout names every file of the daemon.
layout=$(sed -n '/^    daemon\/ /,/^    kr\/ /p' README.md | tr '\n' ' ')
for header in $(find daemon -name '*.h' -printf '%f\n' | sed 's/\.h$//'); do
  grep -qE "[ (,]$header[,:) ]" <<<"$layout" || fail "README's layout of daemon/ does not name $header"
done

# The label values the daemon writes, from the tables of daemon/metrics.cpp.
names() { sed -n "/$1\[[A-Z]*\] = {/,/};/p" daemon/metrics.cpp | grep -o '"[a-z_]*"' | tr -d '"'; }
outcomes=$(names OUTCOME_NAMES)
results=$(names RESULT_NAMES)
[ -n "$outcomes" ] && [ -n "$results" ] || fail "no label values found in daemon/metrics.cpp"
# README's scrape after Trying it shows every outcome, in the daemon's order.
shown=$(sed -n 's/^    # orvand_requests_total{outcome="\([a-z_]*\)"} [0-9]*$/\1/p' README.md)
[ "$shown" = "$outcomes" ] || fail "README's scrape shows the outcomes $(echo $shown), the daemon writes $(echo $outcomes)"
# orvand(8) METRICS explains each value.
metrics=$(sed -n '/^\.SH METRICS/,/^\.SH /p' packaging/man/orvand.8)
for value in $outcomes $results; do
  grep -qx ".B $value" <<<"$metrics" || fail "orvand(8) METRICS does not explain $value"
done
echo "the documents agree with the tree"
