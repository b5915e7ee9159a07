#!/usr/bin/env bash
# TLS echo servers side by side, all driven by bench_tls_load (OpenSSL 3 on the client side) in
# the same run:
#   asio      Boost.Asio ssl::stream, one io_context and SO_REUSEPORT acceptor per thread (the
#             reference; bench/tls_asio_server.cpp)
#   tarnwell  the Tarnwell SSL server through the public interface
# Cells: ping-pong echo of 1 KiB and 16 KiB messages over 1000 connections (all shake hands before
# the warm-up) on 1 and 4 server threads; then new handshakes per second: each of 100 slots
# connects, makes a full handshake (no session resumed), echoes one 1 KiB message and closes, over
# and over. Each cell runs ROUNDS times with the servers taking turns (bench/compare_lib.sh); the
# load generator gets twice the server's threads. The certificate and its 2048-bit RSA key are
# made at the start with openssl req in a scratch folder and removed at the end.
#   tls_compare.sh BUILD_DIR
# Settings (environment): CONNS (1000), SIZES ("1024 16384"), THREADS ("1 4"), HS_CONNS (100),
# HS_SIZE (1024), SERVERS ("asio tarnwell"), ROUNDS (3), SECONDS_PER_RUN (2), WARMUP (0.5),
# VERBOSE, TARNWELL_OPTS (more options for the Tarnwell server, none by default: its defaults),
# TARNWELL_SERVER (another program in the tarnwell slot, to check this driver: the Asio server
# there compares it with itself).
#
# The Tarnwell program, bench/tls_tarnwell_server.cpp (built as
# BUILD/bench/peers/bench_tls_tarnwell_server, linked with the shared library only; skipped while
# it does not exist):
#   bench_tls_tarnwell_server --threads N --port 0 --cert CERT.pem --key KEY.pem [TARNWELL_OPTS]
# It starts the SSL server with N worker threads on 127.0.0.1 and the given port (0: any free one)
# with the certificate and key files (PEM, no password, no client certificate asked for), turns
# Nagle's algorithm off on its connections, prints the port it listens on as the first line of its
# standard output (flushed), then echoes every block of plaintext it receives back to the same
# connection until it is killed (SIGTERM). A connection ends at the peer's close (close_notify or
# not); it needs no close_notify of its own.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=compare_lib.sh
source "$here/compare_lib.sh"
conns=${CONNS:-1000}
sizes=${SIZES:-1024 16384}
threads_list=${THREADS:-1 4}
hs_conns=${HS_CONNS:-100}
hs_size=${HS_SIZE:-1024}
read -r -a servers <<<"${SERVERS:-asio tarnwell}"
ratios=("tw/asio tarnwell asio 1.0")
tarnwell_bin=${TARNWELL_SERVER:-$bin/bench_tls_tarnwell_server}

server_bin() { if [ "$1" = tarnwell ]; then echo "$tarnwell_bin"; else echo "$bin/bench_tls_${1}_server"; fi; }
built() {
  [ -x "$(server_bin "$1")" ] && return 0
  echo "(no $(basename "$(server_bin "$1")"): skipped)"
  return 1
}
cmp_available built
[ "${#servers[@]}" -gt 0 ] || { echo "tls: no server to measure"; exit 0; }
[ -n "${TARNWELL_SERVER:-}" ] && echo "(the tarnwell slot runs $TARNWELL_SERVER)"

cert=$out/cert.pem
key=$out/key.pem
if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$cert" -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$out/req.log" 2>&1; then
  cat "$out/req.log"
  echo "tls: openssl req could not make the test certificate" >&2
  exit 1
fi

launch_server() {  # name threads
  local opts=()
  [ "$1" = tarnwell ] && read -r -a opts <<<"${TARNWELL_OPTS:-}"
  cmp_exec "$(server_bin "$1")" --threads "$2" --port 0 --cert "$cert" --key "$key" "${opts[@]}"
}

run_load() {  # name cell threads what load-options...
  local name=$1 cell=$2 threads=$3 what=$4
  shift 4
  cmp_start "$name" "$threads"
  if [ -n "$server_port" ]; then
    cmp_bounded "$bin/bench_tls_load" --port "$server_port" --seconds "$seconds" --warmup "$warmup" \
      --threads $((threads * 2)) "$@" >"$out/run.txt" 2>&1 || true
  else
    cmp_no_port "$name" >"$out/run.txt"
  fi
  cmp_stop
  cmp_record "$cell" "$name" "$(cmp_field "$out/run.txt" "$what/s")" "$(cmp_field "$out/run.txt" load_cpu)"
  if [ -n "${VERBOSE:-}" ]; then echo "    $cell $name: $(tail -1 "$out/run.txt")"; fi
}

echo "tls: $conns connections, ${seconds}s per run after ${warmup}s warm-up, $rounds rounds, servers alternating;"
echo "     median messages/s (each message is echoed once); load generator threads = 2 x server threads;"
echo "     load cpu = highest share of its threads' capacity the generator used in a run"
echo "ping-pong over TLS (one message in flight per connection); target tw/asio >= 1.0"
cmp_header
for size in $sizes; do
  for t in $threads_list; do
    cmp_cell "pp.$size.$t" "$t" messages --conns "$conns" --size "$size"
    cmp_row "pp.$size.$t" "${size} B x ${t} thr"
  done
done
echo "new handshakes/s (connect, full handshake, one $hs_size B echo, close; $hs_conns at a time);"
echo "  target tw/asio >= 1.0"
cmp_header
for t in $threads_list; do
  cmp_cell "hs.$t" "$t" handshakes --handshakes --conns "$hs_conns" --size "$hs_size"
  cmp_row "hs.$t" "handshakes x ${t} thr"
done
