#!/bin/sh
# Stand-in for the platform's software updater (the daemon runs it as
# /usr/bin/ov-sw-updater below the root; the simulated device puts a wrapper there).
# State below $ORVEL_ROOT/platform/ov-sw-updater, each file until written taken from
# ov-sw-updater.d/ beside this script:
#   pack.json                 what "show --json -a" prints (the pack's releases)
#   status.json               what "status --json -a" prints
#   packages/<version>.json   what "list --compare <version> --json" prints (a version
#                             without a file: status 1)
#   configure-count           how many "configure" runs took a pack in
# "configure -p PACK -s SIGNATURE --no-progress" needs both files, counts the run and
# creates the release note /etc/orvel/orvel-software-updater/release_note.yaml.
# "upgrade -r V --local --force --no-progress [--system-failback]" and
# "refresh-upgrade -r V --force --no-progress" print what they did. Fault injection:
# see lib/standin.sh.
STANDIN_TOOL=ov-sw-updater
here=$(dirname "$0")
. "$here/lib/standin.sh"
standin_begin "$@"

# updater_state NAME: the state file NAME, or the simulated device's default.
updater_state() {
  if [ -f "$SIM_TOOL_DIR/$1" ]; then cat "$SIM_TOOL_DIR/$1"; else cat "$here/ov-sw-updater.d/$1"; fi
}

usage="usage: ov-sw-updater show --json -a | status --json -a | list --compare VERSION --json | configure -p PACK -s SIGNATURE --no-progress | upgrade -r VERSION --local --force --no-progress [--system-failback] | refresh-upgrade -r VERSION --force --no-progress"

case "${1-}" in
  show)
    [ "$*" = "show --json -a" ] || standin_usage_error "$usage"
    updater_state pack.json
    ;;
  status)
    [ "$*" = "status --json -a" ] || standin_usage_error "$usage"
    updater_state status.json
    ;;
  list)
    [ $# -eq 4 ] && [ "$2" = "--compare" ] && [ "$4" = "--json" ] || standin_usage_error "$usage"
    case "$3" in "" | */* | .*) standin_usage_error "release $3 not found" ;; esac
    if [ -f "$SIM_TOOL_DIR/packages/$3.json" ]; then
      cat "$SIM_TOOL_DIR/packages/$3.json"
    elif [ -f "$here/ov-sw-updater.d/packages/$3.json" ]; then
      cat "$here/ov-sw-updater.d/packages/$3.json"
    else
      standin_usage_error "release $3 not found"
    fi
    ;;
  configure)
    [ $# -eq 6 ] && [ "$2" = "-p" ] && [ "$4" = "-s" ] && [ "$6" = "--no-progress" ] || standin_usage_error "$usage"
    for f in "$3" "$5"; do
      [ -f "$f" ] || { printf 'Error: file not found: %s\n' "$f"; exit 1; }
    done
    mkdir -p "$SIM_TOOL_DIR"
    count=$(cat "$SIM_TOOL_DIR/configure-count" 2>/dev/null || echo 0)
    echo $((count + 1)) >"$SIM_TOOL_DIR/configure-count"
    note="${ORVEL_ROOT%/}/etc/orvel/orvel-software-updater/release_note.yaml"
    mkdir -p "$(dirname "$note")"
    printf 'pack: %s\n' "$(basename "$3")" >"$note"
    printf 'Pack %s configured\n' "$(basename "$3")"
    ;;
  upgrade)
    [ $# -ge 6 ] && [ "$2" = "-r" ] && [ "$4 $5 $6" = "--local --force --no-progress" ] || standin_usage_error "$usage"
    case "$#:${7-}" in
      6:) printf 'Upgrade to %s completed\n' "$3" ;;
      "7:--system-failback") printf 'Upgrade to %s completed, system failback kept\n' "$3" ;;
      *) standin_usage_error "$usage" ;;
    esac
    ;;
  refresh-upgrade)
    [ $# -eq 5 ] && [ "$2" = "-r" ] && [ "$4 $5" = "--force --no-progress" ] || standin_usage_error "$usage"
    printf 'Refresh upgrade to %s completed\n' "$3"
    ;;
  *)
    standin_usage_error "$usage"
    ;;
esac
