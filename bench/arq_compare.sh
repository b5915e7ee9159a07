#!/usr/bin/env bash
# One-way bulk transfer of 1 KiB messages from one sender to one receiver, plain UDP beside the
# Tarnwell ARQ (reliable UDP) server and client, in the same run:
#   udp   bench_udp_load --oneway (sendmmsg batches as fast as the socket takes them) into
#         bench_udp_epoll_server --sink: the datagram rate the plain UDP tools reach (lost
#         datagrams simply missing)
#   arq   bench_arq_tarnwell_client into bench_arq_tarnwell_server: messages delivered in order
# Cells: on the loopback at 0 % loss, then inside a private network namespace where nftables
# drops 10 % of the UDP datagrams sent to the receiver's port (bench/lossy_net.sh; the cell is
# skipped with the reason where no namespace can be made). The receiver measures (bench/OneWay.h):
# messages per second taken after a warm-up (goodput), and latency from the send stamp to the
# receipt. Each cell runs ROUNDS times with the two taking turns (bench/compare_lib.sh).
#   arq_compare.sh BUILD_DIR
# Settings (environment): SIZE (1024), LOSS (10), THREADS (1, the receiver's threads), SERVERS
# ("udp arq"), ROUNDS (3), SECONDS_PER_RUN (2), WARMUP (0.5), VERBOSE, ARQ_SERVER_OPTS and
# ARQ_CLIENT_OPTS (more options for the Tarnwell programs, none by default: the library's
# defaults), ARQ_SERVER and ARQ_CLIENT (other programs, with options, in the arq slot; to check
# this driver, the plain tools: ARQ_SERVER="BUILD/bench/peers/bench_udp_epoll_server --sink"
# ARQ_CLIENT="BUILD/bench/peers/bench_udp_load --oneway").
#
# The Tarnwell programs, bench/arq_tarnwell_server.cpp and bench/arq_tarnwell_client.cpp (built
# as BUILD/bench/peers/bench_arq_tarnwell_server and ..._client, linked with the shared library
# only, measuring with bench/OneWay.h; the arq rows are skipped while either does not exist):
#   bench_arq_tarnwell_server --threads N --port 0 --warmup W --seconds S [ARQ_SERVER_OPTS]
# starts the ARQ server with N worker threads on 127.0.0.1 and the given port (0: any free one),
# prints the port as the first line of its standard output (flushed), hands every message it
# receives to one tw::bench::COneWayMeter(W, S) (its Take), and on its main thread calls the
# meter's Run(60), which prints the measured line; then it exits.
#   bench_arq_tarnwell_client --host 127.0.0.1 --port P --size B --seconds T [ARQ_CLIENT_OPTS]
# connects an ARQ client to the server and, from its handshake on, sends messages of B bytes, each
# stamped with tw::bench::StampOneWay(buffer, n) for n = 0, 1, 2, ..., as fast as the protocol
# takes them while keeping at most one send window of them waiting (GetWaitingSendMessageCount),
# so that latency measures the protocol and not an unbounded queue; it stops after T seconds (or
# when killed) and exits.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=compare_lib.sh
source "$here/compare_lib.sh"
# shellcheck source=lossy_net.sh
source "$here/lossy_net.sh"
size=${SIZE:-1024}
loss=${LOSS:-10}
threads=${THREADS:-1}
read -r -a servers <<<"${SERVERS:-udp arq}"
read -r -a udp_server <<<"$bin/bench_udp_epoll_server --sink"
read -r -a udp_client <<<"$bin/bench_udp_load --oneway"
read -r -a arq_server <<<"${ARQ_SERVER:-$bin/bench_arq_tarnwell_server} ${ARQ_SERVER_OPTS:-}"
read -r -a arq_client <<<"${ARQ_CLIENT:-$bin/bench_arq_tarnwell_client} ${ARQ_CLIENT_OPTS:-}"

built() {
  local -n built_server="${1}_server" built_client="${1}_client"
  [ -x "${built_server[0]}" ] && [ -x "${built_client[0]}" ] && return 0
  [ -x "${built_server[0]}" ] || echo "(no $(basename "${built_server[0]}"): skipped)"
  [ -x "${built_client[0]}" ] || echo "(no $(basename "${built_client[0]}"): skipped)"
  return 1
}
cmp_available built
[ "${#servers[@]}" -gt 0 ] || { echo "arq: nothing to measure"; exit 0; }
[ -n "${ARQ_SERVER:-}${ARQ_CLIENT:-}" ] && echo "(the arq slot runs ${arq_server[*]} and ${arq_client[*]})"

netns=()  # the command prefix that runs a program inside the lossy namespace, in the lossy cell
cmp_on_exit() { lossy_net_down; }

launch_server() {  # name threads
  local -n launch_prog="${1}_server"
  cmp_exec "${netns[@]}" "${launch_prog[@]}" --threads "$2" --port 0 --warmup "$warmup" --seconds "$seconds"
}

# CPU share of one core a process of ours has used since it started (ticks of /proc/PID/stat).
cpu_of() {
  awk -v tck="$(getconf CLK_TCK)" -v up="$(cut -d' ' -f1 /proc/uptime)" '{
    sub(/^.*\) /, ""); cpu = ($12 + $13) / tck; age = up - $20 / tck
    if (age > 0) printf "%.0f", 100 * cpu / age }' "/proc/$1/stat" 2>/dev/null || true
}

run_load() {  # name cell threads loss
  local name=$1 cell=$2 threads=$3 cell_loss=$4 client_pid="" cpu=""
  local -n client_prog="${name}_client"
  cmp_start "$name" "$threads"
  if [ -n "$server_port" ] && { [ "$cell_loss" = 0 ] || lossy_net_drop "$server_port" "$cell_loss"; }; then
    # The client sends for longer than the receiver measures; it is stopped once the line is out.
    "${netns[@]}" "${client_prog[@]}" --host 127.0.0.1 --port "$server_port" --size "$size" \
      --seconds "$((run_limit + 10))" >"$out/client.txt" 2>&1 &
    client_pid=$!
    cmp_pids+=("$client_pid")
    for _ in $(seq $((run_limit * 10))); do
      grep -q 'messages/s=' "$out/server.out" && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    cpu=$(cpu_of "$client_pid")
    kill "$client_pid" 2>/dev/null || true
    cmp_reap "$client_pid"
  elif [ -n "$server_port" ]; then
    echo "$name: the drop rule could not be set" >"$out/server.out"
  else
    cmp_no_port "$name" >"$out/server.out"
  fi
  cmp_stop
  grep 'messages/s=' "$out/server.out" | tail -1 >"$out/run.txt" || cp "$out/server.out" "$out/run.txt"
  cmp_record "$cell" "$name" "$(cmp_field "$out/run.txt" messages/s)" "$cpu"
  awk '{ printf "%.1f\n", $1 / 1000 }' <<<"$(cmp_field "$out/run.txt" p99_us)" >>"$out/$cell.$name.p99"
  echo "$(cmp_field "$out/run.txt" gaps) $(cmp_field "$out/run.txt" reordered)" >>"$out/$cell.$name.order"
  if [ -n "${VERBOSE:-}" ]; then echo "    $cell $name: $(tail -1 "$out/run.txt")"; fi
}

# The in-order check of the arq rows: a reliable transport skips and repeats nothing.
order_note() {
  local f="$out/$1.arq.order"
  [ -f "$f" ] || return 0
  awk '$1 + $2 > 0 { bad++ } END { if (bad) printf "  arq: %d run(s) with messages lost or out of order\n", bad }' "$f"
}

cell_rows() {  # cell label
  cmp_row "$1" "$2"
  local s
  printf "  %-24s" "  p99 latency, ms"
  for s in "${servers[@]}"; do printf " %12s" "$(median "$out/$1.$s.p99")"; done
  printf "\n"
  order_note "$1"
}

echo "arq: one-way transfer of $size B messages, one sender, $threads receiver thread(s), ${seconds}s measured after"
echo "     ${warmup}s warm-up, $rounds rounds, taking turns; median messages/s the receiver took (goodput);"
echo "     load cpu = highest share of one core the sender used in a run"
echo "no loss (loopback); target arq/udp >= 0.8"
ratios=("arq/udp arq udp 0.8")
cmp_header
cmp_cell "loss0" "$threads" 0
cell_rows "loss0" "0 % loss"

echo "$loss % of the datagrams to the receiver dropped (nftables in a private network namespace); goodput and"
echo "  p99 latency reported, no target (udp: what arrives, the lost datagrams missing)"
if lossy_net_up "${DRIVER_TIMEOUT:-900}"; then  # the namespace outlives no driver
  netns=("${lossy_net_cmd[@]}")
  ratios=("arq/udp arq udp -")
  cmp_header
  cmp_cell "loss$loss" "$threads" "$loss"
  cell_rows "loss$loss" "$loss % loss"
  netns=()
  lossy_net_down
else
  echo "  skipped: $lossy_net_why"
fi
