#!/usr/bin/env bash
# Runs the shared loopback harness (proxybench) against direct and one or more
# halvane-engine binaries started fresh, side by side in one interleaved run,
# inside a private network namespace. Two passes: everything with no pause,
# then the connection test with the 8 ms pause.
#
#   bench/harness.sh [--engine NAME=PATH]... [--taskset CPUS] [--perf FILE] [-- proxybench options]
#
# --perf records call graphs of the first engine during the no-pause pass.
#
# Without --engine it builds and measures this tree's engine. PROXYBENCH names
# the harness binary (default: built from ../shared/bench into the build tree).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HALVANE_BENCH_BUILD:-build-bench}

engines=()
cpus=""
perf_out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --engine) engines+=("$2"); shift 2 ;;
    --taskset) cpus=$2; shift 2 ;;
    --perf) perf_out=$(realpath -m "$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

if [ -z "${PROXYBENCH:-}" ]; then
  mkdir -p "$build"
  make -s -C ../shared/bench OUT="$PWD/$build"
  PROXYBENCH=$PWD/$build/proxybench
fi
if [ ${#engines[@]} -eq 0 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVANE_SHELL=OFF -DHALVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${HALVANE_BENCH_JOBS:-4}" --target halvane-engine
  engines=("halvane=$PWD/$build/tools/halvane-engine")
fi

# As root a plain network namespace, so perf still sees the kernel side.
ns=(unshare -rn)
[ "$(id -u)" = 0 ] && ns=(unshare -n)
if [ -z "${HALVANE_HARNESS_INSIDE:-}" ] && "${ns[@]}" true 2>/dev/null; then
  export HALVANE_HARNESS_INSIDE=1 PROXYBENCH
  args=()
  for e in "${engines[@]}"; do args+=(--engine "$e"); done
  [ -n "$cpus" ] && args+=(--taskset "$cpus")
  [ -n "$perf_out" ] && args+=(--perf "$perf_out")
  exec "${ns[@]}" sh -c '
    ip link set lo up
    echo "1024 65535" > /proc/sys/net/ipv4/ip_local_port_range
    exec "$@"' sh "$0" "${args[@]}" -- "$@"
fi

ulimit -n 65536 2>/dev/null || true
work=$(mktemp -d)
pids=()
started=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts one engine with the given pause and adds NAME=socks5://ADDR#PID to
# the targets; its standard input stays open until the script ends.
start_engine() {
  local name=$1 bin=$2 delay=$3 i=$((started++))
  mkfifo "$work/in$i"
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  "${pin[@]}" "$bin" <"$work/in$i" >"$work/out$i" 2>/dev/null &
  local pid=$!
  pids+=("$pid")
  exec {fd}>"$work/in$i"
  printf '{"cmd":"bypass_start","args":{"config":{"port":0,"strategy":"sni-middle","splitDelayMs":%s,"doh":false,"systemProxy":false}}}\n' "$delay" >&$fd
  local addr=""
  for _ in $(seq 100); do
    addr=$(sed -n 's/^{"ok":"\(127[^"]*\)"}$/\1/p' "$work/out$i" | head -1)
    [ -n "$addr" ] && break
    sleep 0.05
  done
  [ -n "$addr" ] || { echo "engine $name did not start" >&2; exit 1; }
  targets+=("$name=socks5://$addr#$pid")
}

stop_engines() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

pin=()
[ -n "$cpus" ] && pin=(--cpus "$cpus")

targets=(direct)
for e in "${engines[@]}"; do start_engine "${e%%=*}" "${e#*=}" 0; done
echo "== no pause"
if [ -n "$perf_out" ]; then
  perf record -q -g -e cpu-clock -o "$perf_out" -p "${pids[0]}" 2>/dev/null &
  recorder=$!
fi
"$PROXYBENCH" --quiet "${pin[@]}" "$@" "${targets[@]}"
if [ -n "$perf_out" ]; then kill -INT "$recorder"; wait "$recorder" || true; fi
stop_engines

# The pause pass only when the connection test is among those asked for.
case " $* " in
  *" --tests "*) case " $* " in *conn*) ;; *) exit 0 ;; esac ;;
esac
targets=(direct)
for e in "${engines[@]}"; do start_engine "${e%%=*}" "${e#*=}" 8; done
echo "== 8 ms pause"
"$PROXYBENCH" --quiet "${pin[@]}" "$@" --tests conn "${targets[@]}"
