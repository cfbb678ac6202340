# ov-interface-mgmt ethernet <name> --json: one port {"name", "deviceName", "ioState"};
# ov-interface-mgmt ethernet <name> set_io_state enabled|disabled: switches the port,
# refused where "ioState" is "N/A" (the port has no switchable I/O state). There is no
# list form for this kind.
case "$#:${2-}" in
  "2:--json") standin_items ethernet get "$1" ;;
  "3:set_io_state") standin_items ethernet set "$1" ioState "$3" enabled disabled ;;
  *) standin_usage_error "usage: ov-interface-mgmt ethernet <name> --json | ethernet <name> set_io_state <enabled|disabled>" ;;
esac
