#!/bin/sh
# Stand-in for hostnamectl: "set-hostname [--] NAME" sets the kernel's host name, and
# only inside a UTS namespace of its own. When this process shares the UTS namespace of
# the machine, or when that cannot be told, it refuses with status 1, so that no test
# and no demo ever renames the machine. The machine's namespace is the one named by
# ORVEL_MACHINE_UTS (as readlink prints /proc/<pid>/ns/uts; the run command sets it
# before it gives the device a namespace of its own) and PID 1's, each as far as it is
# known; with neither known (PID 1's cannot be read in a sandbox, and on some machines
# not even by root), the outermost ancestor whose namespace can be read stands for the
# machine. A name set is also the device's static name: written to /etc/hostname below
# the root (renamed over it, so no reader sees half a name), where the host-name
# service's stand-in (platform/hostnamed) finds it and announces it on the device's bus,
# as the service does on a device. "hostname", "status" and no arguments print the
# kernel's name. State and fault injection: see lib/standin.sh.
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

# Whether the namespace `$1` is the machine's or may be.
is_machine_uts() {
  pid1=$(readlink /proc/1/ns/uts 2>/dev/null) || pid1=""
  [ -n "$pid1" ] && [ "$1" = "$pid1" ] && return 0
  [ -n "${ORVEL_MACHINE_UTS:-}" ] && [ "$1" = "$ORVEL_MACHINE_UTS" ] && return 0
  [ -n "$pid1" ] || [ -n "${ORVEL_MACHINE_UTS:-}" ] && return 1
  machine=$(machine_uts)
  [ -z "$machine" ] || [ "$1" = "$machine" ]
}

set_hostname() {
  [ -n "$1" ] || standin_usage_error "Invalid hostname ''"
  own=$(readlink /proc/self/ns/uts 2>/dev/null)
  if [ -z "$own" ] || is_machine_uts "$own"; then
    printf 'Could not set hostname: not in a UTS namespace of its own; the machine keeps its name\n' >&2
    exit 1
  fi
  if ! printf '%s' "$1" 2>/dev/null >/proc/sys/kernel/hostname; then
    printf 'Could not set hostname: Invalid argument\n' >&2
    exit 1
  fi
  static="${ORVEL_ROOT%/}/etc/hostname"
  if ! { mkdir -p "${static%/*}" && printf '%s\n' "$1" >"$static.new" && mv -f "$static.new" "$static"; } 2>/dev/null; then
    rm -f "$static.new"
    printf 'Could not set static hostname: cannot write /etc/hostname\n' >&2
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
