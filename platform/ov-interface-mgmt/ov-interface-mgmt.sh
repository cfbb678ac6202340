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

# The scripts the tool keeps for a kind (button actions, digital-input hooks): its own
# copy of the file, and a record in <list>.json.
# standin_add_script LIST NAME PATH EXTRA: EXTRA is put before "path" in the record.
standin_add_script() {
  [ -f "$3" ] && [ -x "$3" ] || standin_usage_error "$3: not an executable file"
  if (standin_items "$1" get "$2") >/dev/null 2>&1; then standin_usage_error "\"$2\" already exists"; fi
  mkdir -p "$SIM_TOOL_DIR/$1" && cp "$3" "$SIM_TOOL_DIR/$1/$2" || standin_usage_error "cannot copy $3"
  standin_items "$1" add "{\"name\": $(standin_json "$2"), $4\"path\": $(standin_json "$SIM_TOOL_DIR/$1/$2")}"
}
# standin_delete_script LIST NAME: a reserved script stays.
standin_delete_script() {
  standin_items "$1" get "$2" | grep -q '"reserved": true' && standin_usage_error "\"$2\" is reserved"
  standin_items "$1" delete "$2"
  rm -f "$SIM_TOOL_DIR/$1/$2"
}

. "$here/ov-interface-mgmt.d/$kind.sh"
