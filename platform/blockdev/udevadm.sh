#!/bin/sh
# Stand-in for udevadm, as far as the daemon asks it: `udevadm info --query=property
# --name=<device>` prints the block device's properties, its "DEVPATH=" (the sysfs path
# of the devices table) first; an unknown device fails with status 4. The devices: see
# blkid.sh. Call log and fault injection: lib/standin.sh.
STANDIN_TOOL=udevadm
here=$(dirname "$0")
. "$here/lib/standin.sh"
standin_begin "$@"

[ $# -eq 3 ] && [ "$1" = info ] && [ "$2" = --query=property ] && case "$3" in --name=?*) true ;; *) false ;; esac ||
  standin_usage_error "usage: udevadm info --query=property --name=<device>"
dev=${3#--name=}
table="$SIM_DIR/blockdev/devices"
[ -f "$table" ] || table="$here/blockdev.d/devices"
awk -v dev="$dev" '
  /^#/ || NF < 7 { next }
  $1 == dev {
    print "DEVPATH=" $7
    print "DEVNAME=" $1
    print "DEVTYPE=" ($2 == "-" ? "disk" : "partition")
    print "SUBSYSTEM=block"
    if ($3 != "-") print "ID_FS_UUID=" $3
    if ($6 != "-") print "ID_FS_TYPE=" $6
    found = 1
    exit
  }
  END { exit found ? 0 : 4 }
' "$table" || {
  printf 'Unknown device "%s": No such device\n' "$dev" >&2
  exit 4
}
