#!/usr/bin/env bash
# Runs the shared loopback harness (proxybench) against direct and one or more
# halvane-engine binaries started fresh, side by side in one interleaved run,
# inside a private network namespace. Two passes: everything with no pause,
# then the connection test with the 8 ms pause.
#
#   bench/harness.sh [--engine NAME=PATH]... [--floor] [--taskset CPUS] [--perf FILE] [-- proxybench options]
#
# --floor adds the shared bench's minimal forwarder (../shared/bench/minfwd,
# a measuring stick only), built into the build tree and run with as many
# threads as the engines have cores, in the no-pause pass (it has no pause).
# --perf records call graphs of the first engine during the no-pause pass.
# --strace N replaces both passes: each proxy in turn takes N connections of
# the connection test under `strace -c -f`, and its system calls per
# connection are printed (calls, and of those the failed ones).
#
# Without --engine it builds and measures this tree's engine. PROXYBENCH names
# the harness binary and MINFWD the floor (default: both built from
# ../shared/bench, or HALVANE_SHARED_BENCH, into the build tree).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HALVANE_BENCH_BUILD:-build-bench}

engines=()
cpus=""
perf_out=""
floor=""
strace_n=""
while [ $# -gt 0 ]; do
  case "$1" in
    --engine) engines+=("$2"); shift 2 ;;
    --taskset) cpus=$2; shift 2 ;;
    --floor) floor=1; shift ;;
    --strace) strace_n=$2; shift 2 ;;
    --perf) perf_out=$(realpath -m "$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

if [ -z "${PROXYBENCH:-}" ] || { [ -n "$floor" ] && [ -z "${MINFWD:-}" ]; }; then
  mkdir -p "$build"
  make -s -C "${HALVANE_SHARED_BENCH:-../shared/bench}" OUT="$PWD/$build"
  PROXYBENCH=${PROXYBENCH:-$PWD/$build/proxybench}
  MINFWD=${MINFWD:-$PWD/$build/minfwd}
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
  export HALVANE_HARNESS_INSIDE=1 PROXYBENCH MINFWD
  args=()
  for e in "${engines[@]}"; do args+=(--engine "$e"); done
  [ -n "$cpus" ] && args+=(--taskset "$cpus")
  [ -n "$floor" ] && args+=(--floor)
  [ -n "$strace_n" ] && args+=(--strace "$strace_n")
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

# Starts the floor on a port the kernel just handed out, with the engines'
# core set and one thread per core, and adds floor=socks5://ADDR#PID.
start_floor() {
  local pin=() port threads
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  threads=$("${pin[@]}" nproc)
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "${pin[@]}" "$MINFWD" -p "$port" -t "$threads" 2>"$work/floor.log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/floor.log" >&2; echo "the floor did not start" >&2; exit 1; }
    sleep 0.05
  done
  echo "floor: $(cat "$work/floor.log")"
  targets+=("floor=socks5://127.0.0.1:$port#$pid")
}

stop_engines() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

pin=()
[ -n "$cpus" ] && pin=(--cpus "$cpus")

targets=(direct)
[ -n "$floor" ] && start_floor
for e in "${engines[@]}"; do start_engine "${e%%=*}" "${e#*=}" 0; done

# One proxy at a time under strace, a fixed number of connections each.
if [ -n "$strace_n" ]; then
  for t in "${targets[@]}"; do
    [ "$t" = direct ] && continue
    name=${t%%=*} pid=${t##*#}
    strace -c -f -o "$work/strace.$name" -p "$pid" 2>/dev/null &
    tracer=$!
    sleep 1
    "$PROXYBENCH" --quiet "${pin[@]}" "$@" --tests conn --repeat 1 --conn-max "$strace_n" --conn-time 120 \
      "$t" >"$work/conn.$name"
    kill -INT "$tracer"
    wait "$tracer" || true
    echo "== $name: system calls per connection ($strace_n connections)"
    # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall.
    awk -v n="$strace_n" '
      $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
        err = NF == 6 ? $5 : 0
        printf "%-20s %8.2f %8.2f\n", $NF, $4 / n, err / n
        calls += $4
      }
      END { printf "%-20s %8.2f\n", "total", calls / n }
    ' "$work/strace.$name" | sort -k2,2nr
  done
  exit 0
fi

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
