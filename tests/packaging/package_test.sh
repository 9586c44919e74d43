#!/usr/bin/env bash
# Builds the Debian packages (orvand, libkr3, libkr-dev) from the build directory into a scratch
# directory, checks their contents and control data with dpkg-deb, the symbols file against the
# library, runs lintian on them, and runs the maintainer scripts in a private mount namespace over
# a copy of /etc, so that the machine's own /etc is never touched.
set -euo pipefail
build_dir=$1
version=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=()
for package in orvand libkr3 libkr-dev; do
  deb=$work/out/${package}_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/out")"
  debs+=("$deb")
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/$package.paths"
  dpkg-deb -c "$deb" >"$work/$package.contents"
  dpkg-deb -e "$deb" "$work/$package.control"
  dpkg-deb -x "$deb" "$work/root"
  # Everything belongs to root, nothing is set-id, and /etc is left to the maintainer scripts.
  awk '$2 != "root/root" {print; bad=1} END {exit bad}' "$work/$package.contents" || fail "$package: files not owned by root"
  awk 'substr($1, 4, 1) == "s" || substr($1, 7, 1) == "s" {print; bad=1} END {exit bad}' "$work/$package.contents" ||
    fail "$package: set-id files"
  if grep -q '^\./etc' "$work/$package.paths"; then fail "$package ships files in /etc"; fi
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "package name of $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package: version is not $version"
  for file in copyright changelog.gz; do
    grep -qx "./usr/share/doc/$package/$file" "$work/$package.paths" || fail "$package lacks its $file"
  done
done
[ "$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)" = 3 ] || fail "cpack made more packages: $(ls "$work/out")"

# Contents: each file in the package Debian would put it in.
expect() {
  local package=$1; shift
  for path in "$@"; do
    grep -qx "$path" "$work/$package.paths" || fail "$package lacks $path"
  done
}
refuse() {
  local package=$1 pattern=$2
  if grep -E "$pattern" "$work/$package.paths"; then fail "$package holds what belongs elsewhere"; fi
}
# /usr/lib, or its multiarch directory when the build was configured for the prefix /usr.
libdir=$(grep '/libkr\.so\.3\.1\.0$' "$work/libkr3.paths" | sed 's|/libkr\.so\.3\.1\.0$||')
case $libdir in
  ./usr/lib | ./usr/lib/*-linux-gnu*) ;;
  *) fail "libkr.so.3.1.0 is not in /usr/lib: '$libdir'" ;;
esac
expect orvand ./usr/sbin/orvand ./usr/sbin/orvand-list ./usr/libexec/orvand/orvand-spawner ./usr/bin/orvand-query ./usr/bin/krctl ./usr/bin/krsim \
  ./usr/lib/systemd/system/orvand.service \
  ./usr/share/man/man8/orvand.8.gz ./usr/share/man/man5/orvand-files.5.gz ./usr/share/man/man8/orvand-list.8.gz \
  ./usr/share/man/man8/orvand-check.8.gz ./usr/share/man/man1/orvand-query.1.gz ./usr/share/man/man1/krctl.1.gz \
  ./usr/share/man/man1/krsim.1.gz \
  ./usr/share/doc/orvand/examples/vantrel/clients ./usr/share/doc/orvand/examples/vantrel/filters/office \
  ./usr/share/doc/orvand/examples/vantrel/lists/office.txt \
  ./usr/share/doc/orvand/examples/monitoring/prometheus.yml ./usr/share/doc/orvand/examples/monitoring/orvand-alerts.yml \
  ./usr/share/doc/orvand/examples/monitoring/orvand-alerts.test.yml \
  ./usr/share/doc/orvand/examples/monitoring/orvand-dashboard.json ./usr/share/doc/orvand/examples/monitoring/metrics.conf
if [ -x "$build_dir/bin/orvand-check" ]; then expect orvand ./usr/bin/orvand-check; fi
# The example directory as in the source, without what scripts/run builds in it.
refuse orvand 'examples/vantrel/(clcache|lists\.dbm)'
refuse orvand 'libkr|/include/|pkgconfig|cmake/kr|/man3/'
expect libkr3 "$libdir/libkr.so.3.1.0"
grep -q -- "$libdir/libkr.so.3 -> libkr.so.3.1.0\$" "$work/libkr3.contents" || fail "libkr.so.3 is not a link to libkr.so.3.1.0"
refuse libkr3 '\.a$|libkr\.so$|/include/|pkgconfig|cmake|/bin/|/sbin/|/man/'
expect libkr-dev "$libdir/libkr.a" ./usr/include/kr/rules.h "$libdir/pkgconfig/kr.pc" "$libdir/cmake/kr/krConfig.cmake" \
  ./usr/share/man/man3/kr.3.gz ./usr/share/man/man3/kr_session.3.gz
grep -q -- "$libdir/libkr.so -> libkr.so.3\$" "$work/libkr-dev.contents" || fail "libkr-dev: libkr.so is not a link to libkr.so.3"
refuse libkr-dev 'libkr\.so\.[0-9]|/bin/|/sbin/|/man[158]/'
grep -qx 'ExecStart=/usr/sbin/orvand -w -d /etc/vantrel' "$work/root/usr/lib/systemd/system/orvand.service" ||
  fail "the packaged unit does not start /usr/sbin/orvand"

# Hardening: the stack protector and the fortified calls in every program, and the relocations
# read-only from the start.
for program in usr/sbin/orvand usr/sbin/orvand-list usr/bin/orvand-query usr/bin/krctl usr/bin/krsim; do
  symbols=$(readelf --dyn-syms -W "$work/root/$program")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program: no stack protector"
  grep -Eq '__[a-z_]+_chk(@|$| )' <<<"$symbols" || fail "$program: no fortified calls"
  readelf -d "$work/root/$program" | grep -q 'FLAGS_1.*NOW.*PIE' || fail "$program: not PIE with BIND_NOW"
  readelf -lW "$work/root/$program" | grep -q GNU_RELRO || fail "$program: no RELRO"
done

# The spawner is linked statically (and stripped, so its calls cannot be read off it): position
# independent and with RELRO.
spawner=usr/libexec/orvand/orvand-spawner
readelf -hW "$work/root/$spawner" | grep -q 'Type:.*DYN' || fail "$spawner: not position independent"
readelf -lW "$work/root/$spawner" | grep -q GNU_RELRO || fail "$spawner: no RELRO"
readelf -lW "$work/root/$spawner" | grep -q INTERP && fail "$spawner: not linked statically"

# Control data.
depends=$(dpkg-deb -f "$work/out/orvand_${version}_"*.deb Depends)
for dependency in adduser procps libgdbm-compat4 libmd0 libc-ares2; do
  grep -q "\\b$dependency\\b" <<<"$depends" || fail "orvand: Depends lacks $dependency: $depends"
done
[ "$(dpkg-deb -f "$work/out/orvand_${version}_"*.deb Recommends)" = netbase ] || fail "orvand does not recommend netbase"
dev_depends=$(dpkg-deb -f "$work/out/libkr-dev_${version}_"*.deb Depends)
for dependency in "libkr3 (= $version)" libmd-dev libstdc++-dev; do
  grep -qF "$dependency" <<<"$dev_depends" || fail "libkr-dev: Depends lacks $dependency: $dev_depends"
done
for file in postinst prerm postrm md5sums; do
  [ -f "$work/orvand.control/$file" ] || fail "no $file in orvand's control data"
done
for file in shlibs symbols triggers md5sums; do
  [ -f "$work/libkr3.control/$file" ] || fail "no $file in libkr3's control data"
done
for file in postinst postrm; do
  [ ! -e "$work/libkr3.control/$file" ] || fail "libkr3 has a $file; its trigger runs ldconfig"
done
grep -qx 'libkr 3 libkr3 (>= '"$version"')' "$work/libkr3.control/shlibs" || fail "shlibs: $(cat "$work/libkr3.control/shlibs")"
# The symbols file names every symbol the library exports, and no other: after a change of libkr's
# interface it is made again (README, "The Debian packages").
dpkg-gensymbols -c4 -plibkr3 -v"$version" -e"$work/root/${libdir#./}/libkr.so.3.1.0" \
  -I"$source_dir/packaging/debian/libkr3.symbols" -O"$work/symbols" >"$work/gensymbols.log" 2>&1 ||
  { cat "$work/gensymbols.log"; fail "packaging/debian/libkr3.symbols does not match libkr.so.3.1.0"; }
# Every entry with the interface's symbol version.
if grep '^ ' "$source_dir/packaging/debian/libkr3.symbols" | grep -v '@KR_3 '; then
  fail "libkr3.symbols: entries without the version KR_3"
fi
# kr.pc: static linking finds libmd through its own pkg-config file, and the C++ runtime.
grep -qx 'Requires.private: libmd' "$work/root/${libdir#./}/pkgconfig/kr.pc" || fail "kr.pc does not require libmd"
static_libs=$(PKG_CONFIG_PATH="$work/root/${libdir#./}/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$work/root" \
  pkg-config --static --libs kr) || fail "pkg-config --static --libs kr failed"
for library in -lkr -lmd -lstdc++; do
  grep -qw -- "$library" <<<"$static_libs" || fail "pkg-config --static lacks $library: $static_libs"
done
# Installing never starts or enables the service; an upgrade restarts it only if it runs.
if grep -v '^[[:space:]]*#' "$work/orvand.control/postinst" |
  grep -Ew 'enable|invoke-rc\.d|systemctl +(start|restart|enable)|deb-systemd-invoke +(start|restart)'; then
  fail "postinst starts or enables the service"
fi
grep -q 'deb-systemd-invoke try-restart orvand.service' "$work/orvand.control/postinst" ||
  fail "postinst does not restart a running daemon after an upgrade"
grep -q 'deb-systemd-invoke stop orvand.service' "$work/orvand.control/prerm" || fail "prerm does not stop the daemon"
if grep -v '^[[:space:]]*#' "$work/orvand.control/postinst" | grep -q 'services'; then
  fail "postinst touches /etc/services"
fi

# lintian: no errors and no warnings; no hardening tag at any level.
lintian -I --tag-display-limit 0 "${debs[@]}" >"$work/lintian" 2>&1 || { cat "$work/lintian"; fail "lintian failed"; }
# A build not configured for the prefix /usr (the test build) puts libkr in /usr/lib, not in the
# multiarch directory, and lintian says so of kr.pc; scripts/package's build does not.
allowed='^$'
if [ "$libdir" = ./usr/lib ]; then allowed='^W: libkr-dev: pkg-config-unavailable-for-cross-compilation'; fi
if grep -Ev "$allowed" "$work/lintian" | grep -Eq '^[EW]:|hardening'; then
  cat "$work/lintian"
  fail "lintian reports errors or warnings"
fi

# The maintainer scripts in a private mount namespace: /etc is a copy there, gone when the
# namespace ends. /run/systemd/system is absent there, as on a machine without systemd running.
cat >"$work/scripts-check.sh" <<'CHECK'
set -euo pipefail
control=$1
scratch=$2
fail() { echo "$*"; exit 1; }
cp -a /etc "$scratch/etc"
rm -rf "$scratch/etc/vantrel"
mount --bind "$scratch/etc" /etc
# The unit's enable state that deb-systemd-helper keeps, and systemd's run-time directory.
for dir in /run/systemd /var/lib/systemd; do
  if [ -d "$dir" ]; then mount -t tmpfs tmpfs "$dir"; fi
done
configure() { sh "$control/postinst" configure "$@"; }
purge() { sh "$control/prerm" remove && sh "$control/postrm" remove && sh "$control/postrm" purge; }

# With a services database: left as it was.
services_before=$(md5sum </etc/services)
configure
[ "$(md5sum </etc/services)" = "$services_before" ] || fail "postinst changed /etc/services"
getent passwd orvand >/dev/null || fail "no user orvand"
uid=$(getent passwd orvand | cut -d: -f3)
shell=$(getent passwd orvand | cut -d: -f7)
[ "$uid" -lt 1000 ] || fail "orvand is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "orvand can log in ($shell)"
[ "$(stat -c '%U:%G %a' /etc/vantrel)" = "orvand:orvand 750" ] || fail "/etc/vantrel: $(stat -c '%U:%G %a' /etc/vantrel)"
[ "$(stat -c '%U:%G %a' /etc/vantrel/clients)" = "orvand:orvand 600" ] || fail "clients: $(stat -c '%U:%G %a' /etc/vantrel/clients)"
[ "$(stat -c '%U %a' /etc/vantrel/filters)" = "orvand 750" ] || fail "filters/: $(stat -c '%U %a' /etc/vantrel/filters)"
[ "$(stat -c '%U' /etc/vantrel/lists.dbm)" = orvand ] || fail "lists.dbm/ not owned by orvand"
# Upgrades run it again: nothing doubles, and the operator's files stay as they are.
echo '10.0.0.1 operator-set' >/etc/vantrel/clients
chmod 0640 /etc/vantrel/clients
configure 1.0.0
[ "$(cat /etc/vantrel/clients)" = '10.0.0.1 operator-set' ] || fail "postinst rewrote the clients file"
[ "$(stat -c '%a' /etc/vantrel/clients)" = 640 ] || fail "postinst changed the operator's mode"
[ "$(getent passwd | grep -c '^orvand:')" = 1 ] || fail "a second user"
# Purge: the client cache goes, the operator's clients file and filters stay.
echo 'permit 10.0.0.0/8 0.0.0.0/0' >/etc/vantrel/filters/office
touch /etc/vantrel/clcache.pag /etc/vantrel/clcache.dir /etc/vantrel/lists.dbm/.lock
purge
[ "$(cat /etc/vantrel/clients)" = '10.0.0.1 operator-set' ] || fail "purge removed the operator's clients file"
[ -f /etc/vantrel/filters/office ] || fail "purge removed the operator's filter"
[ ! -e /etc/vantrel/clcache.pag ] && [ ! -e /etc/vantrel/clcache.dir ] || fail "purge left the client cache"
[ ! -e /etc/vantrel/lists.dbm ] || fail "purge left the empty lists.dbm/"

# Without a services database (netbase not installed): none is made.
rm -rf /etc/vantrel
rm -f /etc/services
configure
[ ! -e /etc/services ] || fail "postinst created /etc/services"
[ "$(stat -c '%a' /etc/vantrel/clients)" = 600 ] || fail "clients: $(stat -c '%a' /etc/vantrel/clients)"
# Purge of an untouched directory leaves nothing of it.
touch /etc/vantrel/clcache.pag /etc/vantrel/clcache.dir
purge
[ ! -e /etc/vantrel ] || fail "purge left $(find /etc/vantrel)"
echo "maintainer scripts checked"
CHECK
mkdir "$work/scratch"
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "maintainer scripts not run: no private mount namespace here (needs root or user namespaces)"
else
  unshare --mount --propagation private bash "$work/scripts-check.sh" "$work/orvand.control" "$work/scratch" ||
    fail "maintainer scripts check failed"
fi
echo "packages $(cd "$work/out" && echo *.deb) checked"
