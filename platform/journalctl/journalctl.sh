#!/bin/sh
# Stand-in for journalctl reading the system journal: prints the lines of the simulated
# device's journal, journalctl/journal below the state directory, in journalctl's short
# form ("Mar 05 09:07:00 krt3 sshd[881]: Accepted password for ..."). With -f ("-n 0"
# implied) it follows only lines written from now on: a regular file is followed as it
# grows (tail -F); a FIFO is read until its writer closes it, which tests use so that no
# line can be written before the stand-in reads. "_COMM=<program>" arguments pass only
# the lines of those programs. State and fault injection: see lib/standin.sh.
STANDIN_TOOL=journalctl
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

follow=0
comms=""
for a in "$@"; do
  case "$a" in
    -f | --follow) follow=1 ;;
    _COMM=*) comms="${comms:+$comms|}${a#_COMM=}" ;;
  esac
done

filter() {
  if [ -n "$comms" ]; then
    exec grep --line-buffered -E " ($comms)(\[[0-9]+\])?: "
  fi
  exec cat
}

# The real journalctl is one process, which a parent-death signal (the agent's followers
# have one) ends with its parent. This is a pipeline, and no process of it may outlive
# this shell either: cat gets the same signal, tail watches this shell's pid, and grep
# ends with its input.
journal="$SIM_TOOL_DIR/journal"
if [ -p "$journal" ]; then
  setpriv --pdeathsig KILL cat "$journal" | filter
elif [ "$follow" = 1 ]; then
  tail --pid=$$ -n 0 -F "$journal" 2>/dev/null | filter
elif [ -f "$journal" ]; then
  filter <"$journal"
fi
