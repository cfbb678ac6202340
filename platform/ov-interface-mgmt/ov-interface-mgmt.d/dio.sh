# ov-interface-mgmt dio --json: every digital input and output, [{"name", "state",
# "event", "active", "direction", "directionConfigurable", "hookName"}];
# ov-interface-mgmt dio <name> --json: one of them;
# ov-interface-mgmt dio <name> set_direction input|output (refused where the direction
# is fixed), set_state high|low (outputs only), set_event none|rising|falling|change and
# set_hook <listed hook or "none"> (inputs only).
# The hook scripts (dio-hooks.json: [{"name", "path"}]):
# ov-interface-mgmt dio list_hook --json: the list;
# ov-interface-mgmt dio add_hook <name> <path>: keeps a copy of the executable file at
# <path> (in dio-hooks/ of its state) as the hook <name>;
# ov-interface-mgmt dio delete_hook <name>: forgets a hook.
has() {
  standin_items dio get "$1" >/dev/null
  standin_items dio get "$1" | grep -q "\"$2\": \"$3\""
}
case "$#:${1-}:${2-}" in
  "2:list_hook:--json") standin_items dio-hooks list ;;
  3:add_hook:*) standin_add_script dio-hooks "$2" "$3" "" ;;
  2:delete_hook:*) standin_delete_script dio-hooks "$2" ;;
  "1:--json:") standin_items dio list ;;
  2:*:--json) standin_items dio get "$1" ;;
  3:*:set_direction)
    has "$1" directionConfigurable no && standin_usage_error "the direction of $1 cannot be changed"
    standin_items dio set "$1" direction "$3" input output
    ;;
  3:*:set_state)
    has "$1" direction input && standin_usage_error "$1 is an input"
    standin_items dio set "$1" state "$3" high low
    ;;
  3:*:set_event)
    has "$1" direction output && standin_usage_error "$1 is an output"
    standin_items dio set "$1" event "$3" none rising falling change
    ;;
  3:*:set_hook)
    has "$1" direction output && standin_usage_error "$1 is an output"
    [ "$3" = none ] || standin_items dio-hooks get "$3" >/dev/null
    standin_items dio set "$1" hookName "$3"
    ;;
  *) standin_usage_error "usage: ov-interface-mgmt dio [<name>] --json | dio <name> <setter> <value> | ..." ;;
esac
