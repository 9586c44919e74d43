#!/usr/bin/env bash
# cmake --install into a scratch DESTDIR under a prefix of its own, then builds and runs a small
# program against the installed libkr twice: through pkg-config and through find_package(kr).
set -euo pipefail
build_dir=$1
cxx=$2
prefix=/opt/orvand-install-test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
root=$dest$prefix

DESTDIR=$dest cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"

fail() { echo "$*"; exit 1; }

for program in sbin/orvand sbin/orvand-list bin/orvand-query bin/krctl bin/krsim; do
  [ -x "$root/$program" ] || fail "$prefix/$program is not installed"
done
[ -x "$root/bin/orvand-check" ] || [ ! -e "$build_dir/bin/orvand-check" ] || fail "orvand-check is not installed"
libdir=$(dirname "$(find "$root" -name libkr.so -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "libkr.so is not installed"
[ -f "$libdir/libkr.a" ] || fail "libkr.a is not next to libkr.so"
soname=$(readelf -d "$libdir/libkr.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkr.so.1 ] || fail "libkr.so has the soname '$soname'"
[ "$(readlink "$libdir/libkr.so")" = libkr.so.1 ] || fail "libkr.so does not point to its soname"
[ -f "$root/include/kr/rules.h" ] || fail "the headers are not under include/kr"
grep -qx "ExecStart=$prefix/sbin/orvand -w -d /etc/vantrel" "$root/lib/systemd/system/orvand.service" ||
  fail "the installed unit does not start $prefix/sbin/orvand"
for page in man1/krctl.1 man1/krsim.1 man1/orvand-query.1 man5/orvand-files.5 man8/orvand.8 man8/orvand-list.8 \
            man8/orvand-check.8; do
  [ -f "$root/share/man/$page" ] || fail "$page is not installed"
done
# Nothing lands outside the prefix.
[ "$(find "$dest" -mindepth 1 -maxdepth 1)" = "$dest/opt" ] || fail "files installed outside $prefix"

# The program parses a rule and prints it back as the access server lists it.
mkdir -p "$work/app"
cat >"$work/app/main.cpp" <<'PROGRAM'
#include <kr/rules.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    kr_ip_rule rule;
    char message[256];
    if (kr_parse_ip_rule(&rule, argv[1], 1, message, sizeof message) != 0) {
        fprintf(stderr, "%s\n", message);
        return 1;
    }
    char text[256];
    kr_format_ip_rule(text, sizeof text, &rule, 1);
    printf("%s\n", text);
    return 0;
}
PROGRAM
expected="permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23"
check_run() {
  local what=$1; shift
  local out
  out=$("$@" "PERMIT 10.0.0.0/8 0.0.0.0/0 TCP dst eq 23") || fail "$what: the program failed"
  [ "$out" = "$expected" ] || fail "$what: printed '$out'"
}

# pkg-config, with the scratch DESTDIR as its sysroot.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
pkg-config --exists kr || fail "pkg-config finds no kr"
[ "$(pkg-config --modversion kr)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/kr.pc")" ] || fail "kr.pc version"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$work/app/by-pkg-config" "$work/app/main.cpp" $(pkg-config --cflags --libs kr)
readelf -d "$work/app/by-pkg-config" | grep -q 'NEEDED.*\[libkr\.so\.1\]' || fail "pkg-config: not linked to libkr.so.1"
LD_LIBRARY_PATH=$libdir check_run pkg-config "$work/app/by-pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$work/app/by-pkg-config-static" "$work/app/main.cpp" $(pkg-config --cflags kr) \
  "$libdir/libkr.a" $(pkg-config --static --libs-only-l kr | sed 's/-lkr\b//')
if readelf -d "$work/app/by-pkg-config-static" | grep -q 'NEEDED.*\[libkr'; then
  fail "pkg-config --static: linked to the shared libkr"
fi
check_run "pkg-config --static" "$work/app/by-pkg-config-static"

# find_package(kr): kr::kr (shared) and kr::kr_static.
cat >"$work/app/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(kr_user CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(kr 1 REQUIRED)
add_executable(by_find_package main.cpp)
target_link_libraries(by_find_package PRIVATE kr::kr)
add_executable(by_find_package_static main.cpp)
target_link_libraries(by_find_package_static PRIVATE kr::kr_static)
PROJECT
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$root" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" || { cat "$work/configure.log"; fail "find_package(kr)"; }
cmake --build "$work/app/build" >"$work/build.log" || { cat "$work/build.log"; fail "building against kr::kr"; }
readelf -d "$work/app/build/by_find_package" | grep -q 'NEEDED.*\[libkr\.so\.1\]' || fail "kr::kr is not the shared libkr"
if readelf -d "$work/app/build/by_find_package_static" | grep -q 'NEEDED.*\[libkr'; then
  fail "kr::kr_static links the shared libkr"
fi
check_run "find_package kr::kr" "$work/app/build/by_find_package"
check_run "find_package kr::kr_static" "$work/app/build/by_find_package_static"
echo "installed and used under $prefix"
