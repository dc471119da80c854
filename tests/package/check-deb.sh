#!/usr/bin/env bash
# The Debian package on a clean Debian of this machine's release, as a user
# has it: checks it with lintian (no error, no warning), installs DEB with apt
# into a fresh debootstrap root (apt pulls every dependency from the mirror
# this machine's apt sources name), checks that the installed program finds
# every library and tool it needs, validates the installed desktop entry and
# software-centre entry, starts the app under Xvfb with only loopback, waits
# for its first screen, starts the bypass with a new user's settings and
# fetches a page from a local HTTPS site through it, then removes and purges
# the package and checks that nothing of it is left. Needs root.
#
# Usage: tests/package/check-deb.sh DEB [WORKDIR]
#   WORKDIR (default: a new folder under /var/tmp) holds the root and the
#   results: file lists, the Depends line, lintian's report, the screenshots.
#   HALVANE_CI_CACHE (default /var/cache/halvane-ci) keeps the debootstrap base
#   and apt's downloads between runs; an empty or missing one is made afresh.
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '12,16p' "$0" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
deb=$(readlink -f "$1")
[ -f "$deb" ] || { echo "no package $1" >&2; exit 1; }
src=$(cd "$(dirname "$0")/../.." && pwd)
work=${2:-$(mktemp -d /var/tmp/halvane-deb.XXXXXX)}
cache=${HALVANE_CI_CACHE:-/var/cache/halvane-ci}
root=$work/root
out=$work/out
mkdir -p "$out" "$cache/archives"
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== lintian"
# As nobody: lintian unpacks what it is given and warns when it runs as root.
lint=$(mktemp -d /tmp/halvane-lintian.XXXXXX)
chmod 755 "$lint"
install -m 644 "$deb" "$lint/"
lintian_status=0
setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$lint" LANG=C.UTF-8 \
  lintian --fail-on error,warning --display-level ">=warning" "$lint/$(basename "$deb")" > "$out/lintian.txt" 2>&1 ||
  lintian_status=$?
rm -rf "$lint"
cat "$out/lintian.txt"
[ "$lintian_status" -eq 0 ] || fail "lintian finds errors or warnings (status $lintian_status)"
echo "lintian: no errors, no warnings"

. "$src/tools/debian-root.sh"
# The package is checked on the release it was built on.
suite=$(debian_root_host_suite)
debian_root_make "$root" "$cache/$suite-minbase.tar" "$suite"
machine() { debian_root_run "$root" "$@"; }

# What the machine's files are before the package: the removal is compared with it.
files() {
  machine find / -xdev \( -path /tmp -o -path /check -o -path /var/cache/apt -o -path /var/lib/apt/lists \
    -o -path /var/log \) -prune -o -print | sort
}
files > "$out/files-before.txt"

mkdir -p "$root/check/tests"
cp "$deb" "$root/check/"
cp -r "$src/tests/support" "$src/tests/e2e" "$src/tests/shell" "$src/tests/package" "$root/check/tests/"
# The local site's test CA, made here: the machine gets no openssl command,
# whose empty certificate folder would pass for the system's trusted roots.
python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import servers; servers.TestCA(sys.argv[2])' \
  "$src/tests/e2e" "$root/check/ca"
# apt checks every kept download against the signed indices before it uses it.
cp -n "$cache/archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true

echo "== apt-get install ./$(basename "$deb") into a clean Debian ($suite)"
machine /bin/bash -c 'apt-get update -q && cd /check &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./*.deb' > "$out/install.log" 2>&1 ||
  { tail -n 30 "$out/install.log"; fail "the package does not install"; }
machine dpkg-query -W -f='${Depends}\n' halvane | tee "$out/depends.txt"
machine dpkg-query -L halvane | sort > "$out/package-files.txt"

# Before any test tool comes in: the package's own dependencies must be enough.
machine /bin/bash -c '
  missing=$(ldd /usr/lib/halvane/bin/halvane | grep "not found") && { echo "$missing"; exit 1; }
  command -v gsettings >/dev/null || { echo "no gsettings"; exit 1; }
  gsettings list-keys org.gnome.system.proxy.socks >/dev/null' || fail "the installed app lacks a library or tool it needs"

cp -n "$root/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null || true
machine /bin/bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  desktop-file-utils appstream xvfb xauth dbus-daemon python3 webkit2gtk-driver x11-utils xdotool iproute2 curl' \
  > "$out/tools.log" 2>&1 || { tail -n 30 "$out/tools.log"; fail "the test tools do not install"; }
cp -n "$root/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null || true

echo "== the installed files"
machine /bin/sh /check/tests/e2e/installed_tree.sh /usr || fail "the installed tree"
machine appstreamcli validate --no-net /usr/share/metainfo/org.halvane.halvane.metainfo.xml ||
  fail "the installed software-centre entry does not validate"
machine /bin/sh -c '[ -s /usr/share/doc/halvane/copyright ]' || fail "no copyright file"

echo "== the installed app under Xvfb, loopback only: its first screen, and a fetch through its bypass"
debian_root_run --no-net "$root" env HALVANE_APP=/usr/bin/halvane HALVANE_E2E_KEPT=/check/out \
  HALVANE_PACKAGE_CA=/check/ca PYTHONDONTWRITEBYTECODE=1 python3 /check/tests/package/installed_app.py ||
  fail "the installed app did not show its first screen or did not relay a fetch through its bypass"
cp "$root/check/out/e2e-screenshots/"installed-*.png "$out/" 2>/dev/null || true

echo "== dpkg -r halvane, then --purge"
machine dpkg -r halvane > "$out/remove.log" 2>&1 || { cat "$out/remove.log"; fail "dpkg -r"; }
# Each path the package installed is gone, unless another package also owns it (shared folders).
left=$(machine /bin/bash -c 'while read -r p; do
    [ "$p" = /. ] || [ ! -e "$p" ] || dpkg-query -S "$p" >/dev/null 2>&1 || echo "$p"
  done' < "$out/package-files.txt")
[ -z "$left" ] || fail "left behind by dpkg -r: $left"
machine dpkg --purge halvane > "$out/purge.log" 2>&1 || { cat "$out/purge.log"; fail "dpkg --purge"; }
if machine dpkg-query -W halvane > /dev/null 2>&1; then fail "dpkg still knows halvane after --purge"; fi
files > "$out/files-after.txt"
comm -13 "$out/files-before.txt" "$out/files-after.txt" > "$out/files-added.txt"
left=$(grep -i halvane "$out/files-added.txt" || true)
[ -z "$left" ] || fail "left behind after --purge: $left"
echo "package check passed: $(wc -l < "$out/package-files.txt") paths installed and removed;" \
  "$(wc -l < "$out/files-added.txt") paths of its dependencies stay"
rm -rf --one-file-system "$root"
