#!/bin/sh
# Stand-in for the operating system's reboot: it records the call (calls.log) and reboots
# nothing. Fault injection as for every stand-in (status, output, delay; see
# lib/standin.sh). First on PATH in tests and the run command; never installed.
STANDIN_TOOL=reboot
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"
exit 0
