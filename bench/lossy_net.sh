# shellcheck shell=bash
# Sourced by the benchmark drivers: a private network namespace in which nftables drops a share of
# the UDP datagrams sent to one port, for measuring a transport under loss on loopback.
#
#   lossy_net_up LIMIT     makes the namespace (its loopback up, an nftables table with an input
#                          chain) held by a process that ends by itself after LIMIT seconds, so the
#                          namespace goes away even when the driver is killed; on failure returns 1
#                          with the reason in lossy_net_why. The driver's loopback is not touched.
#   lossy_net_exec CMD...  runs CMD inside the namespace. "${lossy_net_cmd[@]}" CMD... does the
#                          same where a command is needed (exec, timeout): nsenter enters the
#                          namespace and becomes CMD, so the PID stays that of the process started.
#   lossy_net_drop PORT PERCENT   from now on drops PERCENT % of the UDP datagrams to PORT
#                          (nftables: numgen random mod 100 < PERCENT drop); replaces earlier rules.
#   lossy_net_down         ends the holder (and with it the namespace, once the processes run in it
#                          have ended).
# Needs root (or the capability to make namespaces), nsenter and unshare (util-linux), ip
# (iproute2) and nft (Debian's nftables).

lossy_net_holder=""
lossy_net_why=""
lossy_net_cmd=()

lossy_net_up() {
  local limit=$1 tool
  for tool in unshare nsenter ip nft; do
    command -v "$tool" >/dev/null 2>&1 || { lossy_net_why="$tool is not installed"; return 1; }
  done
  unshare -n sleep "$limit" 2>/dev/null &
  lossy_net_holder=$!
  lossy_net_cmd=(nsenter -t "$lossy_net_holder" -n)
  # unshare makes the namespace, then becomes sleep: wait until the holder is no longer in ours.
  for _ in $(seq 100); do
    kill -0 "$lossy_net_holder" 2>/dev/null || break
    [ "$(readlink "/proc/$lossy_net_holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  if ! kill -0 "$lossy_net_holder" 2>/dev/null ||
    [ "$(readlink "/proc/$lossy_net_holder/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ]; then
    lossy_net_why="no network namespace can be made here (unshare -n needs root or CAP_SYS_ADMIN)"
    lossy_net_down
    return 1
  fi
  local err chain='{ type filter hook input priority 0; policy accept; }'
  if ! err=$({ lossy_net_exec ip link set lo up && lossy_net_exec nft add table inet tw_bench_loss &&
    lossy_net_exec nft add chain inet tw_bench_loss input "$chain"; } 2>&1); then
    lossy_net_why="the namespace's loopback or nftables could not be set up: $(echo "$err" | tr '\n' ' ')"
    lossy_net_down
    return 1
  fi
  return 0
}

lossy_net_exec() { "${lossy_net_cmd[@]}" "$@"; }

lossy_net_drop() {
  lossy_net_exec nft flush chain inet tw_bench_loss input &&
    lossy_net_exec nft add rule inet tw_bench_loss input udp dport "$1" numgen random mod 100 "<" "$2" drop
}

lossy_net_down() {
  [ -n "$lossy_net_holder" ] || return 0
  kill "$lossy_net_holder" 2>/dev/null || true
  wait "$lossy_net_holder" 2>/dev/null || true
  lossy_net_holder=""
  lossy_net_cmd=()
}
