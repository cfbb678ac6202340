#!/usr/bin/env bash
# HTTPS through nginx: requests per second and p50/p99 latency of a permitted GET
# ("/api/v1/security/httpserver" with an administrator's bearer token), which nginx
# authorises with the daemon's subrequest and then forwards to the daemon, beside nginx
# answering a fixed body of the same size over HTTPS alone; the same machine, the same
# run, N keep-alive connections. nginx runs both times with the device's configuration
# (packaging/nginx: two www-data workers, access log on). Optimised
# build without sanitizers, in build-release/. Needs root (the administrator is an OS
# account in a mount namespace of the run's own); re-runs itself with sudo otherwise.
#
# The ceiling: nginx with the device's own site whose upstream answers at once (a second
# nginx on a Unix socket answering the subrequest with the user's headers and the
# forwarded GET with the same body), so that what nginx's subrequest and proxying cost by
# themselves shows beside what the daemon adds. The three run in turn, RUNS times, each
# with the CPU time its server processes spent per request.
#
# With BASELINE=<git revision> each round runs that revision too (its own daemon, nginx
# configuration and benchmark, built from `git archive` in a scratch directory), right
# after this one's, so that a machine that slows down or speeds up for minutes at a time
# weighs on both alike; then the medians of both "nginx+daemon" rates and their ratio,
# both figures from one machine in one run.
#
#   bench/run_https.sh                  # 16 connections, 100000 requests, 3 rounds
#   CONNS=64 REQUESTS=200000 RUNS=1 bench/run_https.sh
#   BASELINE=main bench/run_https.sh
#   # a profile of the daemon on this path: the figures then count for nothing
#   DAEMON_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=/tmp/https.%p" REQUESTS=5000 RUNS=1 bench/run_https.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
conns=${CONNS:-16}
requests=${REQUESTS:-100000}
runs=${RUNS:-3}

if [ "${1:-}" != "--in-sandbox" ]; then
  [ "$(id -u)" -eq 0 ] || exec sudo -E "$0" "$@"
  scripts/setup
  bench_configure . "$build"
  cmake --build "$build" --target orvel-edge ov-connect-mgmt orvel_standin_systemctl standin-items orvel-account-sandbox \
    https_load >/dev/null
  export ORVEL_BENCH_BUILD=$build CONNS=$conns REQUESTS=$requests RUNS=$runs DAEMON_WRAPPER=${DAEMON_WRAPPER:-}
  sandbox=("$repo/$build/bin/orvel-account-sandbox" --group orvel-edge -- "$repo/bench/run_https.sh" --in-sandbox)
  [ -n "${BASELINE:-}" ] || exec "${sandbox[@]}"
  out=$(mktemp -d /tmp/orvel-bench-https-runs-XXXXXX)
  trap 'rm -rf "$out"' EXIT
  mkdir -p "$out/src"
  git archive "$BASELINE" | tar -x -C "$out/src"
  for round in $(seq 1 "$runs"); do
    echo "== round $round of $runs, this checkout:"
    RUNS=1 "${sandbox[@]}" | tee -a "$out/this"
    echo "== round $round of $runs, baseline $BASELINE:"
    (cd "$out/src" && env -u BASELINE RUNS=1 ORVEL_BENCH_BUILD=build-release bench/run_https.sh) | tee -a "$out/baseline"
  done
  # The median of a run's "nginx+daemon" rates.
  device_rate() {
    sed -n 's/^nginx+daemon.*req\/s=\([0-9]*\).*/\1/p' "$1" | sort -n |
      awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  this=$(device_rate "$out/this") base=$(device_rate "$out/baseline")
  echo "nginx+daemon requests/s, median of $runs rounds: this $this, baseline $BASELINE $base," \
    "ratio $(awk -v a="$this" -v b="$base" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
  exit 0
fi

# ---- inside the sandbox ---------------------------------------------------------------
work=$(mktemp -d /tmp/orvel-bench-https-XXXXXX)
chmod 755 "$work"  # nginx's workers (www-data) reach the daemon's socket below it
root=$work/root
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true; fi
  for pidfile in "$root/run/nginx.pid" "$work/nginx/nginx.pid" "$work/ceiling/nginx.pid" "$work/stub/nginx.pid"; do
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
ceiling_port=$(free_port $((alone_port + 1)))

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
# shellcheck disable=SC2086 # the wrapper is a command line
${DAEMON_WRAPPER:-} "$repo/$build/bin/orvel-edge" --log-file "$work/daemon.log" daemon &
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

# nginx alone: the device's main configuration, a site answering the same body on its
# own port (no listener in front of it).
mkdir -p "$work/nginx/logs" "$work/nginx/lib"
sed -e "s#^pid .*#pid $work/nginx/nginx.pid;#" -e "s#$root/var/log/nginx/#$work/nginx/logs/#g" \
    -e "s#$root/var/lib/nginx/#$work/nginx/lib/#g" -e "s#include .*default.conf;#include $work/nginx/site.conf;#" \
    -e "s#include .*default-stream.conf;##" \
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

# The ceiling: the device's rendered site on its own port, its upstream a stub nginx
# that answers the subrequest (200 with the user's headers) and the GET (the body) at once.
site=$root/var/lib/orvel-edge/nginx/default.conf
grep -q 'server unix:.*core.sock;' "$site" || { echo "no upstream socket in $site" >&2; exit 1; }
mkdir -p "$work/stub/logs" "$work/ceiling/logs" "$work/ceiling/lib"
cat >"$work/stub/nginx.conf" <<CONF
user www-data;
worker_processes auto;
pid $work/stub/nginx.pid;
error_log $work/stub/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path $work/stub/body;
  proxy_temp_path $work/stub/proxy;
  fastcgi_temp_path $work/stub/fastcgi;
  uwsgi_temp_path $work/stub/uwsgi;
  scgi_temp_path $work/stub/scgi;
  server {
    listen unix:$work/stub/stub.sock;
    location = /api/v1/auth {
      add_header X-Auth-Uid 1000;
      add_header X-Auth-Username bench;
      default_type "application/json; charset=utf-8";
      return 200 '{"data":"ok"}';
    }
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '$body';
    }
  }
}
CONF
/usr/sbin/nginx -p "$work/stub/" -c "$work/stub/nginx.conf"
for _ in $(seq 1 100); do [ -S "$work/stub/stub.sock" ] && break; sleep 0.05; done
chmod 666 "$work/stub/stub.sock"
# Its listener in front of it, as the device's, on the ceiling's port and socket.
sed -e "s#server unix:[^;]*core.sock;#server unix:$work/stub/stub.sock;#" \
    -e "s#listen unix:[^ ;]*#listen unix:$work/ceiling/https.sock#" \
    "$site" >"$work/ceiling/site.conf"
sed -e "s#listen $device_port #listen $ceiling_port #" -e "s#listen \[::\]:$device_port #listen [::]:$ceiling_port #" \
    -e "s#proxy_pass unix:[^;]*;#proxy_pass unix:$work/ceiling/https.sock;#" \
    "$root/var/lib/orvel-edge/nginx/default-stream.conf" >"$work/ceiling/stream.conf"
sed -e "s#^pid .*#pid $work/ceiling/nginx.pid;#" -e "s#$root/var/log/nginx/#$work/ceiling/logs/#g" \
    -e "s#$root/var/lib/nginx/#$work/ceiling/lib/#g" -e "s#include .*default.conf;#include $work/ceiling/site.conf;#" \
    -e "s#include .*default-stream.conf;#include $work/ceiling/stream.conf;#" \
    "$root/var/lib/orvel-edge/nginx/nginx.conf" >"$work/ceiling/nginx.conf"
/usr/sbin/nginx -p "$work/ceiling/" -c "$work/ceiling/nginx.conf"
for _ in $(seq 1 100); do [ -s "$work/ceiling/nginx.pid" ] && break; sleep 0.05; done

load=$repo/$build/bin/https_load
auth="Authorization: Bearer $token"
echo "machine: $(nproc) CPUs; $conns keep-alive connections, $requests requests each run (after a warm-up), $runs rounds"
for port in "$alone_port" "$ceiling_port" "$device_port"; do
  "$load" --url "https://127.0.0.1:$port$path" -H "$auth" -c "$conns" -n 5000 --label warmup >/dev/null || true
done
rate() { sed -n 's/.*req\/s=\([0-9]*\).*/\1/p' <<<"$1"; }
# CPU time (user + system, in clock ticks) of the processes named, and the workers of
# an nginx master.
ticks() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$total"
}
nginx_of() { local m; m=$(cat "$1"); echo "$m" $(pgrep -P "$m"); }
per_request() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN { printf "%.0f", t * 1e6 / hz / n }'; }
alone_nginx=$(nginx_of "$work/nginx/nginx.pid")
device_nginx=$(nginx_of "$root/run/nginx.pid")
ceiling_nginx=$(nginx_of "$work/ceiling/nginx.pid")
stub_nginx=$(nginx_of "$work/stub/nginx.pid")
ratios=""
for round in $(seq 1 "$runs"); do
  # shellcheck disable=SC2086 # lists of process ids
  {
    alone0=$(ticks $alone_nginx)
    alone=$("$load" --url "https://127.0.0.1:$alone_port$path" -H "$auth" -c "$conns" -n "$requests" \
      --label "nginx alone" || true)
    alone_cpu="CPU per request: nginx $(per_request $(($(ticks $alone_nginx) - alone0)))us"
    front0=$(ticks $ceiling_nginx) stub0=$(ticks $stub_nginx)
    ceiling=$("$load" --url "https://127.0.0.1:$ceiling_port$path" -H "$auth" -c "$conns" -n "$requests" \
      --label "nginx+stub" || true)
    ceiling_cpu="CPU per request: front nginx $(per_request $(($(ticks $ceiling_nginx) - front0)))us"
    ceiling_cpu+=", stub $(per_request $(($(ticks $stub_nginx) - stub0)))us"
    nginx0=$(ticks $device_nginx) daemon0=$(ticks "$daemon_pid")
    device=$("$load" --url "https://127.0.0.1:$device_port$path" -H "$auth" -c "$conns" -n "$requests" \
      --label "nginx+daemon" || true)
    device_cpu="CPU per request: nginx $(per_request $(($(ticks $device_nginx) - nginx0)))us"
    device_cpu+=", daemon $(per_request $(($(ticks "$daemon_pid") - daemon0)))us"
  }
  echo "round $round:"
  echo "$alone   $alone_cpu"
  echo "$ceiling   $ceiling_cpu"
  echo "$device   $device_cpu"
  line=$(awk -v a="$(rate "$alone")" -v c="$(rate "$ceiling")" -v d="$(rate "$device")" 'BEGIN {
    if (a > 0 && c > 0) printf "%.2f %.2f %.2f", d / a, c / a, d / c }')
  ratios+="$line"$'\n'
  read -r da ca dc <<<"$line"
  echo "ratio nginx+daemon / nginx alone: $da; ceiling nginx+stub / nginx alone: $ca; nginx+daemon / ceiling: $dc"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "median of $runs rounds: nginx+daemon / nginx alone $(cut -d' ' -f1 <<<"${ratios%$'\n'}" | median)," \
  "ceiling / nginx alone $(cut -d' ' -f2 <<<"${ratios%$'\n'}" | median)," \
  "nginx+daemon / ceiling $(cut -d' ' -f3 <<<"${ratios%$'\n'}" | median)"
