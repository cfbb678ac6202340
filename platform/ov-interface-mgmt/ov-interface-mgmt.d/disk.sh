# ov-interface-mgmt disk --json: every disk, [{"name", "device", "systemDisk" ("Y" or
# "N"), "numberOfPartitions" (a JSON integer), "automountSetting", "ioState"}];
# ov-interface-mgmt disk <name> --json: one of them;
# ov-interface-mgmt disk <name> set_automount true|false, set_io_state enabled|disabled:
# refused where the member holds "N/A".
case "$#:${1-}:${2-}" in
  "1:--json:") standin_items disk list ;;
  2:*:--json) standin_items disk get "$1" ;;
  3:*:set_automount) standin_items disk set "$1" automountSetting "$3" true false ;;
  3:*:set_io_state) standin_items disk set "$1" ioState "$3" enabled disabled ;;
  *) standin_usage_error "usage: ov-interface-mgmt disk [<name>] --json | disk <name> <setter> <value>" ;;
esac
