#!/usr/bin/env bash
# Large files through the maintenance resources of the daemon, on an optimised build
# without sanitizers (build-release/), on a fresh simulated device:
#   1. backup download of a SIZE_MB backup: its rate against packing the same files
#      with tar (`tar -cf - <files> | cat >/dev/null`: GNU tar skips reading the files
#      when its output is /dev/null itself, so the pipe keeps the comparison honest);
#   2. the daemon's peak resident memory while that backup is downloaded and uploaded
#      again (the upload is checked in full, then extracted);
#   3. the same for an image install of SIZE_MB (image and integrity file onto a data
#      partition).
# Peaks are VmHWM after resetting it (clear_refs) once the daemon has booted and
# answered; the figure is the growth over the resident size at that moment.
#
#   bench/run_maintenance.sh                 # 2 GiB
#   SIZE_MB=512 bench/run_maintenance.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
size_mb=${SIZE_MB:-2048}

scripts/setup >/dev/null
bench_configure . "$build"
cmake --build "$build" --target orvel-edge >/dev/null

bench_workdir orvel-maint-bench

# The simulated device: its tools, uploads taken unverified, a data partition SDp1.
root=$work/root
mkdir -p "$root/etc" "$root/usr/bin" "$root/var/lib/orvel-edge/security" "$root/media/SDp1" "$root/tmp"
echo "Etc/UTC" >"$root/etc/timezone"
for tool in ov-boot-mgmt ov-sw-updater; do
  printf '#!/bin/sh\nexec %s "$@"\n' "'$repo/$build/bin/platform/$tool'" >"$root/usr/bin/$tool"
  chmod 0755 "$root/usr/bin/$tool"
done
echo '{"fileVerificationMode":"none"}' >"$root/var/lib/orvel-edge/security/settings.json"
fault="$root/platform/ov-interface-mgmt/fault/partition SDp1"
mkdir -p "$fault"
echo '{"name":"SDp1","device":"/dev/mmcblk1p1","isMounted":"Y","mountpoint":"/media/SDp1","fsType":"ext4","ioState":"N/A"}' \
  >"$fault/output"
echo 0 >"$fault/status"

bench_start_daemon TMPDIR="$root/tmp" ORVEL_ROOT="$root" \
  PATH="$repo/$build/bin/platform:$repo/$build/bin:$PATH"

socket=$root/run/orvel-edge/core.sock
api() { curl -sS --unix-socket "$socket" "$@"; }
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon_pid/status"; }
# Resets the peak to the present size; prints that size.
reset_peak() {
  echo 5 >"/proc/$daemon_pid/clear_refs"
  status_kb VmRSS
}
now() { date +%s.%N; }
# "growth G KiB (peak P KiB, start S KiB)": the peak over the start, 0 when it stayed below.
growth() { awk -v p="$1" -v s="$2" 'BEGIN { g = p - s; if (g < 0) g = 0; printf "growth %d KiB (peak %d KiB, start %d KiB)", g, p, s }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1048576 }'; }

echo "== $size_mb MiB, build $build"
api "http://_/api/v1/system/backup" >/dev/null  # warm: the first request's allocations

# 1. The download against tar on the same files (both from the page cache).
dir=$root/boot_device/p3/backup
mkdir -p "$dir"
head -c "${size_mb}M" /dev/urandom >"$dir/backup.tar"
printf 'MODEL_NAME=KRT3-ME220-LX\nTYPE=hot\nCREATE_TIME=2024.03.05-09:07:00\n' >"$dir/info"
cat "$dir/backup.tar" "$dir/info" >/dev/null
bytes=$(stat -c %s "$dir/backup.tar")
best_tar=""
best_get=""
for _ in 1 2 3; do
  t0=$(now)
  tar -C "$dir" -cf - backup.tar info | cat >/dev/null
  t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
  best_tar=$(awk -v a="$t" -v b="${best_tar:-1e9}" 'BEGIN { print (a < b) ? a : b }')
  t=$(api -o /dev/null -w '%{time_total}' "http://_/api/v1/system/backup/download")
  best_get=$(awk -v a="$t" -v b="${best_get:-1e9}" 'BEGIN { print (a < b) ? a : b }')
done
tar_rate=$(mbps "$bytes" "$best_tar")
get_rate=$(mbps "$bytes" "$best_get")
echo "download: $get_rate MiB/s; tar | cat: $tar_rate MiB/s; ratio $(awk -v a="$get_rate" -v b="$tar_rate" 'BEGIN { printf "%.2f", a / b }') (needs >= 0.50)"

# 2. Peak memory over a download and an upload of the backup.
base=$(reset_peak)
api -o "$work/backup.tar" "http://_/api/v1/system/backup/download"
t0=$(now)
code=$(api -o "$work/upload.json" -w '%{http_code}' -F "file=@$work/backup.tar" "http://_/api/v1/system/backup/upload")
t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
[ "$code" = 200 ] || { echo "upload answered $code: $(cat "$work/upload.json")" >&2; exit 1; }
peak=$(status_kb VmHWM)
echo "backup download + upload: $(growth "$peak" "$base") (needs < 16384); upload $(mbps "$bytes" "$t") MiB/s"
rm -f "$work/backup.tar" "$dir/backup.tar"

# 3. Peak memory over an image install.
head -c "${size_mb}M" /dev/urandom >"$work/system.img"
sha512sum "$work/system.img" | cut -c1-128 >"$work/system.bin"
base=$(reset_peak)
t0=$(now)
code=$(api -o "$work/install.json" -w '%{http_code}' -F "file=@$work/system.img" -F "checksum=@$work/system.bin" \
  "http://_/api/v1/system/image/install?partition=SDp1")
t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
[ "$code" = 200 ] || { echo "install answered $code: $(cat "$work/install.json")" >&2; exit 1; }
peak=$(status_kb VmHWM)
echo "image install: $(growth "$peak" "$base") (needs < 16384); $(mbps "$bytes" "$t") MiB/s"
