#!/bin/sh
# Stand-in for the connection manager's configuration dialog. It talks to the operator
# on the terminal it was given and notes each run (and whether its input was a
# terminal) in the simulated manager's directory, so tests can see what it received.
# A file "dialog.exit" there sets its exit status.
dir="${ORVEL_ROOT%/}/platform/libzrb"
mkdir -p "$dir" 2>/dev/null
if [ -t 0 ]; then input=terminal; else input=other; fi
echo "ORVEL Connection Management configuration"
printf '%s' "Press Enter to leave: "
answer=
IFS= read -r answer || true
echo
echo "run input=$input answer=$answer" >> "$dir/dialog.log"
status=0
if [ -r "$dir/dialog.exit" ]; then status=$(cat "$dir/dialog.exit"); fi
exit "$status"
