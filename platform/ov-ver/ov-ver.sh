#!/bin/sh
# Stand-in for the platform's version tool: product series (-s), model name (-m, with
# -f its full line) and the image versions (-A, with -J as JSON). State and fault
# injection: see lib/standin.sh.
STANDIN_TOOL=ov-ver
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

case "$*" in
  "-s")
    printf '%s\n' "$(standin_value product-series)"
    ;;
  "-m")
    printf '%s\n' "$(standin_value model-name)"
    ;;
  "-m -f" | "-f -m")
    printf '%s %s\n' "$(standin_value model-name)" "$(standin_value model-description)"
    ;;
  "-A -J" | "-J -A")
    printf '{\n'
    printf '  "imageVersion": %s,\n' "$(standin_json "$(standin_value image-version)")"
    printf '  "optionCode": %s,\n' "$(standin_json "$(standin_value option-code)")"
    printf '  "krtVersion": %s,\n' "$(standin_json "$(standin_value krt-version)")"
    printf '  "buildDate": %s,\n' "$(standin_json "$(standin_value build-date)")"
    printf '  "bootloaderVersion": %s,\n' "$(standin_json "$(standin_value bootloader-version)")"
    printf '  "biosVersion": %s\n' "$(standin_json "$(standin_value bios-version)")"
    printf '}\n'
    ;;
  "-A")
    printf 'Image Version     : %s\n' "$(standin_value image-version)"
    printf 'Option Code       : %s\n' "$(standin_value option-code)"
    printf 'KRT Version       : %s\n' "$(standin_value krt-version)"
    printf 'Build Date        : %s\n' "$(standin_value build-date)"
    ;;
  *)
    standin_usage_error "usage: ov-ver -s | -m [-f] | -A [-J]"
    ;;
esac
