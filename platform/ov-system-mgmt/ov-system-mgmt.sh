#!/bin/sh
# Stand-in for the platform's system-management tool. Each area ("backup", "snapshot",
# "system-failback", "default") is a file ov-system-mgmt.d/<area>.sh beside this script,
# sourced with the area's arguments. State and fault injection: see lib/standin.sh.
#
# Shared by the areas:
#   $SIM_TOOL_DIR/estimate/<area>/required    space an estimate asks for, in MB
#                                             (default: ovsm_estimate's argument)
#   $SIM_TOOL_DIR/estimate/<area>/available   space it finds, in MB (default: the free
#                                             space of the file system it works on)
# An estimate prints both and exits 20 when the required space exceeds the available.
# Times are printed as YYYY.MM.DD-hh:mm:ss in UTC.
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

# ovsm_options ARG...: reads the options after the command word into opt_json, opt_size,
# opt_yes, opt_compress (0 or 1), opt_mode ("hot", "cold" or "") and opt_directory.
ovsm_options() {
  opt_json=0 opt_size=0 opt_yes=0 opt_compress=0 opt_mode="" opt_directory=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --json) opt_json=1 ;;
      --size) opt_size=1 ;;
      -y) opt_yes=1 ;;
      --no-progress) ;;
      --compress) opt_compress=1 ;;
      --hot) opt_mode=hot ;;
      --cold) opt_mode=cold ;;
      --directory)
        [ $# -ge 2 ] || standin_usage_error "flag needs an argument: --directory"
        opt_directory=$2
        shift
        ;;
      *) standin_usage_error "unknown flag: $1" ;;
    esac
    shift
  done
}

# ovsm_now: the present time in the tool's form.
ovsm_now() { date -u +%Y.%m.%d-%H:%M:%S; }

# ovsm_free_mb PATH: MB available on the file system of PATH (or of its nearest
# existing parent).
ovsm_free_mb() {
  p=$1
  while [ ! -e "$p" ] && [ "$p" != "/" ] && [ -n "$p" ]; do p=$(dirname "$p"); done
  df -Pk "${p:-/}" | awk 'NR == 2 { printf "%d", $4 / 1024 }'
}

# ovsm_estimate AREA DEFAULT_REQUIRED_MB PATH: prints the estimate; exits 20 when short.
ovsm_estimate() {
  est="$SIM_TOOL_DIR/estimate/$1"
  required=$(cat "$est/required" 2>/dev/null || printf '%s' "$2")
  available=$(cat "$est/available" 2>/dev/null || ovsm_free_mb "$3")
  sufficient=true
  [ "$required" -le "$available" ] || sufficient=false
  printf '{\n'
  printf '  "requiredSpace": {"value": %s, "unit": "MB"},\n' "$required"
  printf '  "availableSpace": {"value": %s, "unit": "MB"},\n' "$available"
  printf '  "spaceSufficient": %s\n' "$sufficient"
  printf '}\n'
  [ "$sufficient" = true ] || exit 20
  exit 0
}

# ovsm_need_yes: the changing commands ask for confirmation unless given -y.
ovsm_need_yes() {
  [ "$opt_yes" = 1 ] || standin_usage_error "confirmation required: run with -y"
}

. "$here/ov-system-mgmt.d/$area.sh"
