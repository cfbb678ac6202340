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
#      and the time of another user's login made during it;
#  (c) to (f), each for 15 s through nginx, while an administrator asks GET
#      /api/v1/users/me one request after another (its p50 and p99 in seconds, and the
#      statuses) and a real login is made 2 s in (its status and seconds):
#  (c) wrong logins from 3 addresses at 5 a second each;
#  (d) wrong logins from 99 addresses (127.0.0.2 to .100) at 1 a second each;
#  (e) one viewer changing its password to the same one, 150 at once, round after round;
#  (f) 60 readers of GET /api/v1/users/me (the viewer's token), round after round.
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
viewer_password="Viewer-pass-$$"
useradd -m -G orvel-edge viewer
printf 'viewer:%s\n' "$viewer_password" | chpasswd
viewer_login_body="{\"name\":\"viewer\",\"password\":\"$viewer_password\"}"
same_password_body="{\"oldPassword\":\"$viewer_password\",\"newPassword\":\"$viewer_password\"}"
wrong_login_body='{"name":"bench","password":"x"}'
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

# The statuses of the lines of the files (a status first on each), counted, in
# "status:count" words.
count_statuses() {
  awk '{ print $1 }' "$@" | sort | uniq -c | awk '{ printf "%s%s:%s", (NR > 1 ? " " : ""), $2, $1 }'
}
# "p50 p99" of the seconds (second column) of a file of "status seconds" lines, by
# nearest rank: of fewer than 100 requests the p99 is the slowest.
percentiles() {
  sort -n -k2 "$1" | awk '{ t[NR] = $2 }
    function rank(q,  r) { r = int(NR * q); if (r < NR * q) r++; return r < 1 ? 1 : r }
    END {
      if (NR == 0) { print "n/a n/a"; exit }
      printf "%.3f %.3f", t[rank(0.50)], t[rank(0.99)]
    }'
}

# The crowds of (c) to (f): each sends until the file $2 exists, appending the status of
# every answer to $1 as a line, then waits for its requests in flight. $port and the
# viewer's token ($viewer) come from measure.
wrong_login_from() {  # <address>: one wrong login, its status on standard output
  curl -sk --interface "$1" -o /dev/null -w '%{http_code}\n' --max-time 120 \
    "https://127.0.0.1:$port/api/v1/auth" -H 'Content-Type: application/json' -d "$wrong_login_body"
}
# pace <start> <tick> <step>: sleeps until <start> + <tick> * <step> (microseconds, as
# ${EPOCHREALTIME/./} gives them), so a crowd keeps its rate however long starting a
# request takes on a busy machine.
pace() {
  local left=$(($1 + $2 * $3 - ${EPOCHREALTIME/./}))
  [ "$left" -le 0 ] || sleep "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))"
}
crowd_three_addresses() {
  local a start=${EPOCHREALTIME/./} tick=0
  while [ ! -e "$2" ]; do
    for a in 2 3 4; do wrong_login_from "127.0.0.$a" >>"$1" & done
    tick=$((tick + 1))
    pace "$start" "$tick" 200000
  done
  wait
}
crowd_many_addresses() {
  local a args=()
  for a in $(seq 2 100); do
    [ "$a" -gt 2 ] && args+=(--next)
    args+=(-sk --interface "127.0.0.$a" -o /dev/null -w '%{http_code}\n' --max-time 120
      -H 'Content-Type: application/json' -d "$wrong_login_body" "https://127.0.0.1:$port/api/v1/auth")
  done
  local start=${EPOCHREALTIME/./} tick=0
  while [ ! -e "$2" ]; do
    curl --no-progress-meter --parallel --parallel-immediate --parallel-max 99 "${args[@]}" >>"$1" &
    tick=$((tick + 1))
    pace "$start" "$tick" 1000000
  done
  wait
}
# <count> requests at once by one curl, round after round (a pause of 0.2 s between),
# with the viewer's token; then curl's options for each.
crowd_rounds() {
  local out=$1 stop=$2 count=$3 path=$4 urls=() _
  shift 4
  for _ in $(seq 1 "$count"); do urls+=(-o /dev/null "https://127.0.0.1:$port$path"); done
  while [ ! -e "$stop" ]; do
    curl -sk --no-progress-meter --parallel --parallel-immediate --parallel-max "$count" -w '%{http_code}\n' \
      --max-time 120 -H "Authorization: Bearer $viewer" "$@" "${urls[@]}" >>"$out" || true
    sleep 0.2
  done
}
crowd_password_changes() {
  crowd_rounds "$1" "$2" 150 /api/v1/users/me/password -X PUT -H 'Content-Type: application/json' \
    -d "$same_password_body"
}
crowd_users_me() { crowd_rounds "$1" "$2" 60 /api/v1/users/me; }

# under_crowd <label> <case> <what> <crowd function>: the crowd for $seconds; meanwhile
# the administrator's GET /api/v1/users/me from 127.0.0.250 one after another, and a real
# login from 127.0.0.251 2 s in. One line of figures, and "<label> <case> <p99> <login
# seconds>" into $work/crowd_figures.
under_crowd() {
  local label=$1 case=$2 what=$3 crowd=$4 dir=$work/$1-$2 end
  mkdir -p "$dir"
  : >"$dir/crowd"
  : >"$dir/admin"
  "$crowd" "$dir/crowd" "$dir/stop" &
  local crowd_pid=$!
  (
    sleep 2
    https_login "$port" 127.0.0.251 >"$dir/login" || true
  ) &
  local login_pid=$!
  end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    curl -sk --interface 127.0.0.250 -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 120 \
      -H "Authorization: Bearer $token" "https://127.0.0.1:$port/api/v1/users/me" >>"$dir/admin" || true
    sleep 0.2
  done
  touch "$dir/stop"
  wait "$crowd_pid" "$login_pid"
  local p
  p=$(percentiles "$dir/admin")
  echo "$label: $case $what for ${seconds} s: crowd statuses $(count_statuses "$dir/crowd");" \
    "the administrator's GET /api/v1/users/me p50/p99 ${p/ //} s ($(wc -l <"$dir/admin") requests," \
    "statuses $(count_statuses "$dir/admin")); a real login meanwhile: status/seconds $(cat "$dir/login")"
  printf '%s %s %s %s\n' "$label" "$case" "${p#* }" "$(cut -d' ' -f2 "$dir/login")" >>"$work/crowd_figures"
  settle "$label" "$case"
}

# settle <label> <case>: waits until what the crowd left in flight has ended, that is
# until the administrator's GET /api/v1/users/me answers 200 within a second again (5
# minutes at most), so that no case is measured in the wake of the one before.
settle() {
  local start=$SECONDS answer
  sleep 3
  while [ $((SECONDS - start)) -lt 300 ]; do
    answer=$(curl -sk --interface 127.0.0.250 -o /dev/null -w '%{http_code} %{time_total}' --max-time 5 \
      -H "Authorization: Bearer $token" "https://127.0.0.1:$port/api/v1/users/me" || true)
    if [ "${answer%% *}" = 200 ] && awk -v t="${answer#* }" 'BEGIN { exit !(t < 1) }'; then
      echo "$1: $2 the device answered within 1 s again $((SECONDS - start)) s after the case ended"
      return 0
    fi
    sleep 1
  done
  echo "$1: $2 the device did not answer within 1 s in the 300 s after the case ended"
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
  correct=$(https_login "$port" 127.0.0.2 || true)
  wait $!
  statuses=$(cat "$work/flood")
  peak_nginx=$(kb "$daemon_pid" VmHWM)
  flood "http://_/api/v1/auth" --unix-socket "$sock" >"$work/flood" &
  sleep 1
  socket_correct=$(socket_login "$sock" || true)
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
    https_login "$port" 127.0.0.2 >"$work/crowd_login" || true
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

  # (c) to (f), by a viewer: an account of the group given the viewer role.
  curl -sk -o /dev/null -X PUT "https://127.0.0.1:$port/api/v1/users/$(id -u viewer)" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{"roles":[{"id":3}]}'
  viewer=$(curl -sk "https://127.0.0.1:$port/api/v1/auth" -H 'Content-Type: application/json' \
    -d "$viewer_login_body" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$viewer" ] || { echo "$label: no viewer login" >&2; exit 1; }
  under_crowd "$label" "(c)" "wrong logins from 3 addresses at 5/s each" crowd_three_addresses
  under_crowd "$label" "(d)" "wrong logins from 99 addresses at 1/s each" crowd_many_addresses
  under_crowd "$label" "(e)" "150 same-password changes of one viewer at once, in rounds" crowd_password_changes
  under_crowd "$label" "(f)" "60 readers of GET /api/v1/users/me, in rounds" crowd_users_me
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
  awk '{ p99[$1, $2] = $3; login[$1, $2] = $4; cases[$2] = 1 }
    function ratio(a, b) { return b > 0 ? sprintf("%.3f", a / b) : "n/a" }
    END {
      for (c in cases) {
        printf "ratio change / reference %s: administrator p99 %s (%s s / %s s); real login time %s (%s s / %s s)\n",
               c, ratio(p99["change", c], p99["reference", c]), p99["change", c], p99["reference", c],
               ratio(login["change", c], login["reference", c]), login["change", c], login["reference", c]
      }
    }' "$work/crowd_figures" | sort
fi
