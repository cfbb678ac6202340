# ov-interface-mgmt serialport --json: every serial port, [{"name", "device", "interface",
# "ioState", "pullUpDownResistor", "terminator", "supportedInterfaces",
# "supportedBaudrates" (JSON integers), "supportedDataBits", "supportedStopBits",
# "supportedParities", "supportedFlowControls", "pullUpDownResistorConfigurable",
# "terminatorConfigurable"}];
# ov-interface-mgmt serialport <name> --json: one of them;
# ov-interface-mgmt serialport <name> set_interface <interface>, set_pull_up_down and
# set_terminator enabled|disabled (refused where not configurable), set_io_state
# enabled|disabled (refused where "N/A").
has() {
  standin_items serialport get "$1" >/dev/null
  standin_items serialport get "$1" | grep -q "\"$2\": \"$3\""
}
case "$#:${1-}:${2-}" in
  "1:--json:") standin_items serialport list ;;
  2:*:--json) standin_items serialport get "$1" ;;
  3:*:set_interface) standin_items serialport set "$1" interface "$3" RS-232 RS-485-2W RS-422 RS-485-4W ;;
  3:*:set_pull_up_down)
    has "$1" pullUpDownResistorConfigurable no && standin_usage_error "the pull-up/down resistor of $1 cannot be set"
    standin_items serialport set "$1" pullUpDownResistor "$3" enabled disabled
    ;;
  3:*:set_terminator)
    has "$1" terminatorConfigurable no && standin_usage_error "the terminator of $1 cannot be set"
    standin_items serialport set "$1" terminator "$3" enabled disabled
    ;;
  3:*:set_io_state) standin_items serialport set "$1" ioState "$3" enabled disabled ;;
  *) standin_usage_error "usage: ov-interface-mgmt serialport [<name>] --json | serialport <name> <setter> <value>" ;;
esac
