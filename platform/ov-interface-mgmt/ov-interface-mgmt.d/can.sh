# ov-interface-mgmt can --json: every CAN port, [{"name", "deviceName", "bitrate",
# "maximumSupportedBitrate" (a JSON integer), "ioState", "terminator"}];
# ov-interface-mgmt can <name> --json: one of them;
# ov-interface-mgmt can <name> set_terminator|set_io_state enabled|disabled: refused where
# the member holds "N/A" (the port has no such setting).
case "$#:${1-}:${2-}" in
  "1:--json:") standin_items can list ;;
  2:*:--json) standin_items can get "$1" ;;
  3:*:set_terminator) standin_items can set "$1" terminator "$3" enabled disabled ;;
  3:*:set_io_state) standin_items can set "$1" ioState "$3" enabled disabled ;;
  *) standin_usage_error "usage: ov-interface-mgmt can [<name>] --json | can <name> <setter> <enabled|disabled>" ;;
esac
