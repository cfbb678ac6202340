# ov-system-mgmt system-failback ...: a failback exists while the directory
# $ORVEL_ROOT/platform/ov-system-mgmt/failback exists; its files type, create-time
# (YYYY.MM.DD-hh:mm:ss, UTC), size-value and size-unit describe it.
failback_dir="$SIM_TOOL_DIR/failback"

failback_value() {
  if [ -f "$failback_dir/$1" ]; then cat "$failback_dir/$1"; else printf '%s' "$2"; fi
}

case "$*" in
  "info --json")
    if [ ! -d "$failback_dir" ]; then
      printf 'Error: no system failback file\n'
      exit 22
    fi
    printf '{\n'
    printf '  "type": %s,\n' "$(standin_json "$(failback_value type cold)")"
    printf '  "createTime": %s,\n' "$(standin_json "$(failback_value create-time 2024.03.05-09:07:00)")"
    printf '  "size": {\n'
    printf '    "value": %s,\n' "$(failback_value size-value 1536)"
    printf '    "unit": %s\n' "$(standin_json "$(failback_value size-unit MB)")"
    printf '  }\n'
    printf '}\n'
    ;;
  *)
    standin_usage_error "usage: ov-system-mgmt system-failback info --json"
    ;;
esac
