#!/bin/sh
# Stand-in for lsblk, as far as the daemon asks it: `lsblk -n -o pkname <device>` prints
# the kernel name of the device's parent disk (an empty line for a disk itself); an
# unknown device is "not a block device", status 32. The devices: see blkid.sh.
STANDIN_TOOL=lsblk
here=$(dirname "$0")
. "$here/lib/standin.sh"
standin_begin "$@"

[ $# -eq 4 ] && [ "$1" = -n ] && [ "$2" = -o ] && [ "$3" = pkname ] ||
  standin_usage_error "usage: lsblk -n -o pkname <device>"
table="$SIM_DIR/blockdev/devices"
[ -f "$table" ] || table="$here/blockdev.d/devices"
awk -v dev="$4" '
  /^#/ || NF < 7 { next }
  $1 == dev { print ($2 == "-" ? "" : $2); found = 1; exit }
  END { exit found ? 0 : 32 }
' "$table" || {
  printf 'lsblk: %s: not a block device\n' "$4" >&2
  exit 32
}
