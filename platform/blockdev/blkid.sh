#!/bin/sh
# Stand-in for blkid, as far as the daemon asks it: `blkid -t <TAG>=<value> -o device`
# prints the path of every block device whose tag (UUID, PARTUUID, LABEL or TYPE) has
# that value, one a line, and exits 2 when none has. The devices are the simulated
# device's (blockdev.d/devices beside this script), or a test's own in
# $ORVEL_ROOT/platform/blockdev/devices. Call log and fault injection: lib/standin.sh.
STANDIN_TOOL=blkid
here=$(dirname "$0")
. "$here/lib/standin.sh"
standin_begin "$@"

token="" format=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || standin_usage_error "usage: blkid -t <TAG>=<value> -o device"
  case "$1" in
    -t) token=$2 ;;
    -o) format=$2 ;;
    *) standin_usage_error "usage: blkid -t <TAG>=<value> -o device" ;;
  esac
  shift 2
done
[ "$format" = device ] || standin_usage_error "usage: blkid -t <TAG>=<value> -o device"
tag=${token%%=*}
value=${token#*=}
case "$tag" in
  UUID | PARTUUID | LABEL | TYPE) ;;
  *) standin_usage_error "unknown tag \"$tag\" in \"$token\"" ;;
esac
[ "$tag" != "$token" ] || standin_usage_error "usage: blkid -t <TAG>=<value> -o device"

table="$SIM_DIR/blockdev/devices"
[ -f "$table" ] || table="$here/blockdev.d/devices"
awk -v tag="$tag" -v value="$value" '
  BEGIN { col["UUID"] = 3; col["PARTUUID"] = 4; col["LABEL"] = 5; col["TYPE"] = 6 }
  /^#/ || NF < 7 { next }
  $col[tag] == value && value != "-" { print $1; found = 1 }
  END { exit found ? 0 : 2 }
' "$table"
