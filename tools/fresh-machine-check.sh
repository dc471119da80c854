#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 12: builds a clean root with
# debootstrap, puts a fresh clone of this checkout (only what is committed) in it,
# and runs there exactly
#   tools/test-all.sh        (build and pass every test)
#   tools/run-app.sh         (build and start the app, under Xvfb, with a screenshot)
# Too slow for every CI run. Needs root.
#
# Usage: [HALVANE_JOBS=N] tools/fresh-machine-check.sh [--prepare-only] [WORKDIR]
#   WORKDIR defaults to /var/tmp/halvane-fresh; WORKDIR/base.tar is the debootstrap
#   base, made on the first run. --prepare-only builds the root and checks that it
#   behaves like a machine (its own root, pid and mount namespaces), then stops.
# Results in WORKDIR/out: the logs, run-app.png and packages-added.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
prepare_only=0
if [ "${1:-}" = "--prepare-only" ]; then prepare_only=1; shift; fi
work=${1:-/var/tmp/halvane-fresh}
root="$work/root"
out="$work/out"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
mkdir -p "$work" "$out"

# A crashed earlier run can leave nothing mounted here (every mount lives in the
# run's own namespace), but never let rm cross into a mount all the same.
if [ -d "$root" ] && findmnt -rno TARGET | grep -q "^$root\(/\|$\)"; then
  echo "something is mounted under $root; unmount it first" >&2
  exit 1
fi

command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }

# The fresh machine reaches the same Debian mirror as this one: its repositories
# come from this machine's own apt sources ("URI SUITE COMPONENT" per line).
mapfile -t repos < <(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
  awk '$2 ~ /^bookworm(-updates|-security)?$/ && $3 == "main"' | sort -u)
archive=$(printf '%s\n' "${repos[@]}" | awk '$2 == "bookworm" { print $1; exit }')
[ -n "$archive" ] || { echo "this machine's apt sources name no bookworm main archive" >&2; exit 1; }

rm -rf --one-file-system "$root"
if [ ! -f "$work/base.tar" ]; then
  debootstrap --variant=minbase bookworm "$root" "$archive"
  tar -C "$root" -cf "$work/base.tar" .
else
  mkdir -p "$root"
  tar -C "$root" -xf "$work/base.tar"
fi

cp /etc/resolv.conf "$root/etc/resolv.conf"
printf 'deb %s\n' "${repos[@]}" > "$root/etc/apt/sources.list"
git clone -q "$src" "$root/src"

# Runs a command as root of the fresh machine: in private mount and pid
# namespaces whose root really is $root (pivot_root, not chroot, so that the
# tests can make their own user and network namespaces there), with a clean
# environment. The host network is shared: apt needs it.
machine() {
  unshare --mount --pid --fork --propagation private /bin/bash -c '
    set -e
    root=$1; shift
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    cd "$root"
    mkdir -p .host
    pivot_root . .host
    cd /
    umount -l /.host
    rmdir /.host
    exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb ${HALVANE_JOBS:+HALVANE_JOBS=$HALVANE_JOBS} "$@"' machine "$root" "$@"
}

machine dpkg-query -W -f='${Package}\n' | sort > "$out/packages-before.txt"

echo "== the fresh machine"
machine /bin/bash -c '
  set -e
  echo "root: $(stat -c %i /) processes: $(ls /proc | grep -c "^[0-9]")"
  unshare -rn /bin/true && echo "user and network namespaces: yes"
  . /etc/os-release && echo "system: $PRETTY_NAME"
  echo "packages: $(dpkg-query -W | wc -l)"
  ls /src/README.md /src/tools/test-all.sh /src/tools/run-app.sh'
if [ "$prepare_only" -eq 1 ]; then exit 0; fi

# This workplace reaches the package registries through a TLS-inspecting
# gateway whose CA the host trusts; the fresh machine trusts the same CA the
# same way (a machine on the open internet needs neither step).
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  echo "cafile=/etc/ssl/certs/ca-certificates.crt" > "$root/etc/npmrc"
fi

# git is the one thing a user needs to have the checkout at all.
machine /bin/bash -c 'apt-get update -q && apt-get install -y -q git ca-certificates' > "$out/git.log" 2>&1

echo "== tools/test-all.sh in the fresh machine"
set +e
machine /bin/bash -c 'cd /src && tools/test-all.sh' > "$out/test-all.log" 2>&1
test_all=$?
set -e
tail -n 40 "$out/test-all.log"
echo "tools/test-all.sh exit status: $test_all"

echo "== tools/run-app.sh in the fresh machine, under Xvfb"
machine /bin/bash -c '
  set -e
  cd /src
  exec 3<> /tmp/display
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > /tmp/xvfb.log 2>&1 & xvfb=$!
  for i in $(seq 1 50); do [ -s /tmp/display ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 /tmp/display)" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=keyfile
  eval "$(dbus-launch --sh-syntax)"
  tools/run-app.sh > /tmp/run-app.log 2>&1 & app=$!
  # run-app.sh builds, then replaces itself with the installed app: same pid.
  for i in $(seq 1 1800); do
    case "$(readlink /proc/$app/exe 2>/dev/null)" in */out/lib/halvane/bin/halvane) break ;; esac
    kill -0 $app 2>/dev/null || { echo "run-app.sh ended early"; tail -n 30 /tmp/run-app.log; exit 1; }
    sleep 1
  done
  sleep 8
  import -window root /tmp/run-app.png
  kill $app || true
  kill "$DBUS_SESSION_BUS_PID" $xvfb || true
  tail -n 5 /tmp/run-app.log' 2>&1 | tee "$out/run-app.log"
cp "$root/tmp/run-app.png" "$out/run-app.png" 2>/dev/null || echo "no screenshot" >&2

machine dpkg-query -W -f='${Package}\n' | sort > "$out/packages-after.txt"
comm -13 "$out/packages-before.txt" "$out/packages-after.txt" > "$out/packages-added.txt"
echo "== $(wc -l < "$out/packages-added.txt") packages added; list in $out/packages-added.txt"
exit "$test_all"
