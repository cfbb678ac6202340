#!/bin/sh
# Stand-in for the platform's interface manager. Each kind ("deviceinfo", "ethernet",
# "cellular", later "dio", "serialport", ...) is a file ov-interface-mgmt.d/<kind>.sh
# beside this script, sourced with the arguments after the kind; a kind with items keeps
# them as JSON, its defaults in ov-interface-mgmt.d/<kind>.json. State, items and fault
# injection: see README.md in its source folder and lib/standin.sh.
STANDIN_TOOL=ov-interface-mgmt
here=$(dirname "$0")
STANDIN_ITEM_DEFAULTS="$here/ov-interface-mgmt.d"
. "$here/lib/standin.sh"
standin_begin "$@"

kind=$1
case "$kind" in
  "" | *[!a-z]*) standin_usage_error "usage: ov-interface-mgmt <kind> [name] [command] [--json]" ;;
esac
[ -f "$here/ov-interface-mgmt.d/$kind.sh" ] || standin_usage_error "unknown interface kind \"$kind\""
shift
. "$here/ov-interface-mgmt.d/$kind.sh"
