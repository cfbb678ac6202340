# What the run scripts share. Each sources it from the repository's top, where it has
# changed to first:
#
#   cd "$(dirname "$0")/.."
#   . bench/lib.sh
#   scripts/setup
#   bench_configure . "$build" && cmake --build "$build" --target orvel-edge http_unix_load >/dev/null
#   bench_workdir orvel-bench                # $work, removed on exit with the daemon
#   bench_start_daemon ORVEL_ROOT="$root"    # orvel-edge daemon, ready
#
# It sets `repo` (the checkout) and `build` (ORVEL_BENCH_BUILD, else build-release).
# shellcheck shell=bash

repo=$PWD
build=${ORVEL_BENCH_BUILD:-build-release}
daemon_pid=""

# bench_configure <source dir> <build dir>: an optimised build without sanitizers and
# tests, with the benchmarks.
bench_configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_SANITIZE=OFF -DORVEL_TESTS=OFF \
    -DORVEL_BENCH=ON >/dev/null
}

# Ends the daemon that bench_start_daemon started, if it runs.
bench_stop_daemon() {
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}

# bench_workdir <prefix>: a scratch directory /tmp/<prefix>-XXXXXX in `work`; on exit
# the daemon ends and the directory goes. A script with more to end sets its own trap
# that does both.
bench_workdir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  trap 'bench_stop_daemon; rm -rf "$work"' EXIT
}

# bench_start_daemon [VAR=value...]: "orvel-edge daemon" of the build in the background
# with that environment, its log in $work/daemon.log; returns once it is ready (30 s at
# most, else the script ends).
bench_start_daemon() {
  env "$@" "$repo/$build/bin/orvel-edge" --log-file "$work/daemon.log" daemon &
  daemon_pid=$!
  for _ in $(seq 1 300); do
    grep -q "TQX is Ready" "$work/daemon.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "TQX is Ready" "$work/daemon.log" || { echo "daemon did not boot" >&2; exit 1; }
}
