#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package.sh, clean for lintian, laid out
# as Debian expects, its manual pages well-formed. Where it may change the machine (as root, with
# CI set or TRAVENLY_INSTALL_PACKAGE=1), it is installed with apt-get, the camera comes up for a
# new user's session from the installed paths with no step of the user's, and it is purged.
#
#   package-test.sh CONSUMER
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
consumer=$1

fail() {
    echo "FAIL: $*"
    exit 1
}

deb=$(bash "$root/scripts/package.sh")
[ -f "$deb" ] || fail "no package built"
echo "package: $(basename "$deb")"
lintian --fail-on error,warning "$deb" || fail "lintian"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
for path in usr/bin/travenly-cam-feed usr/bin/travenly-cam-card usr/bin/travenly-cam-capture \
    usr/bin/travenly-cam-v4l2 \
    usr/libexec/travenly-cam/travenly-cam-extension \
    usr/lib/systemd/user/travenly-cam.service usr/lib/systemd/user/travenly-cam-feed.service \
    usr/lib/systemd/user-preset/80-travenly-cam.preset \
    usr/share/doc/travenly-cam/copyright usr/share/doc/travenly-cam/changelog.gz; do
    [ -e "$work/root/$path" ] || fail "the package has no /$path"
done
grep -qx 'ExecStart=/usr/libexec/travenly-cam/travenly-cam-extension' \
    "$work/root/usr/lib/systemd/user/travenly-cam.service" || fail "ExecStart is not the installed path"
for page in travenly-cam-extension travenly-cam-feed travenly-cam-card travenly-cam-capture \
    travenly-cam-v4l2; do
    file=$work/root/usr/share/man/man1/$page.1.gz
    [ -f "$file" ] || fail "no manual page for $page"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page(1): $warnings"
done

if [ "$(id -u)" -ne 0 ] || { [ -z "${CI:-}" ] && [ -z "${TRAVENLY_INSTALL_PACKAGE:-}" ]; }; then
    echo "PASS (not installed: run as root with TRAVENLY_INSTALL_PACKAGE=1 to install it)"
    exit 0
fi
if dpkg-query -W -f='${Status}' travenly-cam 2>/dev/null | grep -q 'install ok installed'; then
    fail "travenly-cam is installed already; this test installs and purges it"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y "$deb" >"$work/apt.log" 2>&1 || fail "apt-get install: $(tail -20 "$work/apt.log")"
trap 'apt-get purge -y travenly-cam >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
[ "$(/usr/libexec/travenly-cam/travenly-cam-extension --version)" = \
    "travenly-cam-extension $(dpkg-query -W -f='${Version}' travenly-cam)" ] || fail "--version"
travenly-cam-feed --help >/dev/null || fail "travenly-cam-feed --help"
man -w travenly-cam-extension >/dev/null || fail "man cannot find travenly-cam-extension(1)"
[ -L /etc/systemd/user/default.target.wants/travenly-cam.service ] ||
    fail "not enabled for every user"
[ ! -e /etc/systemd/user/default.target.wants/travenly-cam-feed.service ] ||
    fail "the feed's unit is enabled, though it is not by default"

status=0
bash "$root/tests/linux/user-manager-test.sh" --installed "$consumer" || status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || fail "the installed camera under a user manager"

apt-get purge -y travenly-cam >"$work/apt.log" 2>&1 || fail "apt-get purge: $(tail -20 "$work/apt.log")"
[ ! -e /usr/libexec/travenly-cam ] || fail "files left after purge"
[ ! -e /etc/systemd/user/default.target.wants/travenly-cam.service ] ||
    fail "still enabled after purge"
echo "PASS"
