#!/usr/bin/env bash
# The TLS, UDP, ARQ and HTTP comparison tables after the TCP echo table:
#   cells_compare.sh BUILD_DIR [filter]
# A driver runs when there is no filter, when the filter is part of its name (tls, udp, arq,
# http) or its name part of the filter. Each bounds itself (DRIVER_TIMEOUT, bench/compare_lib.sh);
# one that fails or is stopped is reported and the others still run, and the exit status is then 1.
set -uo pipefail
dir=$1
filter=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
failed=()
for cell in tls udp arq http; do
  if [ -n "$filter" ] && [[ "$cell" != *"$filter"* ]] && [[ "$filter" != *"$cell"* ]]; then continue; fi
  case $cell in
    tls) echo "== tls (Boost.Asio ssl::stream and Tarnwell SSL echo servers)" ;;
    udp) echo "== udp (plain epoll and Tarnwell UDP echo servers, 1000 peers)" ;;
    arq) echo "== arq (one-way 1 KiB messages: plain UDP and Tarnwell ARQ, without and with loss)" ;;
    http) echo "== http (wrk against nginx and the Tarnwell HTTP server)" ;;
  esac
  rc=0
  "$here/${cell}_compare.sh" "$dir" || rc=$?
  case $rc in
    0) ;;
    124 | 137) echo "== $cell: stopped at its time limit"; failed+=("$cell (time limit)") ;;
    *) echo "== $cell: exit status $rc"; failed+=("$cell (status $rc)") ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "cells_compare: did not finish cleanly: ${failed[*]}" >&2
  exit 1
fi
