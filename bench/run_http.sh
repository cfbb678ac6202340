#!/usr/bin/env bash
# HTTP on the daemon's Unix socket beside nginx answering a fixed body on a Unix socket
# (worker_processes auto), in one run on the same machine: requests per second and
# p50/p99 latency of the ping route ("/api/_/ping") with keep-alive connections and with
# a new connection per request (HTTP/1.0, as nginx calls its upstream), each at 16 and
# 64 clients, with the daemon's rate as a share of nginx's; and the daemon's resident
# memory after boot, right after the load, and once its spare workers have ended.
# Optimised build without sanitizers, in build-release/.
#
#   bench/run_http.sh                          # 200000 keep-alive / 50000 close requests
#   KEEPALIVE_REQUESTS=500000 CLOSE_REQUESTS=100000 CONNS="16 64" bench/run_http.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
conns_list=${CONNS:-16 64}
keepalive_requests=${KEEPALIVE_REQUESTS:-200000}
close_requests=${CLOSE_REQUESTS:-50000}

scripts/setup
bench_configure . "$build"
cmake --build "$build" --target orvel-edge http_unix_load >/dev/null

bench_workdir orvel-bench
nginx_pid=""
cleanup() {
  bench_stop_daemon
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon on a fresh simulated device.
root=$work/root
mkdir -p "$root/etc"
echo "Etc/UTC" >"$root/etc/timezone"
bench_start_daemon ORVEL_ROOT="$root" PATH="$repo/$build/bin/platform:$PATH"
sleep 1
rss() { awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status"; }
rss_boot=$(rss)
libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$daemon_pid/maps" | sort -u | wc -l)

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
daemon_sock=$root/run/orvel-edge/core.sock
nginx_sock=$work/nginx/nginx.sock
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }

echo "machine: $(nproc) CPUs; nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') with worker_processes auto"
"$load" --socket "$daemon_sock" --path /api/_/ping -c 16 -n 5000 --label warmup >/dev/null
"$load" --socket "$nginx_sock" --path /api/_/ping -c 16 -n 5000 --label warmup >/dev/null
summary=""
for mode in keepalive close; do
  flag=""
  requests=$keepalive_requests
  if [ "$mode" = close ]; then flag=--close; requests=$close_requests; fi
  for conns in $conns_list; do
    ours=$("$load" --socket "$daemon_sock" --path /api/_/ping -c "$conns" -n "$requests" $flag --label orvel-edge || true)
    theirs=$("$load" --socket "$nginx_sock" --path /api/_/ping -c "$conns" -n "$requests" $flag --label nginx || true)
    echo "$ours"
    echo "$theirs"
    ratio=$(awk -v a="$(echo "$ours" | field rps)" -v b="$(echo "$theirs" | field rps)" 'BEGIN {printf "%.2f", a / b}')
    summary+=$(printf '%-9s %3s clients: orvel-edge %7.0f req/s (p50 %sus, p99 %sus), nginx %7.0f req/s (p50 %sus, p99 %sus): %sx' \
      "$mode" "$conns" "$(echo "$ours" | field rps)" "$(echo "$ours" | field p50)" "$(echo "$ours" | field p99)" \
      "$(echo "$theirs" | field rps)" "$(echo "$theirs" | field p50)" "$(echo "$theirs" | field p99)" "$ratio")$'\n'
  done
done
rss_load=$(rss)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")
# Spare workers end 5 seconds after the load; what they held goes back with them.
sleep 7
rss_settled=$(rss)
echo
echo "summary (orvel-edge as a share of nginx):"
printf '%s' "$summary"
echo "orvel-edge resident memory: after boot ${rss_boot} kB ($libs shared objects mapped); right after the load ${rss_load} kB;" \
  "7 s later ${rss_settled} kB (peak ${hwm} kB)"
