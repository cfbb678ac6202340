#!/usr/bin/env bash
# The zone list: latency of GET "/api/v1/device/timezone" on the system's full zone table
# (every entry loaded from the zone database with its offset now), one connection at a
# time and four at once. Optimised build without sanitizers, in build-release/.
#
#   bench/run_time.sh                  # 2000 requests per run
#   REQUESTS=10000 bench/run_time.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
requests=${REQUESTS:-2000}

scripts/setup
bench_configure . "$build"
cmake --build "$build" --target orvel-edge orvel_standin_systemctl http_unix_load >/dev/null

bench_workdir orvel-bench

root=$work/root
mkdir -p "$root/etc" "$root/usr/share/zoneinfo"
ln -s /usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"
cp /usr/share/zoneinfo/zone.tab "$root/usr/share/zoneinfo/zone.tab"
bench_start_daemon ORVEL_ROOT="$root" PATH="$repo/$build/bin/platform:$PATH"

socket=$root/run/orvel-edge/core.sock
count=$(curl -s --unix-socket "$socket" http://_/api/v1/device/timezone | sed -n 's/.*"count":\([0-9]*\).*/\1/p')
echo "machine: $(nproc) CPUs; zone table of $count entries; $requests requests each run (after a warm-up)"
load=$repo/$build/bin/http_unix_load
"$load" --socket "$socket" --path /api/v1/device/timezone -c 1 -n 100 --label warmup >/dev/null
"$load" --socket "$socket" --path /api/v1/device/timezone -c 1 -n "$requests" --label timezone
"$load" --socket "$socket" --path /api/v1/device/timezone -c 4 -n "$requests" --label timezone
