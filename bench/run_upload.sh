#!/usr/bin/env bash
# Upload-and-execute of a 100 MiB program: how much the upload raises the daemon's peak
# resident memory (VmHWM), with the file-verification modes "none" and "checksum" (the
# digest streams through the file). The body is spooled to disk as it arrives, so the
# rise must stay below 16 MiB; the script fails when it does not. Optimised build
# without sanitizers, in build-release/.
#
#   bench/run_upload.sh                 # 100 MiB
#   SIZE_MIB=101 bench/run_upload.sh    # a larger program is refused (400) after it streamed
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
size_mib=${SIZE_MIB:-100}
limit_kib=$((16 * 1024))

scripts/setup
bench_configure . "$build"
cmake --build "$build" --target orvel-edge orvel_standin_systemctl >/dev/null

bench_workdir orvel-bench

# The daemon on a fresh simulated device; its temporary root (spool and upload
# directories) below $work.
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/orvel-edge/security" "$work/tmp"
echo "Etc/UTC" >"$root/etc/timezone"
settings=$root/var/lib/orvel-edge/security/settings.json
bench_start_daemon ORVEL_ROOT="$root" TMPDIR="$work/tmp" PATH="$repo/$build/bin/platform:$PATH"
socket=$root/run/orvel-edge/core.sock

hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status"; }

# A shell script that prints one line and ends; the rest of its bytes are a comment.
program=$work/big.sh
header=$'#!/bin/sh\necho big\nexit 0\n'
{ printf '%s' "$header"; head -c $((size_mib * 1024 * 1024 - ${#header})) /dev/zero | tr '\0' '#'; } >"$program"
small=$work/small.sh
printf '#!/bin/sh\necho small\n' >"$small"

# Uploads $1 and waits for its task; prints the task's final state ("refused" when there
# is no task).
upload() {
  local answer id state
  answer=$(curl -sS --unix-socket "$socket" -F "file=@$1" "${@:2}" \
    'http://_/api/v1/system/upload-and-execute?mode=file')
  id=$(printf '%s' "$answer" | sed -n 's/.*"id":"\(task-[^"]*\)".*/\1/p')
  [ -n "$id" ] || { echo "refused"; return 0; }
  for _ in $(seq 1 600); do
    state=$(curl -sS --unix-socket "$socket" "http://_/api/v1/system/tasks/$id" |
      sed -n 's/.*"state":"\([a-z]*\)".*/\1/p')
    case $state in pending | running) sleep 0.1 ;; *) break ;; esac
  done
  echo "$state"
}

# Warm-up: every code path of an upload once, with a small file.
printf '{"fileVerificationMode": "none"}' >"$settings"
upload "$small" >/dev/null
sha=$(sha512sum "$program" | cut -c1-128)
printf '%s\n' "$sha" >"$work/big.sh.sha512"

echo "machine: $(nproc) CPUs; program of ${size_mib} MiB; rss after boot and warm-up $(rss_kib) kB"
status=0
for mode in none checksum; do
  printf '{"fileVerificationMode": "%s"}' "$mode" >"$settings"
  extra=()
  [ "$mode" = checksum ] && extra=(-F "checksum=@$work/big.sh.sha512")
  before=$(hwm_kib)
  start=$(date +%s.%N)
  state=$(upload "$program" "${extra[@]}")
  end=$(date +%s.%N)
  after=$(hwm_kib)
  rise=$((after - before))
  printf '%-9s task %-9s %6.2f s  peak rss %d kB -> %d kB  rise %d kB (limit %d kB)\n' \
    "$mode" "$state" "$(echo "$end - $start" | bc)" "$before" "$after" "$rise" "$limit_kib"
  [ "$rise" -lt "$limit_kib" ] || status=1
done
left=$(find "$work/tmp" -maxdepth 4 -path '*/system/general/*' | wc -l)
echo "upload directories left: $left"
exit $status
