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

. tools/debian-root.sh
debian_root_make "$root" "$work/base.tar"
git clone -q "$src" "$root/src"
machine() { debian_root_run "$root" "$@"; }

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
