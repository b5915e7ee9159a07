#!/usr/bin/env bash
# Echo servers side by side, all driven by bench_echo_load in the same run:
#   epoll     plain epoll, one loop and SO_REUSEPORT listener per thread (the reference)
#   iocp      echo written directly on the platform layer's completion port
#   asio      Boost.Asio, one io_context and SO_REUSEPORT acceptor per thread
#   tarnwell  the Tarnwell TCP server through the public interface
# Every cell runs ROUNDS times with the servers taking turns (the order rotates each round);
# the table gives medians of messages/s and, since the machine's load drifts between rounds, each
# ratio as the median of the per-round ratios. Then a streaming cell (bursts of 16
# messages of 64 bytes, each its own write, sent without waiting for the echo) and the resident
# memory per idle connection. In the streaming cell the Asio and Tarnwell servers treat the
# stream as 64-byte messages, one send call each (see their sources).
#   echo_compare.sh BUILD_DIR
# Settings (environment): CONNS (1000), SIZES ("64 1024 16384"), THREADS ("1 4"),
# STREAM_THREADS ("1 4"), SECONDS_PER_RUN (2), WARMUP (0.5), ROUNDS (3),
# SERVERS ("epoll iocp asio tarnwell"), IDLE_CONNS (10000; 0 skips the memory check),
# TARNWELL_OPTS ("--buffer 16384": the Tarnwell server reads in 16 KiB blocks in the throughput
# cells, as the Asio server does; the memory check shows both that and the library's default).
# The load generator gets twice the server's threads. Every wait is bounded: a server that prints
# no port within 20 s counts as a failed run, and each load generator run is stopped a minute after
# it should have ended (the programs also stop themselves: bench/BenchLimit.h).
set -euo pipefail
dir=$1
conns=${CONNS:-1000}
sizes=${SIZES:-64 1024 16384}
threads_list=${THREADS:-1 4}
stream_threads=${STREAM_THREADS:-1 4}
seconds=${SECONDS_PER_RUN:-2}
warmup=${WARMUP:-0.5}
rounds=${ROUNDS:-3}
idle_conns=${IDLE_CONNS:-10000}
read -r -a servers <<<"${SERVERS:-epoll iocp asio tarnwell}"
out=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

# Drop the servers whose binary was not built (the Asio one needs Boost's headers).
avail=()
for s in "${servers[@]}"; do
  if [ -x "$dir/bench/bench_echo_${s}_server" ]; then avail+=("$s"); else echo "(no bench_echo_${s}_server: skipped)"; fi
done
servers=("${avail[@]}")

start_server() {  # name threads [server options] -> sets server_pid, server_port
  local name=$1 threads=$2
  shift 2
  : >"$out/port"
  local opts=()
  [ "$name" = tarnwell ] && read -r -a opts <<<"${TARNWELL_OPTS---buffer 16384}"
  "$dir/bench/bench_echo_${name}_server" --threads "$threads" "${opts[@]}" "$@" >"$out/port" 2>"$out/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 400); do [ -s "$out/port" ] && break; sleep 0.05; done
  server_port=$(head -1 "$out/port")
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

run_one() {  # name cell threads size burst [server options]
  local name=$1 cell=$2 threads=$3 size=$4 burst=$5
  shift 5
  start_server "$name" "$threads" "$@"
  local log="$out/$cell.$name.log"
  if [ -n "$server_port" ]; then
    timeout --kill-after=10 "$(awk -v s="$seconds" -v w="$warmup" 'BEGIN { print s + w + 60 }')" \
      "$dir/bench/bench_echo_load" --port "$server_port" --conns "$conns" --size "$size" --burst "$burst" \
      --seconds "$seconds" --warmup "$warmup" --threads $((threads * 2)) >"$out/run.txt" 2>&1 || true
  else
    echo "$name: the server printed no port ($(tail -1 "$out/server.err" 2>/dev/null))" >"$out/run.txt"
  fi
  stop_server
  tail -1 "$out/run.txt" >>"$log"
  # One line per round, 0 for a failed run, so that the rounds of two servers pair up.
  local rate
  rate=$(sed -n 's/.*messages\/s=\([0-9]*\).*/\1/p' "$out/run.txt" | tail -1)
  echo "${rate:-0}" >>"$out/$cell.$name.rates"
  sed -n 's/.*load_cpu=\([0-9]*\)%.*/\1/p' "$out/run.txt" | tail -1 >>"$out/$cell.cpu"
  if [ -n "${VERBOSE:-}" ]; then echo "    $cell $name: $(tail -1 "$out/run.txt")"; fi
}

median() {
  [ -f "$1" ] || { echo 0; return; }
  sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'
}
maxof() { [ -f "$1" ] && sort -n "$1" | tail -1 || echo 0; }

run_cell() {  # cell threads size burst [server options]
  local cell=$1 threads=$2 size=$3 burst=$4 n=${#servers[@]}
  shift 4
  for r in $(seq "$rounds"); do
    for k in $(seq 0 $((n - 1))); do
      run_one "${servers[$(((k + r) % n))]}" "$cell" "$threads" "$size" "$burst" "$@"
    done
  done
}

# Median over the rounds of server A's rate / server B's rate: ratio CELL A B ("-" if unmeasured).
ratio() {
  local a="$out/$1.$2.rates" b="$out/$1.$3.rates"
  if [ ! -f "$a" ] || [ ! -f "$b" ]; then echo "-"; return; fi
  paste "$a" "$b" | awk '$1 > 0 && $2 > 0 { printf "%.4f\n", $1 / $2 }' >"$out/ratios"
  if [ -s "$out/ratios" ]; then median "$out/ratios" | awk '{ printf "%.2f", $1 }'; else echo "-"; fi
}
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { if (r != "-" && r + 0 >= t) print "ok"; else print "MISS" }'; }

header() {
  printf "  %-22s" "cell"
  for s in "${servers[@]}"; do printf " %12s" "$s"; done
  printf " %9s %9s %10s %8s\n" "tw/asio" "tw/epoll" "iocp/epoll" "load cpu"
}

row() {  # cell label asio-target epoll-target
  local cell=$1 label=$2 ta=$3 te=$4
  printf "  %-22s" "$label"
  for s in "${servers[@]}"; do printf " %12s" "$(median "$out/$cell.$s.rates")"; done
  local ra re ri va="" ve=""
  ra=$(ratio "$cell" tarnwell asio)
  re=$(ratio "$cell" tarnwell epoll)
  ri=$(ratio "$cell" iocp epoll)
  [ -n "$ta" ] && va=" $(verdict "$ra" "$ta")"
  [ -n "$te" ] && ve=" $(verdict "$re" "$te")"
  printf " %9s %9s %10s %7s%%\n" "${ra}${va}" "${re}${ve}" "$ri" "$(maxof "$out/$cell.cpu")"
}

echo "echo: $conns connections, ${seconds}s per run after ${warmup}s warm-up, $rounds rounds, servers alternating;"
echo "      median messages/s (each message is echoed once); load generator threads = 2 x server threads;"
echo "      load cpu = highest share of its threads' capacity the generator used in a run"
echo "ping-pong (one message in flight per connection); targets tw/asio >= 1.0, tw/epoll >= 0.9, iocp/epoll >= 0.85"
header
for size in $sizes; do
  for t in $threads_list; do
    run_cell "pp.$size.$t" "$t" "$size" 1
    row "pp.$size.$t" "${size} B x ${t} thr" 1.0 0.9
  done
done
echo "streaming (bursts of 16 x 64 B, each its own write, without waiting); target tw/asio >= 1.5"
echo "  (asio and tarnwell echo each 64 B message by its own send call: asio's session queues them and"
echo "  writes one per async_write, tarnwell's send queue joins them; epoll and iocp echo raw blocks)"
header
for t in $stream_threads; do
  run_cell "st.$t" "$t" 64 16 --message 64
  row "st.$t" "16x64 B x ${t} thr" 1.5 ""
done

if [ "$idle_conns" -gt 0 ]; then
  echo "resident memory per idle connection at $idle_conns connections (4 server threads); target tarnwell <= 8 KiB"
echo "  (tarnwell: 16 KiB blocks as in the cells above; tarnwell-default: the library's default 4 KiB blocks)"
  rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
  rows=("${servers[@]}")
  for s in "${servers[@]}"; do [ "$s" = tarnwell ] && rows+=(tarnwell-default); done
  for row in "${rows[@]}"; do
    s=${row%-default}
    if [ "$row" = tarnwell-default ]; then TARNWELL_OPTS="" start_server "$s" 4; else start_server "$s" 4; fi
    sleep 0.3
    base=$(rss_kib "$server_pid")
    : >"$out/idle.txt"
    timeout --kill-after=10 90 "$dir/bench/bench_echo_load" --port "${server_port:-0}" --conns "$idle_conns" \
      --threads 4 --idle 2.5 >"$out/idle.txt" 2>&1 &
    lpid=$!
    pids+=("$lpid")
    for _ in $(seq 600); do grep -q connected "$out/idle.txt" && break; sleep 0.05; done
    sleep 1
    full=$(rss_kib "$server_pid")
    wait "$lpid" 2>/dev/null || true
    stop_server
    if grep -q connected "$out/idle.txt"; then
      awk -v s="$row" -v b="$base" -v f="$full" -v n="$idle_conns" 'BEGIN {
        per = (f - b) * 1024 / n
        printf "  %-16s %8d KiB before, %8d KiB with the connections: %6.0f bytes (%.2f KiB) each%s\n", s, b, f,
          per, per / 1024, (s ~ /^tarnwell/ ? (per <= 8192 ? "  ok" : "  MISS") : "") }'
    else
      echo "  $s: the connections could not be opened ($(tail -1 "$out/idle.txt"))"
    fi
  done
fi
