#!/usr/bin/env bash
# The cloud agent beside the daemon on an idle simulated device, in one run: resident
# memory (VmRSS), each process's own anonymous memory (RssAnon: heap, stacks, private
# mappings; no shared libraries or file pages), threads, and processor time over a window
# (5 minutes by default) with the default intervals, measured once the agent's birth has
# reached the primary host; the agent's figures as a share of the daemon's. The cloud side
# is scripts/run-cloud's: mosquitto with TLS and client certificates, the cloud stand-in,
# and the device's bus with its services; the primary host is a retained "online" state.
# Optimised build without sanitizers, in build-release/.
#
#   bench/run_agent.sh                 # a 300 s window
#   WINDOW=60 bench/run_agent.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
. scripts/run-cloud
window=${WINDOW:-300}

scripts/setup
bench_configure . "$build"
cmake --build "$build" --target orvel-edge orvel-vrk-agent ov-connect-mgmt tunvex orvel_standin_systemctl \
  standin-items orvel_standin_apt "${cloud_bus_services[@]}" >/dev/null
bin=$repo/$build/bin

bench_workdir orvel-bench-agent
birth_pid=""
cleanup() {
  [ -z "$birth_pid" ] || kill "$birth_pid" 2>/dev/null || true
  cloud_down
  bench_stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh simulated device (platform/sim: its files, the machine's processor and memory
# statistics), the stand-ins first on PATH.
root=$work/root
mkdir -p "$root/etc" "$root/proc"
echo "Etc/UTC" >"$root/etc/timezone"
cp -r "$bin/platform/root/." "$root/"
for f in stat meminfo cpuinfo; do ln -s "/proc/$f" "$root/proc/$f"; done
cloud_device_programs "$root" "$bin"
# The agent has run since this boot: no first-start wait before it comes on line.
mkdir -p "$root/run/orvel-vrk-agent"
touch "$root/run/orvel-vrk-agent/booted"
export ORVEL_ROOT=$root PATH="$bin/platform:$bin:$PATH"
bench_start_daemon ORVEL_ROOT="$root"

cloud_services "$work/cloud" "$bin" || exit 1
pki=$work/cloud/pki
mqtt=(-h 127.0.0.1 -p "$cloud_mqtt_port" --cafile "$pki/ca.crt" --cert "$pki/host.crt" --key "$pki/host.key")
mosquitto_pub "${mqtt[@]}" -q 1 -r -t "spBv1.0/STATE/$cloud_host_id" \
  -m "{\"online\":true,\"timestamp\":$(date +%s%3N)}"
mosquitto_sub "${mqtt[@]}" -t "spBv1.0/$cloud_group/NBIRTH/+" -C 1 -W 600 >"$work/birth" &
birth_pid=$!
cloud_device_bus "$root/run/dbus" "$bin" || exit 1
cloud_agent "$root" "$bin" "$work/cloud/vrk-cloud/account" || exit 1
wait "$birth_pid" || { echo "no birth reached the primary host" >&2; exit 1; }
birth_pid=""
# The collectors' first passes after the birth.
sleep 10

# /proc figures of one process: "rss anon threads cpu children_cpu" (KiB, KiB, count,
# clock ticks, clock ticks of its waited-for children).
figures() {
  local pid=$1 stat
  stat=$(sed 's/.*) //' "/proc/$pid/stat")
  awk -v stat="$stat" '
    /^VmRSS:/ {rss = $2} /^RssAnon:/ {anon = $2} /^Threads:/ {threads = $2}
    END {split(stat, f, " "); print rss, anon, threads, f[12] + f[13], f[14] + f[15]}' "/proc/$pid/status"
}
read -r _ _ _ agent_cpu0 agent_child0 < <(figures "$cloud_agent_pid")
read -r _ _ _ daemon_cpu0 daemon_child0 < <(figures "$daemon_pid")
echo "idle for ${window} s ..." >&2
sleep "$window"
read -r agent_rss agent_anon agent_threads agent_cpu1 agent_child1 < <(figures "$cloud_agent_pid")
read -r daemon_rss daemon_anon daemon_threads daemon_cpu1 daemon_child1 < <(figures "$daemon_pid")
hz=$(getconf CLK_TCK)

row() {  # label agent daemon
  awk -v l="$1" -v a="$2" -v d="$3" 'BEGIN {
    printf "%-36s %10s %10s %10s\n", l, a, d, (d > 0 ? sprintf("%.2f", a / d) : "-") }'
}
ms() { echo $((($1) * 1000 / hz)); }
echo "machine: $(nproc) CPUs; agent ${cloud_node} on line, idle ${window} s after its birth"
printf '%-36s %10s %10s %10s\n' "" agent daemon agent/daemon
row "resident memory VmRSS (KiB)" "$agent_rss" "$daemon_rss"
row "own anonymous memory RssAnon (KiB)" "$agent_anon" "$daemon_anon"
row "threads" "$agent_threads" "$daemon_threads"
row "CPU time in the window (ms)" "$(ms "$agent_cpu1 - $agent_cpu0")" "$(ms "$daemon_cpu1 - $daemon_cpu0")"
row "  its children's, reaped (ms)" "$(ms "$agent_child1 - $agent_child0")" "$(ms "$daemon_child1 - $daemon_child0")"
