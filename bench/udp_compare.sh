#!/usr/bin/env bash
# UDP echo servers side by side, all driven by bench_udp_load in the same run:
#   epoll     plain epoll, one SO_REUSEPORT socket and loop per thread, recvmmsg/sendmmsg
#             batches (the reference; bench/udp_epoll_server.cpp)
#   tarnwell  the Tarnwell UDP server through the public interface
# Cells: request/response datagrams of 64 B and 1 KiB from 1000 peers (each its own socket and
# port, connected to the server), one request in flight per peer, on 1 and 4 server threads. A
# request whose echo is lost (a full socket buffer drops datagrams) is sent again after 200 ms;
# VERBOSE shows how many were. Each cell runs ROUNDS times with the servers taking turns
# (bench/compare_lib.sh); the load generator gets twice the server's threads.
#   udp_compare.sh BUILD_DIR
# Settings (environment): PEERS (1000), SIZES ("64 1024"), THREADS ("1 4"), SERVERS ("epoll
# tarnwell"), ROUNDS (3), SECONDS_PER_RUN (2), WARMUP (0.5), VERBOSE, TARNWELL_OPTS (more options
# for the Tarnwell server, none by default: its defaults), TARNWELL_SERVER (another program in the
# tarnwell slot, to check this driver: the epoll server there compares it with itself).
#
# The Tarnwell program, bench/udp_tarnwell_server.cpp (built as
# BUILD/bench/peers/bench_udp_tarnwell_server, linked with the shared library only; skipped while
# it does not exist):
#   bench_udp_tarnwell_server --threads N --port 0 [TARNWELL_OPTS]
# It starts the UDP server with N worker threads on 127.0.0.1 and the given port (0: any free
# one), prints the port as the first line of its standard output (flushed), then sends every
# datagram it receives back to the peer (connection) it came from, until it is killed (SIGTERM).
# The generator's peers send only data (at least 8 bytes, never the 16-byte close marker), so each
# peer is one connection for the whole run.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=compare_lib.sh
source "$here/compare_lib.sh"
peers=${PEERS:-1000}
sizes=${SIZES:-64 1024}
threads_list=${THREADS:-1 4}
read -r -a servers <<<"${SERVERS:-epoll tarnwell}"
ratios=("tw/epoll tarnwell epoll 0.8")
tarnwell_bin=${TARNWELL_SERVER:-$bin/bench_udp_tarnwell_server}

server_bin() { if [ "$1" = tarnwell ]; then echo "$tarnwell_bin"; else echo "$bin/bench_udp_${1}_server"; fi; }
built() {
  [ -x "$(server_bin "$1")" ] && return 0
  echo "(no $(basename "$(server_bin "$1")"): skipped)"
  return 1
}
cmp_available built
[ "${#servers[@]}" -gt 0 ] || { echo "udp: no server to measure"; exit 0; }
[ -n "${TARNWELL_SERVER:-}" ] && echo "(the tarnwell slot runs $TARNWELL_SERVER)"

launch_server() {  # name threads
  local opts=()
  [ "$1" = tarnwell ] && read -r -a opts <<<"${TARNWELL_OPTS:-}"
  cmp_exec "$(server_bin "$1")" --threads "$2" --port 0 "${opts[@]}"
}

run_load() {  # name cell threads size
  local name=$1 cell=$2 threads=$3 size=$4
  cmp_start "$name" "$threads"
  if [ -n "$server_port" ]; then
    cmp_bounded "$bin/bench_udp_load" --port "$server_port" --peers "$peers" --size "$size" \
      --seconds "$seconds" --warmup "$warmup" --threads $((threads * 2)) >"$out/run.txt" 2>&1 || true
  else
    cmp_no_port "$name" >"$out/run.txt"
  fi
  cmp_stop
  cmp_record "$cell" "$name" "$(cmp_field "$out/run.txt" messages/s)" "$(cmp_field "$out/run.txt" load_cpu)"
  if [ -n "${VERBOSE:-}" ]; then echo "    $cell $name: $(tail -1 "$out/run.txt")"; fi
}

echo "udp: $peers peers, ${seconds}s per run after ${warmup}s warm-up, $rounds rounds, servers alternating;"
echo "     median datagrams/s echoed (one request in flight per peer); load generator threads = 2 x server"
echo "     threads; load cpu = highest share of its threads' capacity the generator used in a run"
echo "request/response; target tw/epoll >= 0.8"
cmp_header
for size in $sizes; do
  for t in $threads_list; do
    cmp_cell "rr.$size.$t" "$t" "$size"
    cmp_row "rr.$size.$t" "${size} B x ${t} thr"
  done
done
