#!/bin/sh
# Stand-in for the platform's boot manager: "info ver [-J]" prints the boot loader's
# version. State and fault injection: see lib/standin.sh.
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
  *)
    standin_usage_error "usage: ov-boot-mgmt info ver [-J]"
    ;;
esac
