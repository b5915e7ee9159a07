#!/usr/bin/env bash
# HTTP servers side by side, all driven by wrk (Debian's) in the same run:
#   nginx     Debian's nginx (nginx-light), started here as the current user with a configuration,
#             prefix, logs and temporary folders of its own in a scratch folder (nothing under
#             /etc, /var or /run is read or written), answering every request with
#             "return 200 'Hello, World!'" (text/plain, 13 bytes): the reference
#   tarnwell  the Tarnwell HTTP server through the public interface
# Cells: keep-alive GET / over 256 connections, then the same pipelined 16 requests deep (wrk's Lua
# script bench/http_pipeline.lua), each on 1 and 4 server threads (nginx: worker processes). The
# nginx configuration lifts its limit of requests per keep-alive connection, so that both servers
# keep every connection for the whole run. Each cell runs ROUNDS times with the servers taking
# turns (bench/compare_lib.sh); wrk gets twice the server's threads, runs a warm-up of its own
# first, and its CPU use is shown. Before each run the answer is checked with curl.
#   http_compare.sh BUILD_DIR
# Settings (environment): CONNS (256), DEPTH (16), THREADS ("1 4"), SERVERS ("nginx tarnwell"),
# ROUNDS (3), SECONDS_PER_RUN (2), WARMUP (0.5; wrk counts whole seconds, so both are rounded up),
# VERBOSE, TARNWELL_OPTS (more options for the Tarnwell server, none by default: its defaults),
# TARNWELL_SERVER (another program in the tarnwell slot, taking the same options; "nginx" puts
# nginx there too, to check this driver).
#
# The Tarnwell program, bench/http_tarnwell_server.cpp (built as
# BUILD/bench/peers/bench_http_tarnwell_server, linked with the shared library only; skipped while
# it does not exist):
#   bench_http_tarnwell_server --threads N --port 0 [TARNWELL_OPTS]
# It starts the HTTP server with N worker threads on 127.0.0.1 and the given port (0: any free
# one), prints the port as the first line of its standard output (flushed), then answers every
# request, whatever its method and path, with "200 OK", "Content-Type: text/plain",
# "Content-Length: 13" and the body "Hello, World!", keeping the connection open (HTTP/1.1
# keep-alive) and answering pipelined requests in order, until it is killed (SIGTERM).
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=compare_lib.sh
source "$here/compare_lib.sh"
conns=${CONNS:-256}
depth=${DEPTH:-16}
threads_list=${THREADS:-1 4}
read -r -a servers <<<"${SERVERS:-nginx tarnwell}"
ratios=("tw/nginx tarnwell nginx 1.0")
tarnwell_bin=${TARNWELL_SERVER:-$bin/bench_http_tarnwell_server}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ "$tarnwell_bin" = nginx ] && tarnwell_bin=$nginx_bin
wrk_seconds=$(awk -v s="$seconds" 'BEGIN { n = int(s); if (n < s) n++; if (n < 1) n = 1; print n }')
wrk_warmup=$(awk -v s="$warmup" 'BEGIN { n = int(s); if (n < s) n++; print n }')
body="Hello, World!"

command -v wrk >/dev/null 2>&1 || { echo "http: wrk is not installed (Debian package wrk): skipped"; exit 0; }
available() {
  case $1 in
    nginx) [ -x "$nginx_bin" ] && return 0; echo "(no nginx (Debian package nginx-light): skipped)" ;;
    tarnwell) [ -x "$tarnwell_bin" ] && return 0; echo "(no $(basename "$tarnwell_bin"): skipped)" ;;
    *) echo "(unknown server $1: skipped)" ;;
  esac
  return 1
}
cmp_available available
[ "${#servers[@]}" -gt 0 ] || { echo "http: no server to measure"; exit 0; }
[ -n "${TARNWELL_SERVER:-}" ] && echo "(the tarnwell slot runs $TARNWELL_SERVER)"

# A port nothing listens on, below the range the kernel gives outgoing connections.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 12000))
    [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return 0; }
  done
  echo 0
}

# nginx's configuration for a run: nginx_conf PREFIX PORT WORKERS
nginx_conf() {
  local prefix=$1 user=""
  # As root nginx would hand its workers to "nobody"; they run as the current user instead.
  [ "$(id -u)" -eq 0 ] && user="user $(id -un) $(id -gn);"
  mkdir -p "$prefix/tmp"
  cat >"$prefix/nginx.conf" <<EOF
$user
worker_processes $3;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$2;
    location / {
      default_type text/plain;
      return 200 "$body";
    }
  }
}
EOF
}

launch_server() {  # name threads
  local opts=() prefix port slot=$1
  [ "$slot" = tarnwell ] && [ "$tarnwell_bin" = "$nginx_bin" ] && slot=nginx
  case $slot in
    nginx)
      prefix=$out/nginx
      rm -rf "$prefix"
      port=$(free_port)
      nginx_conf "$prefix" "$port" "$2"
      echo "$port"
      cmp_exec "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log"
      ;;
    tarnwell)
      read -r -a opts <<<"${TARNWELL_OPTS:-}"
      cmp_exec "$tarnwell_bin" --threads "$2" --port 0 "${opts[@]}"
      ;;
  esac
}

# Waits (up to 10 s) until the server answers GET / with the expected body; false otherwise, with
# what it answered in $out/run.txt.
answers() {
  local url="http://127.0.0.1:$1/" got=""
  for _ in $(seq 50); do
    got=$(curl -s --max-time 2 "$url" 2>/dev/null || true)
    [ "$got" = "$body" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "the server answered '$got' instead of '$body' ($(tail -1 "$out/server.err" 2>/dev/null))" >"$out/run.txt"
  return 1
}

run_load() {  # name cell threads keep-alive|pipelined
  local name=$1 cell=$2 threads=$3 rate="" cpu="" script=()
  local wrk_args=(-t $((threads * 2)) -c "$conns")
  # wrk takes the script's own arguments after the URL.
  [ "$4" = pipelined ] && wrk_args+=(-s "$here/http_pipeline.lua") && script=(-- "$depth")
  cmp_start "$name" "$threads"
  : >"$out/run.txt"
  if [ -n "$server_port" ] && answers "$server_port"; then
    local url="http://127.0.0.1:$server_port/"
    if [ "$wrk_warmup" -gt 0 ]; then
      cmp_bounded wrk "${wrk_args[@]}" -d "${wrk_warmup}s" "$url" "${script[@]}" >/dev/null 2>&1 || true
    fi
    local TIMEFORMAT="%U %S %R"
    { time cmp_bounded wrk "${wrk_args[@]}" -d "${wrk_seconds}s" "$url" "${script[@]}" >"$out/run.txt" 2>&1 ||
      true; } 2>"$out/time.txt"
    rate=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$out/run.txt" | awk '{ printf "%.0f", $1 }')
    cpu=$(awk -v t=$((threads * 2)) '$3 > 0 { printf "%.0f", 100 * ($1 + $2) / $3 / t }' "$out/time.txt")
  elif [ -z "$server_port" ]; then
    cmp_no_port "$name" >"$out/run.txt"
  fi
  cmp_stop
  cmp_record "$cell" "$name" "$rate" "$cpu"
  if [ -n "${VERBOSE:-}" ]; then
    # wrk's errors, or what kept the run from starting.
    echo "    $cell $name: ${rate:-0} requests/s, wrk cpu ${cpu:-?}%" \
      "$(grep -v -E '^ |^Running|Requests/sec|Transfer/sec|requests in' "$out/run.txt" | tr '\n' ' ')"
  fi
}

echo "http: $conns connections, ${wrk_seconds}s per run after ${wrk_warmup}s of warm-up, $rounds rounds, servers"
echo "      alternating; median requests/s (GET /, \"$body\" in answer); wrk threads = 2 x server threads"
echo "      (nginx: worker processes); load cpu = highest share of its threads' capacity wrk used in a run"
echo "keep-alive, one request in flight per connection; target tw/nginx >= 1.0"
cmp_header
for t in $threads_list; do
  cmp_cell "ka.$t" "$t" keep-alive
  cmp_row "ka.$t" "keep-alive x $t thr"
done
echo "pipelined, $depth requests in flight per connection; target tw/nginx >= 1.0"
cmp_header
for t in $threads_list; do
  cmp_cell "pl.$t" "$t" pipelined
  cmp_row "pl.$t" "pipelined x $t thr"
done
