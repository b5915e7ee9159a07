#!/usr/bin/env bash
# Runs every benchmark binary of a build directory in turn: run_bench.sh BUILD_DIR [filter]
# The echo servers and their load generator run together through echo_compare.sh.
# Every run is bounded: a program still running after BENCH_TIMEOUT seconds (600), or the echo
# comparison after ECHO_TIMEOUT seconds (1800), or the TLS, UDP, ARQ and HTTP comparisons of
# cells_compare.sh after CELLS_TIMEOUT seconds (3600), is stopped and reported, and the others still run;
# the exit status is then 1. (Each program also stops itself past its own limit: bench/BenchLimit.h.)
set -euo pipefail
dir=$1; shift || true
filter=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
bench_timeout=${BENCH_TIMEOUT:-600}
echo_timeout=${ECHO_TIMEOUT:-1800}
failed=()

run_bounded() {  # limit name command...
  local limit=$1 name=$2 rc=0
  shift 2
  timeout --kill-after=30 "$limit" "$@" || rc=$?
  case $rc in
    0) ;;
    124 | 137) echo "== $name: stopped after ${limit} s"; failed+=("$name (time limit)") ;;
    *) echo "== $name: exit status $rc"; failed+=("$name (status $rc)") ;;
  esac
}

for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  case "$name" in bench_echo_*) continue ;; esac
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then continue; fi
  echo "== $name"
  run_bounded "$bench_timeout" "$name" "$b"
done
if [ -z "$filter" ] || [[ "echo" == *"$filter"* ]] || [[ "$filter" == *echo* ]]; then
  echo "== echo (plain epoll, completion port, Boost.Asio and Tarnwell servers)"
  run_bounded "$echo_timeout" echo_compare "$here/echo_compare.sh" "$dir"
fi
run_bounded "${CELLS_TIMEOUT:-3600}" cells_compare "$here/cells_compare.sh" "$dir" "$filter"
if [ ${#failed[@]} -gt 0 ]; then
  echo "run_bench: did not finish cleanly: ${failed[*]}" >&2
  exit 1
fi
