#!/usr/bin/env bash
# Builds everything from a clean clone and runs every test. Fails on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Some tests run the tree's programs as an unprivileged user, who must be able
# to reach them: a checkout made in a private temporary folder is not.
chmod go+rx "$root"
jobs=${HALVANE_JOBS:-$(nproc)}  # a machine shared with others: HALVANE_JOBS=4
fuzz_seconds=${HALVANE_FUZZ_SECONDS:-30}

stage() { printf '\n==== [%4ds] %s\n' "$SECONDS" "$*"; }

stage "system packages"
bash tools/install-deps.sh

stage "front end: install, build, unit tests"
(cd ui && npm ci --no-fund --no-audit && npm run build && npm test)

# The way people build: the default generator, at Release's -O3 (the ASan tree
# below covers Debug).
stage "native: build with -Werror (default generator, Release)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHALVANE_WERROR=ON
cmake --build build -j "$jobs"

stage "native: all tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# The Debian package of that build, installed with apt into a clean Debian
# root of this release, started there, then removed. The root's debootstrap
# base and apt's downloads are kept in /var/cache/halvane-ci between runs.
stage "package: the .deb on a clean Debian ($(. tools/debian-root.sh && debian_root_host_suite))"
rm -f build/halvane_*.deb
cmake --build build --target package
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo tests/package/check-deb.sh build/halvane_*.deb "$root/build/package-check"

stage "front end: browser tests"
(cd ui && npm run test:e2e)

stage "native: unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVANE_SANITIZE=ON \
  -DHALVANE_SHELL=OFF -DHALVANE_BENCH=OFF -DHALVANE_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 600

stage "fuzzing (${fuzz_seconds} s per target)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DHALVANE_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
mapfile -t fuzzers < <(find build-fuzz -maxdepth 3 -type f -name '*_fuzz' -perm -u+x | sort)
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus="$root/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/seeds/$name"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "-- $name"
  "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 "${args[@]}" 2>&1 | tail -n 12
done

stage "all stages passed"
