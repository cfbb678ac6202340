# ov-interface-mgmt button --json: every button, [{"name", "action"}];
# ov-interface-mgmt button <name> --json: one of them;
# ov-interface-mgmt button <name> set_action <action>: binds the button to a listed
# action or to "disabled".
# The action scripts (button-actions.json: [{"name", "reserved", "path"}]):
# ov-interface-mgmt button list_action --json: the list;
# ov-interface-mgmt button add_action <name> <path>: keeps a copy of the executable file
# at <path> (in button-actions/ of its state) as the action <name>;
# ov-interface-mgmt button delete_action <name>: forgets an action that is not reserved.
case "$#:${1-}:${2-}" in
  "2:list_action:--json") standin_items button-actions list ;;
  3:add_action:*) standin_add_script button-actions "$2" "$3" '"reserved": false, ' ;;
  2:delete_action:*) standin_delete_script button-actions "$2" ;;
  "1:--json:") standin_items button list ;;
  2:*:--json) standin_items button get "$1" ;;
  3:*:set_action)
    [ "$3" = disabled ] || standin_items button-actions get "$3" >/dev/null
    standin_items button set "$1" action "$3"
    ;;
  *) standin_usage_error "usage: ov-interface-mgmt button [<name>] --json | button <name> set_action <action> | ..." ;;
esac
