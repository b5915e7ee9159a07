#!/usr/bin/env bash
# Runs every benchmark binary of a build directory in turn: run_bench.sh BUILD_DIR [filter]
# The echo servers and their load generator run together through echo_compare.sh.
set -euo pipefail
dir=$1; shift || true
filter=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  case "$name" in bench_echo_*) continue ;; esac
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then continue; fi
  echo "== $name"
  "$b"
done
if [ -z "$filter" ] || [[ "echo" == *"$filter"* ]] || [[ "$filter" == *echo* ]]; then
  echo "== echo (plain epoll, completion port, Boost.Asio and Tarnwell servers)"
  "$here/echo_compare.sh" "$dir"
fi
