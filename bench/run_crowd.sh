#!/usr/bin/env bash
# The daemon behind its nginx under a crowd and an attacker, for this checkout and, in the
# same run, for a reference checkout (the code before a change) given as the argument:
#
#  (a) a flood of 128 wrong logins at once (the password "x", half of them for an account,
#      half for unknown names): the daemon's resident memory when idle (after one login)
#      and at its peak (VmHWM), with the time of a correct login made meanwhile; once
#      through nginx from one address (the correct login from another) and once straight
#      to the daemon's socket (past nginx's limit: the daemon's own bound);
#  (b) 60 viewers asking GET /api/v1/device/info through nginx at once, round after round
#      for 15 s: how many answers were 500 (and not 200), the platform tools run meanwhile,
#      and the time of another user's login made during it.
#
# Both trees get an optimised build without sanitizers in their build-release/; each
# runs on a simulated device of its own in one account sandbox (the OS account "bench"),
# one after the other. Needs root; re-runs itself with sudo otherwise.
#
#   bench/run_crowd.sh /work/wt/base        # this tree and the reference
#   bench/run_crowd.sh                      # this tree alone
#   CROWD_SECONDS=30 bench/run_crowd.sh ../base
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
reference=${1:-}
seconds=${CROWD_SECONDS:-15}
if [ -n "$reference" ] && [ "$reference" != none ]; then reference=$(cd "$reference" && pwd); fi

if [ "${2:-}" != "--in-sandbox" ]; then
  [ "$(id -u)" -eq 0 ] || exec sudo -E "$0" "$@"
  scripts/setup
  for tree in "$repo" ${reference:+"$reference"}; do
    bench_configure "$tree" "$tree/$build"
    cmake --build "$tree/$build" -j3 --target orvel-edge ov-connect-mgmt orvel_standin_systemctl standin-items \
      orvel-account-sandbox >/dev/null
  done
  export ORVEL_BENCH_BUILD=$build CROWD_SECONDS=$seconds
  exec "$repo/$build/bin/orvel-account-sandbox" --group orvel-edge -- "$repo/bench/run_crowd.sh" \
    "${reference:-none}" --in-sandbox
fi
[ "$reference" = none ] && reference=""

# ---- inside the sandbox ---------------------------------------------------------------
work=$(mktemp -d /tmp/orvel-bench-crowd-XXXXXX)
chmod 755 "$work"  # nginx's workers (www-data) reach the daemon's socket below it
daemon_pid=""
root=""
stop_device() {
  if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true; fi
  daemon_pid=""
  if [ -n "$root" ] && [ -s "$root/run/nginx.pid" ]; then kill -QUIT "$(cat "$root/run/nginx.pid")" 2>/dev/null || true; fi
}
trap 'stop_device; sleep 0.5; rm -rf "$work"' EXIT

free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
password="Bench-pass-$$"
useradd -m -G orvel-edge,sudo bench
printf 'bench:%s\n' "$password" | chpasswd
login_body="{\"name\":\"bench\",\"password\":\"$password\"}"
base_path=$PATH

kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# The seconds a correct login takes through nginx from `from`, and its status.
https_login() {
  curl -sk --interface "$2" -o /dev/null -w '%{http_code} %{time_total}' --max-time 300 \
    "https://127.0.0.1:$1/api/v1/auth" -H 'Content-Type: application/json' -d "$login_body"
}
socket_login() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 300 --unix-socket "$1" \
    http://_/api/v1/auth -H 'Content-Type: application/json' -d "$login_body"
}
# 128 wrong logins at once by one curl: $1 the base URL, then curl's own options. The
# statuses, counted, in "status:count" words.
flood() {
  local base=$1 i
  shift
  # An "-o" names the output of one URL.
  local urls=()
  for i in $(seq 1 64); do urls+=(-o /dev/null "$base"); done
  {
    curl -sk --no-progress-meter --parallel --parallel-immediate --parallel-max 128 -w '%{http_code}\n' --max-time 300 \
      -H 'Content-Type: application/json' "$@" -d '{"name":"bench","password":"x"}' "${urls[@]}" \
      --next -sk -w '%{http_code}\n' --max-time 300 -H 'Content-Type: application/json' \
      "$@" -d '{"name":"nobody","password":"x"}' "${urls[@]}"
  } | sort | uniq -c | awk '{ printf "%s%s:%s", (NR > 1 ? " " : ""), $2, $1 }'
}

# measure <label> <tree>: the whole run on a fresh device with the tree's build.
measure() {
  local label=$1 tree=$2
  root=$work/$label
  mkdir -p "$root/etc/orvel/orvel-edge/profile" "$root/var/lib/orvel-edge/data/apiServer"
  cp "$tree/packaging/profile/default.yaml" "$root/etc/orvel/orvel-edge/profile/default.yaml"
  echo "Etc/UTC" >"$root/etc/timezone"
  # The simulated device's own files and the machine's processor and memory statistics,
  # as scripts/device-root gives them (a reference tree may predate it).
  cp -rn "$tree/$build/bin/platform/root/." "$root/"
  mkdir -p "$root/proc"
  for f in stat meminfo cpuinfo; do ln -sfn "/proc/$f" "$root/proc/$f"; done
  export ORVEL_ROOT=$root PATH="$tree/$build/bin/platform:$tree/$build/bin:$base_path"
  orvel-sim-nginx
  local port
  port=$(free_port 18443)
  printf '{"ipv6Enable":false,"httpsPort":%d}' "$port" >"$root/var/lib/orvel-edge/data/apiServer/httpServerConfig.json"
  "$tree/$build/bin/orvel-edge" --log-file "$root/daemon.log" daemon &
  daemon_pid=$!
  for _ in $(seq 1 600); do
    curl -sfk --max-time 2 "https://127.0.0.1:$port/api/_/ping" >/dev/null 2>&1 && break
    sleep 0.1
  done
  local sock=$root/run/orvel-edge/core.sock
  local token
  token=$(curl -sk "https://127.0.0.1:$port/api/v1/auth" -H 'Content-Type: application/json' -d "$login_body" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || { echo "$label: no login" >&2; tail -20 "$root/daemon.log" >&2; exit 1; }
  sleep 3  # the address monitor's first check and its reload
  local idle
  idle=$(kb "$daemon_pid" VmRSS)

  # (a) through nginx, then straight to the socket.
  local statuses correct peak_nginx peak_socket socket_statuses socket_correct
  flood "https://127.0.0.1:$port/api/v1/auth" >"$work/flood" &
  sleep 1
  correct=$(https_login "$port" 127.0.0.2)
  wait $!
  statuses=$(cat "$work/flood")
  peak_nginx=$(kb "$daemon_pid" VmHWM)
  flood "http://_/api/v1/auth" --unix-socket "$sock" >"$work/flood" &
  sleep 1
  socket_correct=$(socket_login "$sock")
  wait $!
  socket_statuses=$(cat "$work/flood")
  peak_socket=$(kb "$daemon_pid" VmHWM)

  # (b) the viewers.
  local calls_before end ok=0 errors=0 other=0 logins="" status n
  calls_before=$(wc -l <"$root/platform/calls.log" 2>/dev/null || echo 0)
  end=$((SECONDS + seconds))
  local urls=()
  for _ in $(seq 1 60); do urls+=(-o /dev/null "https://127.0.0.1:$port/api/v1/device/info"); done
  (
    sleep 2
    https_login "$port" 127.0.0.2 >"$work/crowd_login"
  ) &
  local login_pid=$!
  while [ "$SECONDS" -lt "$end" ]; do
    while read -r n status; do
      case $status in
        200) ok=$((ok + n)) ;;
        500) errors=$((errors + n)) ;;
        *) other=$((other + n)) ;;
      esac
    done < <(curl -sk --no-progress-meter --parallel --parallel-immediate --parallel-max 60 -w '%{http_code}\n' \
      --max-time 120 -H "Authorization: Bearer $token" "${urls[@]}" | sort | uniq -c)
  done
  wait "$login_pid"
  logins=$(cat "$work/crowd_login")
  # What a failed answer said, once, so that a bench set-up fault shows as one.
  [ "$errors" -eq 0 ] || echo "$label: a 500 reads: $(curl -sk --max-time 120 -H "Authorization: Bearer $token" \
    "https://127.0.0.1:$port/api/v1/device/info" | head -c 400)"
  local tools=$(($(wc -l <"$root/platform/calls.log") - calls_before))

  echo "$label: idle RSS $(mb "$idle") MB"
  echo "$label: (a) 128 wrong logins through nginx: statuses $statuses; peak RSS $(mb "$peak_nginx") MB" \
    "(+$(mb $((peak_nginx - idle))) MB); a correct login from another address meanwhile: status/seconds $correct"
  echo "$label: (a) 128 wrong logins on the socket: statuses $socket_statuses; peak RSS $(mb "$peak_socket") MB" \
    "(+$(mb $((peak_socket - idle))) MB); a correct login meanwhile: status/seconds $socket_correct"
  echo "$label: (b) 60 viewers for ${seconds} s: $((ok + errors + other)) answers, $ok 200, $errors 500, $other other;" \
    "$tools platform tool runs; another user's login meanwhile: status/seconds $logins"
  printf '%s %s %s %s %s\n' "$label" "$((peak_socket - idle))" "$(cut -d' ' -f2 <<<"$socket_correct")" "$errors" \
    "$(cut -d' ' -f2 <<<"$logins")" >>"$work/figures"
  stop_device
  root=""
}

echo "machine: $(nproc) CPUs"
measure change "$repo"
[ -n "$reference" ] && measure reference "$reference"
if [ -n "$reference" ]; then
  awk '{ v[$1, 1] = $2; v[$1, 2] = $3; v[$1, 3] = $4; v[$1, 4] = $5 }
    function ratio(a, b) { return b > 0 ? sprintf("%.3f", a / b) : "n/a" }
    END {
      printf "ratio change / reference: peak RSS above idle (socket flood) %s; correct login time in the flood %s;" \
             " 500s in the crowd %s of %s; other login time in the crowd %s\n",
             ratio(v["change", 1], v["reference", 1]), ratio(v["change", 2], v["reference", 2]),
             v["change", 3], v["reference", 3], ratio(v["change", 4], v["reference", 4])
    }' "$work/figures"
fi
