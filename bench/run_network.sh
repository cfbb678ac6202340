#!/usr/bin/env bash
# The network lists the cloud agent polls: GET ".../device/network/ethernets" and
# ".../device/network/route" on the daemon's socket (one connection, requests one after
# another; p50 and p99), beside the same ov-connect-mgmt commands run in sequence by
# this script (what a request costs at the least). The daemon should add at most 10 %
# or 5 ms, whichever is larger. Optimised build without sanitizers, in build-release/.
#
#   bench/run_network.sh               # 200 requests and 200 command sequences each
#   RUNS=500 bench/run_network.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=${RUNS:-200}

scripts/setup
bench_configure . "$build"
cmake --build "$build" --target orvel-edge ov-connect-mgmt standin-items http_unix_load >/dev/null

bench_workdir orvel-bench

export ORVEL_ROOT=$work/root
export PATH="$repo/$build/bin/platform:$repo/$build/bin:$PATH"
mkdir -p "$ORVEL_ROOT/etc"
echo "Etc/UTC" >"$ORVEL_ROOT/etc/timezone"
bench_start_daemon

# p50 and p99 (microseconds) of the durations in file $1, one per line.
percentiles() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
    i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
    printf "p50=%dus p99=%dus", v[i50], v[i99] }'
}

# Runs the commands of one request ("cmd arg...;cmd arg...") $runs times, in sequence.
commands() {
  local label=$1 sequence=$2 out=$work/$1.times
  : >"$out"
  IFS=';' read -r -a cmds <<<"$sequence"
  for _ in $(seq 1 "$runs"); do
    local start=$EPOCHREALTIME
    for c in "${cmds[@]}"; do
      # shellcheck disable=SC2086
      ov-connect-mgmt $c >/dev/null
    done
    local end=$EPOCHREALTIME
    echo $(( (${end/./} - ${start/./}) )) >>"$out"
  done
  printf '%-22s runs=%-5s %s\n' "$label" "$runs" "$(percentiles "$out")"
}

load=$repo/$build/bin/http_unix_load
socket=$ORVEL_ROOT/run/orvel-edge/core.sock
echo "machine: $(nproc) CPUs; sequential requests and command sequences, after a warm-up"
"$load" --socket "$socket" --path /api/v1/device/network/ethernets -c 1 -n 20 --label warmup >/dev/null
"$load" --socket "$socket" --path /api/v1/device/network/ethernets -c 1 -n "$runs" --label GET-ethernets
commands "commands-ethernets" "ls --json;nwk_info LAN1 --json -a;nwk_info LAN2 --json -a"
"$load" --socket "$socket" --path /api/v1/device/network/route -c 1 -n "$runs" --label GET-route
commands "commands-route" "ls --json;nwk_info Cellular1 --json -a;nwk_info LAN1 --json -a;nwk_info WiFi1 --json -a"
