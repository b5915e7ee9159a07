# shellcheck shell=bash
# Sourced by the comparison drivers (echo_compare.sh, tls_compare.sh, udp_compare.sh, arq_compare.sh,
# http_compare.sh): a scratch folder removed at exit, servers started and stopped within bounds,
# cells run in rounds with the servers taking turns (the order rotates each round), medians, ratios
# as the median of the per-round ratios, and the table rows.
#
# The driver sets dir (the build folder) before sourcing this; the programs of the comparisons are
# in $bin (bench/CMakeLists.txt builds them there, apart from the benchmarks run_bench.sh runs one
# by one). The driver then sets, before calling the functions below:
#   servers      array of server names, in table order
#   ratios       array of "LABEL A B TARGET" (TARGET may be "-": printed without a verdict)
#   launch_server NAME THREADS [options]   a function that execs the server with its options; the
#                server prints its port as the first line of its output. cmp_exec wraps the exec.
#   run_load NAME CELL THREADS [options]   a function that runs one measured run against
#                $server_port and records it with cmp_record.
# Settings (environment): ROUNDS (3), SECONDS_PER_RUN (2), WARMUP (0.5), VERBOSE (prints every run),
# DRIVER_TIMEOUT (900).
# Every wait is bounded: a server that prints no port within 20 s, or a run that outlives its
# limit, counts as a failed run (rate 0), and the table still comes out. The driver as a whole
# runs under timeout(1): past DRIVER_TIMEOUT seconds it is told to stop (TERM: it stops what it
# started and exits with status 124) and killed 30 s later.
if [ -z "${TW_CMP_BOUNDED:-}" ]; then
  export TW_CMP_BOUNDED=1
  exec timeout --kill-after=30 "${DRIVER_TIMEOUT:-900}" bash "$0" "$@"
fi
unset TW_CMP_BOUNDED

bin=$dir/bench/peers
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-2}
warmup=${WARMUP:-0.5}
out=$(mktemp -d)
cmp_pids=()
# How long one run may take before it is stopped: the measured time plus a minute.
run_limit=$(awk -v s="$seconds" -v w="$warmup" 'BEGIN { print int(s + w + 60) }')

cmp_cleanup() {
  local p
  if declare -F cmp_on_exit >/dev/null; then cmp_on_exit; fi
  for p in "${cmp_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${cmp_pids[@]}"; do cmp_reap "$p"; done
  rm -rf "$out"
}
trap cmp_cleanup EXIT
trap 'exit 130' INT
# The driver's own standard error: a trap runs with the redirections of whatever it interrupted.
exec {cmp_stderr}>&2
trap 'echo "$(basename "$0"): stopped after ${DRIVER_TIMEOUT:-900} s or by a signal" >&"$cmp_stderr"; exit 124' TERM

# Forgets a process that has been waited for, so that its PID, once reused, is never signalled.
cmp_forget() {
  local kept=() p
  for p in "${cmp_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  cmp_pids=("${kept[@]}")
}

# Waits up to 10 s for a process of ours to end after it was told to, then kills it.
cmp_reap() {
  local p=$1
  for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  cmp_forget "$p"
}

# For launch_server: runs the program in place of the shell, stopped if it outlives the cell.
cmp_exec() { exec timeout --kill-after=5 "$((run_limit + 30))" "$@"; }

# Runs a load generator within the run limit: cmp_bounded COMMAND... It runs in the background
# and is waited for, so that a TERM to the driver is handled at once (and stops it too).
cmp_bounded() {
  timeout --kill-after=10 "$run_limit" "$@" &
  local p=$! rc=0
  cmp_pids+=("$p")
  wait "$p" || rc=$?
  cmp_forget "$p"
  return $rc
}

# Starts a server: sets server_pid, and server_port ("" when none was printed in 20 s); what the
# server prints is in $out/server.out.
cmp_start() {
  : >"$out/server.out"
  launch_server "$@" >"$out/server.out" 2>"$out/server.err" &
  server_pid=$!
  cmp_pids+=("$server_pid")
  server_port=""
  for _ in $(seq 400); do
    [ -s "$out/server.out" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  server_port=$(head -1 "$out/server.out" | tr -dc 0-9)
}

cmp_stop() {
  kill "$server_pid" 2>/dev/null || true
  cmp_reap "$server_pid"
}

# The reason a server gave no port, for the run's log line.
cmp_no_port() { echo "$1: the server printed no port ($(tail -1 "$out/server.err" 2>/dev/null))"; }

# One run's result: cmp_record CELL NAME RATE [CPU]. One line per round, 0 for a failed run, so
# that the rounds of two servers pair up.
cmp_record() {
  echo "${3:-0}" >>"$out/$1.$2.rates"
  [ -n "${4:-}" ] && echo "$4" >>"$out/$1.cpu"
  return 0
}

# Value of a "key=value" field in the last line of a file that has it.
cmp_field() { { grep -o "$2=[0-9.]*" "$1" 2>/dev/null || true; } | tail -1 | cut -d= -f2; }

# Runs one cell: cmp_cell CELL THREADS [options], every server once per round.
cmp_cell() {
  local cell=$1 threads=$2 n=${#servers[@]} r k
  shift 2
  for r in $(seq "$rounds"); do
    for k in $(seq 0 $((n - 1))); do
      run_load "${servers[$(((k + r) % n))]}" "$cell" "$threads" "$@"
    done
  done
}

median() {
  [ -f "$1" ] || { echo 0; return; }
  sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'
}
maxof() { if [ -s "$1" ]; then sort -n "$1" | tail -1; else echo "-"; fi; }

# Median over the rounds of server A's rate / server B's rate: ratio CELL A B ("-" if unmeasured).
ratio() {
  local a="$out/$1.$2.rates" b="$out/$1.$3.rates"
  if [ ! -f "$a" ] || [ ! -f "$b" ]; then echo "-"; return; fi
  paste "$a" "$b" | awk '$1 > 0 && $2 > 0 { printf "%.4f\n", $1 / $2 }' >"$out/ratios"
  if [ -s "$out/ratios" ]; then median "$out/ratios" | awk '{ printf "%.2f", $1 }'; else echo "-"; fi
}
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { if (r != "-" && r + 0 >= t) print "ok"; else print "MISS" }'; }

cmp_header() {
  local entry
  printf "  %-24s" "cell"
  for s in "${servers[@]}"; do printf " %12s" "$s"; done
  for entry in "${ratios[@]}"; do printf " %11s" "${entry%% *}"; done
  printf " %8s\n" "load cpu"
}

cmp_row() {  # cell label
  local cell=$1 label=$2 entry name a b target r cpu
  printf "  %-24s" "$label"
  for s in "${servers[@]}"; do printf " %12s" "$(median "$out/$cell.$s.rates")"; done
  for entry in "${ratios[@]}"; do
    read -r name a b target <<<"$entry"
    r=$(ratio "$cell" "$a" "$b")
    [ "$target" != "-" ] && r="$r $(verdict "$r" "$target")"
    printf " %11s" "$r"
  done
  cpu=$(maxof "$out/$cell.cpu")
  [ "$cpu" != "-" ] && cpu="$cpu%"
  printf " %8s\n" "$cpu"
}

# Drops from the servers array those for which the given test fails: cmp_available TEST_FUNCTION.
cmp_available() {
  local avail=() s
  for s in "${servers[@]}"; do
    if "$1" "$s"; then avail+=("$s"); fi
  done
  servers=("${avail[@]}")
}
