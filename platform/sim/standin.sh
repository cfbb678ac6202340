# Shared part of the shell stand-ins of the simulated device; each stand-in sets
# STANDIN_TOOL and sources this file.
#
# State lives below $ORVEL_ROOT/platform. A stand-in never runs on the machine itself:
# without a device root (ORVEL_ROOT unset, empty or "/") it says so and ends with status 1,
# having made nothing.
#   device/<name>          one value per file (serial-number, model-name, ...); a missing
#                          file gives the built-in default of the simulated device
#   <tool>/...             a tool's own state (for example ov-system-mgmt/failback.json)
#   calls.log              one line per call: the tool's name and its arguments
#   <tool>/fault/<key>/    fault injection for calls whose arguments begin with <key>
#                          (the arguments joined by blanks, "/" written as "_"; the
#                          longest matching key wins, "all" matches every call):
#                            delay   seconds to sleep first
#                            error   printed to standard error, then the call goes on
#                            output  printed instead of the tool's own output
#                            status  exit status (with "output": default 0; alone: the
#                                    call ends at once with this status, printing nothing)
#   <tool>/<kind>.json     items of a kind, for tools that list items and change their
#                          settings (see standin_items)
# A stand-in prints only what the tool itself prints.

if [ -z "$(printf '%s' "${ORVEL_ROOT:-}" | tr -d /)" ]; then
  printf '%s (simulated): ORVEL_ROOT names no device root\n' "$STANDIN_TOOL" >&2
  exit 1
fi
SIM_DIR="${ORVEL_ROOT%/}/platform"
SIM_DEVICE="$SIM_DIR/device"
SIM_TOOL_DIR="$SIM_DIR/$STANDIN_TOOL"

standin_log_call() {
  mkdir -p "$SIM_DIR" 2>/dev/null
  printf '%s\n' "$STANDIN_TOOL${*:+ $*}" >>"$SIM_DIR/calls.log" 2>/dev/null || true
}

standin_fault_dir() {
  found=""
  key=""
  [ -d "$SIM_TOOL_DIR/fault/all" ] && found="$SIM_TOOL_DIR/fault/all"
  for a in "$@"; do
    a=$(printf '%s' "$a" | tr '/' '_')
    key="${key:+$key }$a"
    [ -d "$SIM_TOOL_DIR/fault/$key" ] && found="$SIM_TOOL_DIR/fault/$key"
  done
  printf '%s' "$found"
}

# Logs the call and applies any fault injected for these arguments; returns when the
# tool should go on with its own behaviour.
standin_begin() {
  standin_log_call "$@"
  fault=$(standin_fault_dir "$@")
  [ -n "$fault" ] || return 0
  if [ -f "$fault/delay" ]; then sleep "$(cat "$fault/delay")"; fi
  if [ -f "$fault/error" ]; then cat "$fault/error" >&2; fi
  if [ -f "$fault/output" ]; then
    cat "$fault/output"
    exit "$(cat "$fault/status" 2>/dev/null || echo 0)"
  fi
  if [ -f "$fault/status" ]; then exit "$(cat "$fault/status")"; fi
  return 0
}

# standin_value NAME: the simulated device's value NAME.
standin_value() {
  if [ -f "$SIM_DEVICE/$1" ]; then
    cat "$SIM_DEVICE/$1"
    return
  fi
  case "$1" in
    serial-number) printf '%s' "TQX3A2410017" ;;
    model-name) printf '%s' "KRT3-ME220-LX" ;;
    model-description) printf '%s' "Arm-based industrial computer, 2 LAN, 1 LTE" ;;
    product-series) printf '%s' "KRT3-ME200 Series" ;;
    secure-boot) printf '%s' "Disabled" ;;
    image-version) printf '%s' "KRT3_ME220_LX_1.4.0_Build_24030509" ;;
    option-code) printf '%s' "LX" ;;
    krt-version) printf '%s' "KRT3 1.4.0" ;;
    build-date) printf '%s' "24030509" ;;
    bootloader-version) printf '%s' "2023.04-krt3-1.2.0" ;;
    bios-version) printf '%s' "N/A" ;;
    cpu-model-name) printf '%s' "Cortex-A53" ;;
  esac
}

# standin_json TEXT: TEXT as a JSON string literal.
standin_json() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g')"
}

standin_usage_error() {
  printf '%s: %s\n' "$STANDIN_TOOL" "$1" >&2
  exit 1
}

# standin_items KIND COMMAND [ARG...]: the item store (items.cpp beside this file) on the
# items of KIND: $SIM_TOOL_DIR/KIND.json, or until the first change the simulated device's
# own in $STANDIN_ITEM_DEFAULTS/KIND.json. Commands: list; get NAME; set NAME MEMBER VALUE
# [ALLOWED...]; add JSON; delete NAME. Prints what "list" and "get" find; ends the
# stand-in with status 1 on an unknown item or a refused value.
standin_items() {
  "$(dirname "$0")/lib/standin-items" "$SIM_TOOL_DIR" "$STANDIN_ITEM_DEFAULTS" "$@" || exit 1
}
