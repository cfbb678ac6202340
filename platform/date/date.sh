#!/bin/sh
# Stand-in for date. Setting the clock ("-s TIME", "--set TIME", "--set=TIME") never
# touches the machine's clock: the call is logged, TIME is read by the system's date
# (an unreadable TIME fails as date fails: its message, status 1), the time it reads as
# is kept in $ORVEL_ROOT/platform/date/set (seconds since the epoch) and printed as date
# prints a new time. Every other use is the system's own date, unlogged, so that scripts
# that only read the time are not disturbed. State and fault injection: see
# lib/standin.sh.
STANDIN_TOOL=date

system_date() {
  for d in /usr/bin /bin; do
    [ -x "$d/date" ] && exec "$d/date" "$@"
  done
  printf 'date: the system has no date program\n' >&2
  exit 1
}

set_to=""
setting=false
prev=""
for a in "$@"; do
  case "$prev" in -s | --set)
    set_to=$a
    setting=true
    ;;
  esac
  case "$a" in --set=*)
    set_to=${a#--set=}
    setting=true
    ;;
  esac
  prev=$a
done
$setting || system_date "$@"

. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

for d in /usr/bin /bin; do
  [ -x "$d/date" ] && real=$d/date && break
done
# The system's date reads the text as "date -s" would, without setting anything.
seconds=$("$real" -d "$set_to" +%s) || exit 1
mkdir -p "$SIM_TOOL_DIR"
printf '%s\n' "$seconds" >"$SIM_TOOL_DIR/set"
"$real" -d "@$seconds"
