# ov-interface-mgmt cellular --json: every modem, [{"name", "deviceName",
# "simSlotNumber"}] (the number of SIM slots as a decimal text);
# ov-interface-mgmt cellular <name> --json: one of them.
if [ $# -eq 1 ] && [ "$1" = "--json" ]; then
  standin_items cellular list
elif [ $# -eq 2 ] && [ "$2" = "--json" ]; then
  standin_items cellular get "$1"
else
  standin_usage_error "usage: ov-interface-mgmt cellular [<name>] --json"
fi
