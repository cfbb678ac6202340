#!/usr/bin/env bash
# Bursts of large request bodies on the daemon's socket: its resident memory when idle,
# at its peak (VmHWM) and 3 s after each burst. Each burst: CLIENTS clients at once each
# PUT a JSON body of BODY_MIB MiB to a route that reads it (the daemon holds as many of
# them at once as its body memory takes, and answers the rest 503). Two kept-alive
# connections stay open and idle meanwhile, as nginx keeps its own, so the server never
# finds itself without a connection. What the bodies took must go back to the system
# once they are answered: the script fails when the resident memory 3 s after the last
# burst is more than 16 MiB above what it was before the first. Optimised build without
# sanitizers, in build-release/.
#
#   bench/run_body_memory.sh
#   BURSTS=10 CLIENTS=32 BODY_MIB=8 bench/run_body_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bursts=${BURSTS:-5}
clients=${CLIENTS:-24}
body_mib=${BODY_MIB:-3}
limit_kib=$((16 * 1024))

scripts/setup
bench_configure . "$build"
cmake --build "$build" --target orvel-edge orvel_standin_systemctl >/dev/null

bench_workdir orvel-bench-bodies
root=$work/root
mkdir -p "$root/etc" "$work/tmp"
echo "Etc/UTC" >"$root/etc/timezone"
bench_start_daemon ORVEL_ROOT="$root" TMPDIR="$work/tmp" PATH="$repo/$build/bin/platform:$PATH"
socket=$root/run/orvel-edge/core.sock

kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$daemon_pid/status"; }

body=$work/body.json
{ printf '{"name":"'; head -c $((body_mib * 1024 * 1024)) /dev/zero | tr '\0' 'r'; printf '"}'; } >"$body"

# Two connections that asked once and stay idle.
python3 -c '
import socket, sys, time
held = []
for _ in range(2):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    s.sendall(b"GET /api/_/ping HTTP/1.1\r\nHost: _\r\n\r\n")
    s.recv(4096)
    held.append(s)
time.sleep(3600)
' "$socket" &
idle_pid=$!
trap 'kill "$idle_pid" 2>/dev/null || true; bench_stop_daemon; rm -rf "$work"' EXIT

burst() {
  local i
  for i in $(seq 1 "$clients"); do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 60 --unix-socket "$socket" -X PUT \
      -H 'Content-Type: application/json' --data-binary "@$body" http://_/api/v1/roles/99999 &
  done
  wait
}

sleep 1
idle=$(kb VmRSS)
echo "machine: $(nproc) CPUs; $bursts bursts of $clients bodies of $body_mib MiB; rss idle $idle kB"
for round in $(seq 1 "$bursts"); do
  statuses=$(burst | sort | uniq -c | awk '{ printf "%s%s:%s", (NR > 1 ? " " : ""), $2, $1 }')
  sleep 3
  printf 'burst %d  statuses %s  rss after %d kB  peak %d kB\n' "$round" "$statuses" "$(kb VmRSS)" "$(kb VmHWM)"
done
after=$(kb VmRSS)
rise=$((after - idle))
printf 'rss idle %d kB, after the bursts %d kB: rise %d kB (limit %d kB)\n' "$idle" "$after" "$rise" "$limit_kib"
[ "$rise" -lt "$limit_kib" ]
