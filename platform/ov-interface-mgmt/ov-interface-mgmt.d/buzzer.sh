# ov-interface-mgmt buzzer --json: every buzzer, [{"name", "state"}];
# ov-interface-mgmt buzzer <name> --json: one of them;
# ov-interface-mgmt buzzer <name> set_state on|off: switches it.
case "$#:${1-}:${2-}" in
  "1:--json:") standin_items buzzer list ;;
  2:*:--json) standin_items buzzer get "$1" ;;
  3:*:set_state) standin_items buzzer set "$1" state "$3" on off ;;
  *) standin_usage_error "usage: ov-interface-mgmt buzzer [<name>] --json | buzzer <name> set_state <on|off>" ;;
esac
