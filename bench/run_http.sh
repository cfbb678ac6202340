#!/usr/bin/env bash
# HTTP on the daemon's Unix socket: requests per second and p50/p99 latency of the
# trivial ping route ("/api/_/ping") under N keep-alive connections, beside nginx
# answering a fixed body on a Unix socket on the same machine; and the daemon's
# resident memory after boot. Optimised build without sanitizers, in build-release/.
#
#   bench/run_http.sh                  # 16 connections, 200000 requests
#   CONNS=64 REQUESTS=500000 bench/run_http.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${ORVEL_BENCH_BUILD:-build-release}
conns=${CONNS:-16}
requests=${REQUESTS:-200000}

scripts/setup
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_SANITIZE=OFF -DORVEL_TESTS=OFF \
  -DORVEL_BENCH=ON >/dev/null
cmake --build "$build" --target orvel-edge http_unix_load >/dev/null

work=$(mktemp -d /tmp/orvel-bench-XXXXXX)
daemon_pid=""
nginx_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon on a fresh simulated device.
root=$work/root
mkdir -p "$root/etc"
echo "Etc/UTC" >"$root/etc/timezone"
ORVEL_ROOT=$root PATH="$repo/$build/bin/platform:$PATH" \
  "$repo/$build/bin/orvel-edge" --log-file "$work/daemon.log" daemon &
daemon_pid=$!
for _ in $(seq 1 300); do
  grep -q "TQX is Ready" "$work/daemon.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "TQX is Ready" "$work/daemon.log" || { echo "daemon did not boot" >&2; exit 1; }
rss_boot=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$daemon_pid/status")

# nginx answering a fixed body of the same size on a Unix socket.
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen unix:$work/nginx/nginx.sock;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"data":"pong"}';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" &
nginx_pid=$!
for _ in $(seq 1 100); do [ -S "$work/nginx/nginx.sock" ] && break; sleep 0.05; done

load=$repo/$build/bin/http_unix_load
echo "machine: $(nproc) CPUs; $conns connections, $requests requests each run (after a warm-up)"
"$load" --socket "$root/run/orvel-edge/core.sock" --path /api/_/ping -c "$conns" -n 2000 --label warmup >/dev/null
"$load" --socket "$work/nginx/nginx.sock" --path /api/_/ping -c "$conns" -n 2000 --label warmup >/dev/null
"$load" --socket "$root/run/orvel-edge/core.sock" --path /api/_/ping -c "$conns" -n "$requests" --label orvel-edge || true
"$load" --socket "$work/nginx/nginx.sock" --path /api/_/ping -c "$conns" -n "$requests" --label nginx || true
rss_after=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$daemon_pid/status")
hwm=$(awk '/^VmHWM/ {print $2, $3}' "/proc/$daemon_pid/status")
echo "orvel-edge resident memory: after boot $rss_boot; after the load $rss_after (peak $hwm)"
