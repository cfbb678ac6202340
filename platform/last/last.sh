#!/bin/sh
# Stand-in for last, the list of logins, reboots and shutdowns, newest first: prints the
# simulated device's records, the text of last/wtmp below the state directory (as "last
# -x" prints it; without -x the shutdown and run-level lines are left out), or when that
# file is missing only the closing line of an empty record. State and fault injection:
# see lib/standin.sh.
STANDIN_TOOL=last
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

all=0
for a in "$@"; do
  case "$a" in
    -x) all=1 ;;
    *) standin_usage_error "unsupported argument: $a" ;;
  esac
done
wtmp="$SIM_TOOL_DIR/wtmp"
if [ ! -f "$wtmp" ]; then
  printf '\nwtmp begins Mon Mar  4 09:00:00 2024\n'
  exit 0
fi
if [ "$all" = 1 ]; then
  cat "$wtmp"
else
  grep -v -E '^(shutdown|runlevel) ' "$wtmp"
fi
exit 0
