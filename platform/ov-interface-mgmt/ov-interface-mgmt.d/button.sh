# ov-interface-mgmt button --json: every button, [{"name", "action"}];
# ov-interface-mgmt button <name> --json: one of them;
# ov-interface-mgmt button <name> set_action <action>: binds the button to an action.
case "$#:${1-}:${2-}" in
  "1:--json:") standin_items button list ;;
  2:*:--json) standin_items button get "$1" ;;
  3:*:set_action) standin_items button set "$1" action "$3" ;;
  *) standin_usage_error "usage: ov-interface-mgmt button [<name>] --json | button <name> set_action <action>" ;;
esac
