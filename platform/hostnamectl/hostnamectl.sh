#!/bin/sh
# Stand-in for hostnamectl: "set-hostname [--] NAME" sets the kernel's host name, and
# only inside a UTS namespace of its own. When this process shares the UTS namespace of
# PID 1 (the machine's), or when that cannot be told, it refuses with status 1, so that
# no test and no demo ever renames the machine. Where PID 1's namespace cannot be read
# (a sandbox), the outermost ancestor whose namespace can be read stands for the
# machine. "hostname", "status" and no arguments print the name. The static name file
# is not written. State and fault injection: see lib/standin.sh.
STANDIN_TOOL=hostnamectl
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

# The UTS namespace that stands for the machine's.
machine_uts() {
  if ns=$(readlink /proc/1/ns/uts 2>/dev/null); then
    printf '%s' "$ns"
    return
  fi
  ns=""
  pid=$$
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    if n=$(readlink "/proc/$pid/ns/uts" 2>/dev/null); then ns=$n; fi
    pid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
  done
  printf '%s' "$ns"
}

set_hostname() {
  [ -n "$1" ] || standin_usage_error "Invalid hostname ''"
  own=$(readlink /proc/self/ns/uts 2>/dev/null)
  machine=$(machine_uts)
  if [ -z "$own" ] || [ -z "$machine" ] || [ "$own" = "$machine" ]; then
    printf 'Could not set hostname: not in a UTS namespace of its own; the machine keeps its name\n' >&2
    exit 1
  fi
  if ! printf '%s' "$1" 2>/dev/null >/proc/sys/kernel/hostname; then
    printf 'Could not set hostname: Invalid argument\n' >&2
    exit 1
  fi
}

case "$1" in
  set-hostname)
    shift
    [ "$1" = "--" ] && shift
    [ $# -eq 1 ] || standin_usage_error "usage: hostnamectl set-hostname [--] NAME"
    set_hostname "$1"
    ;;
  hostname)
    cat /proc/sys/kernel/hostname
    ;;
  "" | status)
    printf ' Static hostname: %s\n' "$(cat /proc/sys/kernel/hostname)"
    ;;
  *)
    standin_usage_error "usage: hostnamectl [status | hostname | set-hostname [--] NAME]"
    ;;
esac
