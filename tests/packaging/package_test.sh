#!/usr/bin/env bash
# Builds the Debian package from the build directory into a scratch directory, checks its contents
# and control data with dpkg-deb, runs lintian on it, and runs its postinst in a private mount
# namespace over a copy of /etc, so that the machine's own /etc is never touched.
set -euo pipefail
build_dir=$1
version=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] && [ "$(echo "$deb" | wc -l)" = 1 ] || fail "cpack made no single .deb"

# Contents.
dpkg-deb -c "$deb" >"$work/contents"
paths=$(awk '{print $6}' "$work/contents")
expect() { grep -qx "$1" <<<"$paths" || fail "the package lacks $1"; }
# /usr/lib, or its multiarch directory when the build was configured for the prefix /usr.
libdir=$(grep '/libkr\.so\.1\.0\.1$' <<<"$paths" | sed 's|/libkr\.so\.1\.0\.1$||')
case $libdir in
  ./usr/lib | ./usr/lib/*-linux-gnu*) ;;
  *) fail "libkr.so.1.0.1 is not in /usr/lib: '$libdir'" ;;
esac
for path in ./usr/sbin/orvand ./usr/sbin/orvand-list ./usr/bin/orvand-query ./usr/bin/krctl ./usr/bin/krsim \
            "$libdir/libkr.a" ./usr/include/kr/rules.h "$libdir/pkgconfig/kr.pc" \
            "$libdir/cmake/kr/krConfig.cmake" ./usr/lib/systemd/system/orvand.service \
            ./usr/share/man/man8/orvand.8.gz ./usr/share/man/man5/orvand-files.5.gz \
            ./usr/share/man/man8/orvand-list.8.gz ./usr/share/man/man8/orvand-check.8.gz \
            ./usr/share/man/man1/orvand-query.1.gz ./usr/share/man/man1/krctl.1.gz ./usr/share/man/man1/krsim.1.gz \
            ./usr/share/doc/orvand/copyright ./usr/share/doc/orvand/changelog.gz; do
  expect "$path"
done
if [ -x "$build_dir/bin/orvand-check" ]; then expect ./usr/bin/orvand-check; fi
grep -q -- '-> libkr.so.1.0.1$' "$work/contents" || fail "libkr.so.1 is not a link to libkr.so.1.0.1"
# Everything belongs to root, nothing is set-id, and /etc is left to the maintainer scripts.
awk '$2 != "root/root" {print; bad=1} END {exit bad}' "$work/contents" || fail "files not owned by root"
awk 'substr($1, 4, 1) == "s" || substr($1, 7, 1) == "s" {print; bad=1} END {exit bad}' "$work/contents" ||
  fail "set-id files in the package"
if grep -q '^\./etc' <<<"$paths"; then fail "the package ships files in /etc"; fi
dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/sbin/orvand -w -d /etc/vantrel' "$work/root/usr/lib/systemd/system/orvand.service" ||
  fail "the packaged unit does not start /usr/sbin/orvand"

# Control data.
[ "$(dpkg-deb -f "$deb" Package)" = orvand ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in adduser libgdbm-compat4 libmd0; do
  grep -q "\\b$dependency\\b" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
dpkg-deb -e "$deb" "$work/control"
for file in postinst postrm shlibs triggers md5sums; do
  [ -f "$work/control/$file" ] || fail "no $file in the control data"
done
grep -qx 'libkr 1 orvand (>= '"$version"')' "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
# Installing never starts or enables the service.
if grep -v '^[[:space:]]*#' "$work/control/postinst" | grep -Eq 'systemctl|deb-systemd|invoke-rc\.d|service '; then
  fail "postinst starts or enables the service"
fi

# lintian: no errors (warnings about one package carrying both the library and its development
# files are expected).
lintian --no-tag-display-limit "$deb" >"$work/lintian" 2>&1 || { cat "$work/lintian"; fail "lintian failed"; }
if grep -q '^E:' "$work/lintian"; then cat "$work/lintian"; fail "lintian reports errors"; fi

# postinst in a private mount namespace: /etc is a copy there, gone when the namespace ends.
cat >"$work/postinst-check.sh" <<'CHECK'
set -euo pipefail
postinst=$1
scratch=$2
fail() { echo "$*"; exit 1; }
cp -a /etc "$scratch/etc"
rm -rf "$scratch/etc/vantrel"
sed -i '/^vantrel[[:space:]]/d' "$scratch/etc/services"
mount --bind "$scratch/etc" /etc
sh "$postinst" configure
getent passwd orvand >/dev/null || fail "no user orvand"
uid=$(getent passwd orvand | cut -d: -f3)
shell=$(getent passwd orvand | cut -d: -f7)
[ "$uid" -lt 1000 ] || fail "orvand is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "orvand can log in ($shell)"
[ "$(stat -c '%U:%G %a' /etc/vantrel)" = "orvand:orvand 750" ] || fail "/etc/vantrel: $(stat -c '%U:%G %a' /etc/vantrel)"
[ "$(stat -c '%U:%G %a' /etc/vantrel/clients)" = "orvand:orvand 600" ] || fail "clients: $(stat -c '%U:%G %a' /etc/vantrel/clients)"
[ "$(stat -c '%U %a' /etc/vantrel/filters)" = "orvand 750" ] || fail "filters/: $(stat -c '%U %a' /etc/vantrel/filters)"
[ "$(stat -c '%U' /etc/vantrel/lists.dbm)" = orvand ] || fail "lists.dbm/ not owned by orvand"
[ "$(grep -c '^vantrel[[:space:]]*1647/udp' /etc/services)" = 1 ] || fail "no services entry vantrel 1647/udp"
getent services vantrel/udp | grep -q 1647 || fail "the resolver does not find vantrel/udp"
# Upgrades run it again: nothing doubles, and the operator's files stay as they are.
echo '10.0.0.1 operator-set' >/etc/vantrel/clients
chmod 0640 /etc/vantrel/clients
sh "$postinst" configure
[ "$(cat /etc/vantrel/clients)" = '10.0.0.1 operator-set' ] || fail "postinst rewrote the clients file"
[ "$(stat -c '%a' /etc/vantrel/clients)" = 640 ] || fail "postinst changed the operator's mode"
[ "$(grep -c '^vantrel[[:space:]]' /etc/services)" = 1 ] || fail "a second services entry"
[ "$(getent passwd | grep -c '^orvand:')" = 1 ] || fail "a second user"
echo "postinst checked"
CHECK
mkdir "$work/scratch"
unshare --mount --propagation private bash "$work/postinst-check.sh" "$work/control/postinst" "$work/scratch" ||
  fail "postinst check failed"
echo "package $(basename "$deb") checked"
