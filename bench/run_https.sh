#!/usr/bin/env bash
# HTTPS through nginx: requests per second and p50/p99 latency of a permitted GET
# ("/api/v1/security/httpserver" with an administrator's bearer token), which nginx
# authorises with the daemon's subrequest and then forwards to the daemon, beside nginx
# answering a fixed body of the same size over HTTPS alone; the same machine, the same
# run, N keep-alive connections. nginx runs both times with the device's configuration
# (packaging/nginx: www-data workers, worker_processes auto, access log on). Optimised
# build without sanitizers, in build-release/. Needs root (the administrator is an OS
# account in a mount namespace of the run's own); re-runs itself with sudo otherwise.
#
#   bench/run_https.sh                  # 16 connections, 100000 requests
#   CONNS=64 REQUESTS=200000 bench/run_https.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
conns=${CONNS:-16}
requests=${REQUESTS:-100000}

if [ "${1:-}" != "--in-sandbox" ]; then
  [ "$(id -u)" -eq 0 ] || exec sudo -E "$0" "$@"
  scripts/setup
  bench_configure . "$build"
  cmake --build "$build" --target orvel-edge ov-connect-mgmt orvel_standin_systemctl standin-items orvel-account-sandbox \
    https_load >/dev/null
  export ORVEL_BENCH_BUILD=$build CONNS=$conns REQUESTS=$requests
  exec "$repo/$build/bin/orvel-account-sandbox" --group orvel-edge -- "$repo/bench/run_https.sh" --in-sandbox
fi

# ---- inside the sandbox ---------------------------------------------------------------
work=$(mktemp -d /tmp/orvel-bench-https-XXXXXX)
chmod 755 "$work"  # nginx's workers (www-data) reach the daemon's socket below it
root=$work/root
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true; fi
  for pidfile in "$root/run/nginx.pid" "$work/nginx/nginx.pid"; do
    [ -s "$pidfile" ] && kill -QUIT "$(cat "$pidfile")" 2>/dev/null || true
  done
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
device_port=$(free_port 18443)
alone_port=$(free_port $((device_port + 1)))

# The device: the daemon behind its nginx, and an administrator.
mkdir -p "$root/etc/orvel/orvel-edge/profile"
cp packaging/profile/default.yaml "$root/etc/orvel/orvel-edge/profile/default.yaml"
echo "Etc/UTC" >"$root/etc/timezone"
export ORVEL_ROOT=$root PATH="$repo/$build/bin/platform:$repo/$build/bin:$PATH"
orvel-sim-nginx
mkdir -p "$root/var/lib/orvel-edge/data/apiServer"
printf '{"ipv6Enable":false,"httpsPort":%d}' "$device_port" >"$root/var/lib/orvel-edge/data/apiServer/httpServerConfig.json"
useradd -m -G orvel-edge,sudo bench
printf 'bench:Bench-pass-%s\n' "$$" | chpasswd
"$repo/$build/bin/orvel-edge" --log-file "$work/daemon.log" daemon &
daemon_pid=$!
for _ in $(seq 1 600); do
  curl -sfk --max-time 2 "https://127.0.0.1:$device_port/api/_/ping" >/dev/null 2>&1 && break
  sleep 0.1
done
login=$(curl -sk "https://127.0.0.1:$device_port/api/v1/auth" -H 'Content-Type: application/json' \
  -d "{\"name\":\"bench\",\"password\":\"Bench-pass-$$\"}")
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")
[ -n "$token" ] || { echo "no login: $login" >&2; tail -20 "$work/daemon.log" >&2; exit 1; }
path=/api/v1/security/httpserver
body=$(curl -sk "https://127.0.0.1:$device_port$path" -H "Authorization: Bearer $token")
sleep 3  # the address monitor's first check and its reload

# nginx alone: the device's main configuration, a site answering the same body.
mkdir -p "$work/nginx/logs" "$work/nginx/lib"
sed -e "s#^pid .*#pid $work/nginx/nginx.pid;#" -e "s#$root/var/log/nginx/#$work/nginx/logs/#g" \
    -e "s#$root/var/lib/nginx/#$work/nginx/lib/#g" -e "s#include .*default.conf;#include $work/nginx/site.conf;#" \
    "$root/var/lib/orvel-edge/nginx/nginx.conf" >"$work/nginx/nginx.conf"
cat >"$work/nginx/site.conf" <<SITE
server {
    listen $alone_port ssl;
    ssl_certificate $root/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.crt;
    ssl_certificate_key $root/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key;
    ssl_session_cache shared:bench_tls:1m;
    location / {
        default_type "application/json; charset=utf-8";
        return 200 '$body';
    }
}
SITE
/usr/sbin/nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf"
for _ in $(seq 1 100); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.05; done

load=$repo/$build/bin/https_load
auth="Authorization: Bearer $token"
echo "machine: $(nproc) CPUs; $conns keep-alive connections, $requests requests each run (after a warm-up)"
"$load" --url "https://127.0.0.1:$alone_port$path" -H "$auth" -c "$conns" -n 5000 --label warmup >/dev/null || true
"$load" --url "https://127.0.0.1:$device_port$path" -H "$auth" -c "$conns" -n 5000 --label warmup >/dev/null || true
alone=$("$load" --url "https://127.0.0.1:$alone_port$path" -H "$auth" -c "$conns" -n "$requests" \
  --label "nginx alone" || true)
device=$("$load" --url "https://127.0.0.1:$device_port$path" -H "$auth" -c "$conns" -n "$requests" \
  --label "nginx+daemon" || true)
echo "$alone"
echo "$device"
rate() { sed -n 's/.*req\/s=\([0-9]*\).*/\1/p' <<<"$1"; }
awk -v a="$(rate "$alone")" -v d="$(rate "$device")" 'BEGIN { if (a > 0) printf "ratio nginx+daemon / nginx alone: %.2f\n", d / a }'
