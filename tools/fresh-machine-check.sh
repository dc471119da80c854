#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian: builds a clean root with
# debootstrap, puts a fresh clone of this checkout (only what is committed) in it,
# and runs there exactly
#   tools/test-all.sh        (build and pass every test)
#   tools/run-app.sh         (build and start the app, under Xvfb, with a screenshot)
# saying what it is doing as it goes. Too slow for every CI run. Needs root.
#
# Usage: [HALVANE_JOBS=N] tools/fresh-machine-check.sh [--suite SUITE] [--prepare-only] [WORKDIR]
#   SUITE is bookworm (Debian 12) or trixie (Debian 13), from the mirror this
#   machine's apt sources name; default: this machine's own release.
#   WORKDIR defaults to /var/tmp/halvane-fresh; WORKDIR/SUITE-base.tar is the
#   debootstrap base, made on the first run. --prepare-only builds the root and
#   checks that it behaves like a machine (its own root, pid and mount
#   namespaces), then stops.
# Results in WORKDIR/out: the logs, run-app.png and packages-added.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
. tools/debian-root.sh
suite=$(debian_root_host_suite)
prepare_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suite=${2:?--suite needs bookworm or trixie}; shift 2 ;;
    --prepare-only) prepare_only=1; shift ;;
    -*) sed -n '9,16p' "$0" >&2; exit 2 ;;
    *) break ;;
  esac
done
work=${1:-/var/tmp/halvane-fresh}
root="$work/root"
out="$work/out"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
mkdir -p "$work" "$out"

# Each step says what it starts, with the time since this check began.
say() { printf '[%02d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

# logged LOG COMMAND...: runs COMMAND with its output in LOG; meanwhile shows
# each line of LOG that opens a stage ("== " or "==== ") as it comes, and the
# line the log is at after each minute without one. COMMAND's exit status.
logged() {
  local log=$1 shown=0 quiet=0 pid n status
  shift
  "$@" > "$log" 2>&1 &
  pid=$!
  stages() { sed -n "$((shown + 1)),${1}p" "$log" | sed -n 's/^===* //p' | while IFS= read -r line; do say "  $line"; done; }
  while kill -0 "$pid" 2>/dev/null; do
    sleep 2
    quiet=$((quiet + 2))
    n=$(wc -l < "$log")
    if [ "$n" -gt "$shown" ]; then
      [ -z "$(sed -n "$((shown + 1)),${n}p" "$log" | grep -E '^==+ ')" ] || quiet=0
      stages "$n"
      shown=$n
    fi
    if [ "$quiet" -ge 60 ]; then
      quiet=0
      say "    … $(tail -n 1 "$log" | tr -d '\r' | cut -c1-120)"
    fi
  done
  status=0
  wait "$pid" || status=$?
  stages "$(wc -l < "$log")"
  return "$status"
}

base="$work/$suite-base.tar"
if [ -f "$base" ]; then
  say "making a clean Debian ($suite) root from the kept debootstrap base $base"
else
  say "making a clean Debian ($suite) root with debootstrap (minbase; kept in $base for later runs)"
fi
debian_root_make "$root" "$base" "$suite" > "$out/debootstrap.log" 2>&1 ||
  { tail -n 20 "$out/debootstrap.log"; exit 1; }
say "cloning this checkout (what is committed) into the root"
git clone -q "$src" "$root/src"
machine() { debian_root_run "$root" "$@"; }

machine dpkg-query -W -f='${Package}\n' | sort > "$out/packages-before.txt"

say "the fresh machine:"
machine /bin/bash -c '
  set -e
  echo "root: $(stat -c %i /) processes: $(ls /proc | grep -c "^[0-9]")"
  unshare -rn /bin/true && echo "user and network namespaces: yes"
  . /etc/os-release && echo "system: $PRETTY_NAME"
  echo "packages: $(dpkg-query -W | wc -l)"
  ls /src/README.md /src/tools/test-all.sh /src/tools/run-app.sh' | sed 's/^/    /'
if [ "$prepare_only" -eq 1 ]; then exit 0; fi

# git is the one thing a user needs to have the checkout at all.
say "installing git, the one package a user needs to have the checkout"
machine /bin/bash -c 'apt-get update -q && apt-get install -y -q git ca-certificates' > "$out/git.log" 2>&1

say "tools/test-all.sh in the fresh machine (log: $out/test-all.log)"
test_all=0
logged "$out/test-all.log" machine /bin/bash -c 'cd /src && tools/test-all.sh' || test_all=$?
if [ "$test_all" -ne 0 ]; then tail -n 40 "$out/test-all.log"; fi
say "tools/test-all.sh exit status: $test_all"

# run-app.sh builds, installs, then replaces itself with the installed app
# (same pid); the app is up once that process shows a window on the display.
say "tools/run-app.sh in the fresh machine, under Xvfb (log: $out/run-app.log)"
run_app=0
logged "$out/run-app.log" machine /bin/bash -c '
  set -e
  cd /src
  exec 3<> /tmp/display
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > /tmp/xvfb.log 2>&1 & xvfb=$!
  for i in $(seq 1 50); do [ -s /tmp/display ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 /tmp/display)" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=keyfile
  eval "$(dbus-launch --sh-syntax)"
  tools/run-app.sh 2>&1 & app=$!
  started=
  for i in $(seq 1 1800); do
    case "$(readlink /proc/$app/exe 2>/dev/null)" in */out/lib/halvane/bin/halvane) started=1; break ;; esac
    kill -0 $app 2>/dev/null || { echo "== run-app.sh ended early"; exit 1; }
    sleep 1
  done
  [ -n "$started" ] || { echo "== run-app.sh did not start the installed app within 30 minutes"; exit 1; }
  echo "== the installed app started (pid $app); waiting for its window"
  window=
  for i in $(seq 1 300); do
    window=$(xdotool search --onlyvisible --pid $app 2>/dev/null | head -n1) && [ -n "$window" ] && break
    kill -0 $app 2>/dev/null || { echo "== the app ended before it showed a window"; exit 1; }
    sleep 0.1
  done
  [ -n "$window" ] || { echo "== the app showed no window within 30 s"; exit 1; }
  sleep 3  # the page paints after the window maps
  import -window root /tmp/run-app.png
  echo "== the app came up: window \"$(xdotool getwindowname $window)\"," \
    "$(xdotool getwindowgeometry $window | sed -n "s/ *Geometry: //p"), screenshot run-app.png"
  kill -0 $app || { echo "== the app ended after showing its window"; exit 1; }
  kill $app || true
  kill "$DBUS_SESSION_BUS_PID" $xvfb || true' || run_app=$?
if [ "$run_app" -ne 0 ]; then tail -n 30 "$out/run-app.log"; fi
cp "$root/tmp/run-app.png" "$out/run-app.png" 2>/dev/null || echo "no screenshot" >&2

machine dpkg-query -W -f='${Package}\n' | sort > "$out/packages-after.txt"
comm -13 "$out/packages-before.txt" "$out/packages-after.txt" > "$out/packages-added.txt"
say "$(wc -l < "$out/packages-added.txt") packages added; list in $out/packages-added.txt"
if [ "$test_all" -eq 0 ] && [ "$run_app" -eq 0 ]; then
  say "passed: every test, and the app came up"
else
  say "FAILED: tools/test-all.sh exit status $test_all, tools/run-app.sh check $run_app"
fi
[ "$test_all" -eq 0 ] && [ "$run_app" -eq 0 ]
