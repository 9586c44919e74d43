#!/usr/bin/env bash
# cmake --install into a scratch DESTDIR under a prefix of its own, then builds the examples of
# examples/libkr (C and C++ programs) and the example of kr(3) against the installed libkr, through
# pkg-config and through find_package(kr), and runs them: one on a rule file, the others against
# the installed krsim; once more each under valgrind, which must find no error and no leak.
set -euo pipefail
build_dir=$1
cc=$2
cxx=$3
prefix=/opt/orvand-install-test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
root=$dest$prefix

DESTDIR=$dest cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"

fail() { echo "$*"; exit 1; }

for program in sbin/orvand sbin/orvand-list libexec/orvand/orvand-spawner bin/orvand-query bin/krctl bin/krsim; do
  [ -x "$root/$program" ] || fail "$prefix/$program is not installed"
done
[ -x "$root/bin/orvand-check" ] || [ ! -e "$build_dir/bin/orvand-check" ] || fail "orvand-check is not installed"
libdir=$(dirname "$(find "$root" -name libkr.so -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "libkr.so is not installed"
[ -f "$libdir/libkr.a" ] || fail "libkr.a is not next to libkr.so"
soname=$(readelf -d "$libdir/libkr.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkr.so.3 ] || fail "libkr.so has the soname '$soname'"
[ "$(readlink "$libdir/libkr.so")" = libkr.so.3 ] || fail "libkr.so does not point to its soname"
[ -f "$root/include/kr/rules.h" ] || fail "the headers are not under include/kr"
grep -qx "ExecStart=$prefix/sbin/orvand -w -d /etc/vantrel" "$root/lib/systemd/system/orvand.service" ||
  fail "the installed unit does not start $prefix/sbin/orvand"
for page in man1/krctl.1 man1/krsim.1 man1/orvand-query.1 man5/orvand-files.5 man8/orvand.8 man8/orvand-list.8 \
            man8/orvand-check.8 man3/kr.3 man3/kr_session.3 man3/kr_message.3 man3/kr_rules.3 man3/kr_readers.3 \
            man3/kr_fields.3 man3/kr_prompt.3 man3/kr_commands.3 man3/kr_device.3; do
  [ -f "$root/share/man/$page" ] || fail "$page is not installed"
done
# Nothing lands outside the prefix.
[ "$(find "$dest" -mindepth 1 -maxdepth 1)" = "$dest/opt" ] || fail "files installed outside $prefix"

# The examples of examples/libkr, built against the installed package and run: check_rules on a
# rule file, read_filters against the installed krsim.
examples=$(cd "$(dirname "$0")/../../examples/libkr" && pwd)
mkdir -p "$work/app"
cp "$examples"/* "$work/app/"
printf '%s\n' "# office" "PERMIT 10.0.0.0/8 0.0.0.0/0 TCP dst eq 23" "" "permit 10.0.0.0/8 tcp src" >"$work/rules"
expected_rules="permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23
1 rules good, 1 bad"
check_rules() {
  local what=$1 program=$2 out err
  err=$work/check_rules.err
  out=$("$program" "$work/rules" 2>"$err") && fail "$what: check_rules took a bad rule"
  [ "$out" = "$expected_rules" ] || fail "$what: check_rules printed '$out'"
  grep -q "line 4" "$err" || fail "$what: check_rules did not name line 4: $(cat "$err")"
}

# krsim as the access server, on a loopback address of this run (port 1643 is fixed) with a copy
# of the example profile.
addr=127.$(( ($$ >> 8) & 255 )).$(( $$ & 255 )).251
cp "$examples/../krsim/profile.json" "$work/profile.json"
printf 'example-pw\n' >"$work/device-password"
LD_LIBRARY_PATH=$libdir "$root/bin/krsim" --address "$addr" --password-file "$work/device-password" \
  --profile "$work/profile.json" >"$work/krsim.out" 2>"$work/krsim.err" &
krsim_pid=$!
trap '{ kill "$krsim_pid" && wait "$krsim_pid"; } 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do
  grep -q "listening on $addr:1643" "$work/krsim.out" && break
  kill -0 "$krsim_pid" 2>/dev/null || fail "krsim did not start: $(cat "$work/krsim.err")"
  sleep 0.05
done
grep -q "listening on $addr:1643" "$work/krsim.out" || fail "krsim did not start within 10 s"
printf '%s\n' "# installed by load_filter" "permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 22" "deny 0.0.0.0/0 0.0.0.0/0" \
  >"$work/load-rules"
load_filter() {
  local what=$1 program=$2 name
  name=loaded$RANDOM
  KR_PASSWORD=example-pw "$program" "$addr" "$name" "$work/load-rules" || fail "$what: load_filter failed"
  grep -q "filter $name installed with 2 rules" "$work/krsim.out" || fail "$what: krsim installed no $name"
  KR_PASSWORD=example-pw "$program" "$addr" "two words" "$work/load-rules" 2>/dev/null &&
    fail "$what: load_filter took a name of two words"
  return 0
}
page_example_runs() {
  local program=$1 out
  out=$(KR_PASSWORD=example-pw "$program" "$addr") || fail "kr(3) example failed: $out"
  grep -qx '[1-9][0-9]* filters' <<<"$out" || fail "kr(3) example printed '$out'"
  KR_PASSWORD=wrong "$program" "$addr" 2>/dev/null && fail "kr(3) example logged in with a wrong password"
  return 0
}
read_filters() {
  local what=$1 program=$2 out
  out=$(KR_PASSWORD=example-pw "$program" "$addr") || fail "$what: read_filters failed"
  grep -qx '[1-9][0-9]* filters' <<<"$(head -1 <<<"$out")" || fail "$what: read_filters printed '$out'"
  grep -q '^  permit ' <<<"$out" || fail "$what: read_filters printed no rule: '$out'"
  local denied
  denied=$(KR_PASSWORD=wrong "$program" "$addr" 2>&1) && fail "$what: read_filters logged in with a wrong password"
  grep -q "login failed: Request Denied" <<<"$denied" || fail "$what: read_filters said '$denied'"
}

# pkg-config, with the scratch DESTDIR as its sysroot.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
pkg-config --exists kr || fail "pkg-config finds no kr"
[ "$(pkg-config --modversion kr)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/kr.pc")" ] || fail "kr.pc version"
make -C "$work/app" CC="$cc" CXX="$cxx" >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make with pkg-config"; }
# The example of kr(3), as the installed page shows it.
page_example() {
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$1" | sed -n '/^\.nf$/,/^\.fi$/p' | sed '/^\.nf$/d; /^\.fi$/d; s/\\e/\\/g'
}
page_example "$root/share/man/man3/kr.3" >"$work/app/kr_example.c"
grep -q 'kr_open' "$work/app/kr_example.c" || fail "no example in kr(3): $(cat "$work/app/kr_example.c")"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/app/kr_example" "$work/app/kr_example.c" $(pkg-config --cflags --libs kr) \
  >"$work/kr_example.log" 2>&1 || { cat "$work/kr_example.log"; fail "the example of kr(3) does not build"; }
for program in read_filters check_rules load_filter kr_example; do
  readelf -d "$work/app/$program" | grep -q 'NEEDED.*\[libkr\.so\.3\]' || fail "pkg-config: $program is not linked to libkr.so.3"
done
LD_LIBRARY_PATH=$libdir check_rules pkg-config "$work/app/check_rules"
LD_LIBRARY_PATH=$libdir read_filters pkg-config "$work/app/read_filters"
LD_LIBRARY_PATH=$libdir load_filter pkg-config "$work/app/load_filter"
LD_LIBRARY_PATH=$libdir page_example_runs "$work/app/kr_example"

# Each of them under valgrind: no error, no leak of any kind, whichever way it ends.
if command -v valgrind >/dev/null; then
  memcheck() {
    local what=$1; shift
    local log=$work/valgrind-$what.log
    LD_LIBRARY_PATH=$libdir valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
      --errors-for-leak-kinds=all --log-file="$log" "$@" >/dev/null 2>&1 || [ $? -ne 99 ] ||
      { cat "$log"; fail "valgrind: $what"; }
    [ ! -s "$log" ] || { cat "$log"; fail "valgrind: $what"; }
  }
  memcheck check_rules "$work/app/check_rules" "$work/rules"
  KR_PASSWORD=example-pw memcheck read_filters "$work/app/read_filters" "$addr"
  KR_PASSWORD=wrong memcheck read_filters-denied "$work/app/read_filters" "$addr"
  KR_PASSWORD=example-pw memcheck load_filter "$work/app/load_filter" "$addr" valgrind "$work/load-rules"
  KR_PASSWORD=example-pw memcheck kr_example "$work/app/kr_example" "$addr"
  KR_PASSWORD=wrong memcheck kr_example-denied "$work/app/kr_example" "$addr"
else
  echo "valgrind is not installed: the examples ran without it"
fi
# Static programs, C and C++, from what pkg-config --static names and nothing else: libmd and, for
# the C program, the C++ runtime come from kr.pc. glibc's warnings about the resolver in a static
# program are expected and go to the log.
static_link() {
  local compiler=$1 standard=$2 source=$3 program=$4
  # shellcheck disable=SC2046
  "$compiler" "-std=$standard" -static -o "$work/app/$program" "$work/app/$source" $(pkg-config --cflags kr) \
    $(pkg-config --static --libs kr) >"$work/$program.log" 2>&1 ||
    { cat "$work/$program.log"; fail "pkg-config --static: $program does not link"; }
  if readelf -d "$work/app/$program" | grep -q NEEDED; then fail "pkg-config --static: $program needs shared libraries"; fi
}
static_link "$cc" c11 read_filters.c read_filters-static
static_link "$cxx" c++20 check_rules.cpp check_rules-static
read_filters "pkg-config --static" "$work/app/read_filters-static"
check_rules "pkg-config --static" "$work/app/check_rules-static"

# find_package(kr): kr::kr (shared) and kr::kr_static.
cat >>"$work/app/CMakeLists.txt" <<'PROJECT'
add_executable(check_rules_static check_rules.cpp)
target_link_libraries(check_rules_static PRIVATE kr::kr_static)
PROJECT
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "find_package(kr)"; }
cmake --build "$work/app/build" >"$work/build.log" || { cat "$work/build.log"; fail "building against kr::kr"; }
readelf -d "$work/app/build/read_filters" | grep -q 'NEEDED.*\[libkr\.so\.3\]' || fail "kr::kr is not the shared libkr"
if readelf -d "$work/app/build/check_rules_static" | grep -q 'NEEDED.*\[libkr'; then
  fail "kr::kr_static links the shared libkr"
fi
check_rules "find_package kr::kr" "$work/app/build/check_rules"
check_rules "find_package kr::kr_static" "$work/app/build/check_rules_static"
read_filters "find_package kr::kr" "$work/app/build/read_filters"
load_filter "find_package kr::kr" "$work/app/build/load_filter"
echo "installed and used under $prefix"
