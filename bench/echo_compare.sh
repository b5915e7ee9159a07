#!/usr/bin/env bash
# Runs the plain-epoll echo server and the completion-port echo server against the same load,
# alternating ROUNDS times, and prints each run, the medians and their ratio:
#   echo_compare.sh BUILD_DIR
# Settings (environment): CONNS (1000), SIZE (1024), SECONDS_PER_RUN (3), ROUNDS (3),
# SERVER_THREADS (4), LOAD_THREADS (4).
set -euo pipefail
dir=$1
conns=${CONNS:-1000}
size=${SIZE:-1024}
seconds=${SECONDS_PER_RUN:-3}
rounds=${ROUNDS:-3}
sthreads=${SERVER_THREADS:-4}
lthreads=${LOAD_THREADS:-4}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run_one() {  # name server-binary round
  local name=$1 server=$2 round=$3
  "$server" --threads "$sthreads" >"$out/$name.port" &
  local pid=$!
  for _ in $(seq 400); do [ -s "$out/$name.port" ] && break; sleep 0.05; done
  local port
  port=$(head -1 "$out/$name.port")
  "$dir/bench/bench_echo_load" --port "$port" --conns "$conns" --size "$size" --seconds "$seconds" \
    --threads "$lthreads" >"$out/$name.$round.txt" 2>&1 || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "  $name: $(tail -1 "$out/$name.$round.txt")"
  sed -n 's/.*messages\/s=\([0-9]*\).*/\1/p' "$out/$name.$round.txt" | tail -1 >>"$out/$name.rates"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }

echo "echo: $conns connections, $size-byte messages, $sthreads server threads, $lthreads load threads," \
  "${seconds}s per run, $rounds rounds"
for r in $(seq "$rounds"); do
  run_one epoll "$dir/bench/bench_echo_epoll_server" "$r"
  run_one iocp "$dir/bench/bench_echo_iocp_server" "$r"
  run_one tarnwell "$dir/bench/bench_echo_tarnwell_server" "$r"
done
# The machine's load drifts between runs, so each round's pair gives one ratio; the median of
# those is the figure.
paste "$out/epoll.rates" "$out/iocp.rates" | awk '$1 > 0 { printf "%.4f\n", $2 / $1 }' >"$out/ratios"
e=$(median "$out/epoll.rates")
i=$(median "$out/iocp.rates")
echo "median messages/s: epoll $e, completion port $i"
if [ -s "$out/ratios" ]; then
  echo "per-round ratios: $(tr '\n' ' ' <"$out/ratios")"
  echo "ratio completion-port/epoll (median of rounds): $(median "$out/ratios") (target >= 0.85)"
else
  echo "ratio: not measured (the epoll runs failed)"
fi
t=$(median "$out/tarnwell.rates")
echo "median messages/s: Tarnwell TCP server $t"
if [ "$e" -gt 0 ]; then
  awk -v e="$e" -v t="$t" 'BEGIN { printf "ratio Tarnwell/epoll: %.3f (target >= 0.9)\n", t / e }'
fi
