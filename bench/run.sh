#!/usr/bin/env bash
# Builds the engine tool and the load generator, then runs the engine benchmark.
# It runs in a private network namespace when it can (fresh loopback, wide
# ephemeral port range): thousands of short connections then neither run out
# of ports nor touch anything else on the machine. Extra arguments go to
# bench_engine (e.g. --seconds 5, --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HALVANE_BENCH_BUILD:-build-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVANE_SHELL=OFF -DHALVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${HALVANE_BENCH_JOBS:-6}" --target halvane-engine bench_engine

cmd=("$build/bench/bench_engine" --engine "$build/tools/halvane-engine" "$@")
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c '
    ip link set lo up
    echo "1024 65535" > /proc/sys/net/ipv4/ip_local_port_range
    exec "$@"' sh "${cmd[@]}"
fi
echo "note: no private network namespace here; running on the shared loopback" >&2
exec "${cmd[@]}"
