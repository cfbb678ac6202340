#!/bin/sh
# Stand-in for the platform's system-management tool. Each area ("system-failback",
# later "backup", "snapshot", "default") is a file ov-system-mgmt.d/<area>.sh beside
# this script, sourced with the area's arguments. State and fault injection: see
# lib/standin.sh.
STANDIN_TOOL=ov-system-mgmt
here=$(dirname "$0")
. "$here/lib/standin.sh"
standin_begin "$@"

area=$1
case "$area" in
  "" | *[!a-z-]*) standin_usage_error "usage: ov-system-mgmt <area> <command> [options]" ;;
esac
[ -f "$here/ov-system-mgmt.d/$area.sh" ] || standin_usage_error "unknown command \"$area\""
shift
. "$here/ov-system-mgmt.d/$area.sh"
