#!/usr/bin/env bash
# Echo servers side by side, all driven by bench_echo_load in the same run:
#   epoll        plain epoll, one loop and SO_REUSEPORT listener per thread (the reference)
#   iocp         echo written directly on the platform layer's completion port
#   asio         Boost.Asio, one io_context and SO_REUSEPORT acceptor per thread
#   tarnwell     the Tarnwell TCP server through the public interface, the library's default settings
#                (Nagle off, as the others)
#   tarnwell16k  the same with a 16 KiB buffer (--buffer 16384), the block the Asio server reads in
# Every cell runs ROUNDS times with the servers taking turns (bench/compare_lib.sh: the order rotates
# each round); the table gives medians of messages/s and, since the machine's load drifts between
# rounds, each ratio as the median of the per-round ratios. Then a streaming cell (bursts of 16
# messages of 64 bytes, each its own write, sent without waiting for the echo) and the resident
# memory per idle connection. In the streaming cell the Asio and Tarnwell servers treat the
# stream as 64-byte messages, one send call each (see their sources).
#   echo_compare.sh BUILD_DIR
# Settings (environment): CONNS (1000), SIZES ("64 1024 16384"), THREADS ("1 4"),
# STREAM_THREADS ("1 4"), SECONDS_PER_RUN (2), WARMUP (0.5), ROUNDS (3), VERBOSE,
# SERVERS ("epoll iocp asio tarnwell tarnwell16k"), IDLE_CONNS (10000; 0 skips the memory check),
# TARNWELL_OPTS (more options for both Tarnwell servers, none by default), DRIVER_TIMEOUT (1700).
# The load generator gets twice the server's threads. Every wait is bounded: a server that prints
# no port within 20 s counts as a failed run, and each load generator run is stopped a minute after
# it should have ended (the programs also stop themselves: bench/BenchLimit.h).
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
export DRIVER_TIMEOUT=${DRIVER_TIMEOUT:-1700}
# shellcheck source=compare_lib.sh
source "$here/compare_lib.sh"
conns=${CONNS:-1000}
sizes=${SIZES:-64 1024 16384}
threads_list=${THREADS:-1 4}
stream_threads=${STREAM_THREADS:-1 4}
idle_conns=${IDLE_CONNS:-10000}
read -r -a servers <<<"${SERVERS:-epoll iocp asio tarnwell tarnwell16k}"

# The echo servers are built beside the other benchmarks, not among the comparison peers.
server_bin() { echo "$dir/bench/bench_echo_${1%16k}_server"; }
built() {
  [ -x "$(server_bin "$1")" ] && return 0
  echo "(no $(basename "$(server_bin "$1")"): $1 skipped)"
  return 1
}
cmp_available built
[ "${#servers[@]}" -gt 0 ] || { echo "echo: no server to measure"; exit 0; }

launch_server() {  # name threads [server options]
  local name=$1 threads=$2 opts=()
  shift 2
  case "$name" in
    tarnwell) read -r -a opts <<<"${TARNWELL_OPTS:-}" ;;
    tarnwell16k) read -r -a opts <<<"--buffer 16384 ${TARNWELL_OPTS:-}" ;;
  esac
  cmp_exec "$(server_bin "$name")" --threads "$threads" "${opts[@]}" "$@"
}

run_load() {  # name cell threads size burst [server options]
  local name=$1 cell=$2 threads=$3 size=$4 burst=$5
  shift 5
  cmp_start "$name" "$threads" "$@"
  if [ -n "$server_port" ]; then
    cmp_bounded "$dir/bench/bench_echo_load" --port "$server_port" --conns "$conns" --size "$size" --burst "$burst" \
      --seconds "$seconds" --warmup "$warmup" --threads $((threads * 2)) >"$out/run.txt" 2>&1 || true
  else
    cmp_no_port "$name" >"$out/run.txt"
  fi
  cmp_stop
  cmp_record "$cell" "$name" "$(cmp_field "$out/run.txt" messages/s)" "$(cmp_field "$out/run.txt" load_cpu)"
  if [ -n "${VERBOSE:-}" ]; then echo "    $cell $name: $(grep . "$out/run.txt" | tail -1)"; fi
}

echo "echo: $conns connections, ${seconds}s per run after ${warmup}s warm-up, $rounds rounds, servers alternating;"
echo "      median messages/s (each message is echoed once); load generator threads = 2 x server threads;"
echo "      load cpu = highest share of its threads' capacity the generator used in a run;"
echo "      tw = tarnwell (default settings), tw16k = tarnwell with a 16 KiB buffer"
echo "ping-pong (one message in flight per connection); targets tw/asio >= 1.0, tw/epoll >= 0.9 (both"
echo "  Tarnwell columns), iocp/epoll >= 0.9"
ratios=("tw/asio tarnwell asio 1.0" "tw/epoll tarnwell epoll 0.9" "tw16k/asio tarnwell16k asio 1.0"
  "tw16k/epoll tarnwell16k epoll 0.9" "iocp/epoll iocp epoll 0.9")
cmp_header
for size in $sizes; do
  for t in $threads_list; do
    cmp_cell "pp.$size.$t" "$t" "$size" 1
    cmp_row "pp.$size.$t" "${size} B x ${t} thr"
  done
done
echo "streaming (bursts of 16 x 64 B, each its own write, without waiting); targets tw/asio >= 1.5, tw/epoll >= 0.9"
echo "  (asio and tarnwell echo each 64 B message by its own send call: asio's session queues them and"
echo "  writes one per async_write, tarnwell's send queue joins them; epoll and iocp echo raw blocks)"
ratios=("tw/asio tarnwell asio 1.5" "tw/epoll tarnwell epoll 0.9" "tw16k/asio tarnwell16k asio 1.5"
  "tw16k/epoll tarnwell16k epoll 0.9" "iocp/epoll iocp epoll 0.9")
cmp_header
for t in $stream_threads; do
  cmp_cell "st.$t" "$t" 64 16 --message 64
  cmp_row "st.$t" "16x64 B x ${t} thr"
done

if [ "$idle_conns" -gt 0 ]; then
  echo "resident memory per idle connection at $idle_conns connections (4 server threads); target tarnwell (the"
  echo "  default settings) <= 8 KiB"
  # The server runs as the child of timeout (cmp_exec): its own memory is measured.
  rss_kib() {
    local p=$1 c
    c=$(cat /proc/"$p"/task/*/children 2>/dev/null | awk '{ print $1; exit }')
    awk '/^VmRSS:/ { print $2 }' "/proc/${c:-$p}/status" 2>/dev/null || echo 0
  }
  for s in "${servers[@]}"; do
    cmp_start "$s" 4
    sleep 0.3
    base=$(rss_kib "$server_pid")
    : >"$out/idle.txt"
    timeout --kill-after=10 90 "$dir/bench/bench_echo_load" --port "${server_port:-0}" --conns "$idle_conns" \
      --threads 4 --idle 2.5 >"$out/idle.txt" 2>&1 &
    lpid=$!
    cmp_pids+=("$lpid")
    for _ in $(seq 600); do grep -q connected "$out/idle.txt" && break; sleep 0.05; done
    sleep 1
    full=$(rss_kib "$server_pid")
    wait "$lpid" 2>/dev/null || true
    cmp_forget "$lpid"
    cmp_stop
    if grep -q connected "$out/idle.txt"; then
      awk -v s="$s" -v b="$base" -v f="$full" -v n="$idle_conns" 'BEGIN {
        per = (f - b) * 1024 / n
        printf "  %-16s %8d KiB before, %8d KiB with the connections: %6.0f bytes (%.2f KiB) each%s\n", s, b, f,
          per, per / 1024, (s == "tarnwell" ? (per <= 8192 ? "  ok" : "  MISS") : "") }'
    else
      echo "  $s: the connections could not be opened ($(tail -1 "$out/idle.txt"))"
    fi
  done
fi
