#!/bin/sh
# Stand-in for the platform's boot manager (the daemon also runs it as
# /usr/bin/ov-boot-mgmt below the root; the simulated device puts a wrapper there):
#   info ver [-J]                          the boot loader's version
#   image_auto_install -r                  forgets any automatic install set up before
#   image_auto_install -d DEV -f FILE      installs FILE (found on DEV) at the next boot
# The automatic install is kept in $ORVEL_ROOT/platform/ov-boot-mgmt/auto-install
# ("DEV FILE"). State and fault injection: see lib/standin.sh.
STANDIN_TOOL=ov-boot-mgmt
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

case "$*" in
  "info ver -J")
    printf '{"version": %s}\n' "$(standin_json "$(standin_value bootloader-version)")"
    ;;
  "info ver")
    printf 'Bootloader version: %s\n' "$(standin_value bootloader-version)"
    ;;
  "image_auto_install -r")
    rm -f "$SIM_TOOL_DIR/auto-install"
    printf 'Automatic image install reset\n'
    ;;
  "image_auto_install -d "*" -f "*)
    [ $# -eq 5 ] || standin_usage_error "usage: ov-boot-mgmt image_auto_install -d DEV -f FILE"
    mkdir -p "$SIM_TOOL_DIR"
    printf '%s %s\n' "$3" "$5" >"$SIM_TOOL_DIR/auto-install"
    printf 'Image %s on %s will be installed at the next boot\n' "$5" "$3"
    ;;
  *)
    standin_usage_error "usage: ov-boot-mgmt info ver [-J] | image_auto_install -r | image_auto_install -d DEV -f FILE"
    ;;
esac
