#!/usr/bin/env bash
# Runs every benchmark binary of a build directory in turn: run_bench.sh BUILD_DIR [filter]
set -euo pipefail
dir=$1; shift || true
filter=${1:-}
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then continue; fi
  echo "== $name"
  "$b"
done
