#!/usr/bin/env bash
# The authorisation subrequest on the daemon's own socket: requests per second and
# p50/p99 latency of the gate's route ("/api/v1/auth" with a bearer token, asked as nginx
# asks it for a permitted GET of "/api/v1/security/httpserver") at 1 and N keep-alive
# connections, beside the ping route and that settings GET itself, in one run. Shows what
# the gate adds to a forwarded request without nginx or TLS in the way. Optimised build
# without sanitizers, in build-release/. Needs root (the administrator is an OS account
# in a mount namespace of the run's own); re-runs itself with sudo otherwise.
#
#   bench/run_gate.sh                   # 16 connections, 200000 requests
#   CONNS=64 REQUESTS=500000 bench/run_gate.sh
#   # a profile of the daemon (no perf here): the figures then count for nothing
#   DAEMON_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=/tmp/gate.%p" REQUESTS=20000 bench/run_gate.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${ORVEL_BENCH_BUILD:-build-release}
conns=${CONNS:-16}
requests=${REQUESTS:-200000}

if [ "${1:-}" != "--in-sandbox" ]; then
  [ "$(id -u)" -eq 0 ] || exec sudo -E "$0" "$@"
  scripts/setup
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_SANITIZE=OFF -DORVEL_TESTS=OFF \
    -DORVEL_BENCH=ON >/dev/null
  cmake --build "$build" --target orvel-edge ov-connect-mgmt standin-items orvel-account-sandbox http_unix_load >/dev/null
  export ORVEL_BENCH_BUILD=$build CONNS=$conns REQUESTS=$requests DAEMON_WRAPPER=${DAEMON_WRAPPER:-}
  exec "$repo/$build/bin/orvel-account-sandbox" --group orvel-edge -- "$repo/bench/run_gate.sh" --in-sandbox
fi

# ---- inside the sandbox ---------------------------------------------------------------
work=$(mktemp -d /tmp/orvel-bench-gate-XXXXXX)
root=$work/root
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$root/etc/orvel/orvel-edge/profile"
cp packaging/profile/default.yaml "$root/etc/orvel/orvel-edge/profile/default.yaml"
echo "Etc/UTC" >"$root/etc/timezone"
export ORVEL_ROOT=$root PATH="$repo/$build/bin/platform:$repo/$build/bin:$PATH"
useradd -m -G orvel-edge,sudo bench
printf 'bench:Bench-pass-%s\n' "$$" | chpasswd
# shellcheck disable=SC2086 # the wrapper is a command line
${DAEMON_WRAPPER:-} "$repo/$build/bin/orvel-edge" --log-file "$work/daemon.log" daemon &
daemon_pid=$!
sock=$root/run/orvel-edge/core.sock
for _ in $(seq 1 1200); do
  grep -q "TQX is Ready" "$work/daemon.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "TQX is Ready" "$work/daemon.log" || { echo "daemon did not boot" >&2; exit 1; }
login=$(curl -s --unix-socket "$sock" http://_/api/v1/auth -H 'Content-Type: application/json' \
  -d "{\"name\":\"bench\",\"password\":\"Bench-pass-$$\"}")
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")
[ -n "$token" ] || { echo "no login: $login" >&2; tail -20 "$work/daemon.log" >&2; exit 1; }
path=/api/v1/security/httpserver
# What nginx sends with the subrequest of a permitted GET of $path.
gate=(-H "Authorization: Bearer $token" -H "X-Original-URI: $path" -H "X-Real-Method: GET" -H "X-Scheme: https"
  -H "X-Real-IP: 127.0.0.1" -H "X-Host: 127.0.0.1")
# What nginx sends with the forwarded GET itself.
forwarded=(-H "X-Auth-Uid: 1000" -H "X-Auth-Username: bench" -H "X-Real-IP: 127.0.0.1" -H "X-Scheme: https")
code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" "http://_/api/v1/auth" "${gate[@]}")
[ "$code" = 200 ] || { echo "the gate refused the benchmark's request: $code" >&2; exit 1; }

load=$repo/$build/bin/http_unix_load
echo "machine: $(nproc) CPUs; keep-alive connections, $requests requests each run (after a warm-up)"
"$load" --socket "$sock" --path /api/v1/auth "${gate[@]}" -c "$conns" -n 5000 --label warmup >/dev/null
# The daemon's CPU time per request meanwhile, user and system, in microseconds.
cpu() { awk '{ print $14, $15 }' "/proc/$daemon_pid/stat"; }
run() {
  local n=$1 before after
  shift
  before=$(cpu)
  out=$("$load" --socket "$sock" "$@" || true)
  after=$(cpu)
  echo "$out $(awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" -v n="$n" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "cpu/req: user=%.1fus sys=%.1fus", (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) * 1e6 / hz / n }')"
}
for c in 1 "$conns"; do
  n=$requests
  [ "$c" = 1 ] && n=$((requests / 4))
  run "$n" --path /api/_/ping -c "$c" -n "$n" --label ping
  run "$n" --path "$path" "${forwarded[@]}" -c "$c" -n "$n" --label settings
  run "$n" --path /api/v1/auth "${gate[@]}" -c "$c" -n "$n" --label gate
done
