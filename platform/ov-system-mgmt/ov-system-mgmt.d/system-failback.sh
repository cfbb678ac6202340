# ov-system-mgmt system-failback ...: a failback exists while the directory
# $ORVEL_ROOT/platform/ov-system-mgmt/failback exists; its files type, create-time
# (YYYY.MM.DD-hh:mm:ss, UTC), size-value and size-unit describe it.
#   info --json                           the failback, or status 22
#   enable --size --json                  the estimate (1536 MB required)
#   enable -y --no-progress --hot|--cold  makes it (type and create time of now)
#   disable -y                            removes it (status 22 when there is none)
failback_dir="$SIM_TOOL_DIR/failback"

failback_value() {
  if [ -f "$failback_dir/$1" ]; then cat "$failback_dir/$1"; else printf '%s' "$2"; fi
}

failback_usage="usage: ov-system-mgmt system-failback info --json | enable --size --json | enable -y --no-progress --hot|--cold | disable -y"
command=${1-}
[ $# -gt 0 ] && shift
ovsm_options "$@"

case "$command" in
  info)
    [ "$opt_json" = 1 ] || standin_usage_error "$failback_usage"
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
  enable)
    if [ "$opt_size" = 1 ]; then
      ovsm_estimate system-failback 1536 "${ORVEL_ROOT:-/}"
    fi
    ovsm_need_yes
    [ -n "$opt_mode" ] || standin_usage_error "$failback_usage"
    mkdir -p "$failback_dir"
    printf '%s' "$opt_mode" >"$failback_dir/type"
    ovsm_now >"$failback_dir/create-time"
    printf 'System failback enabled (%s)\n' "$opt_mode"
    ;;
  disable)
    ovsm_need_yes
    if [ ! -d "$failback_dir" ]; then
      printf 'Error: no system failback file\n'
      exit 22
    fi
    rm -rf "$failback_dir"
    printf 'System failback disabled\n'
    ;;
  *)
    standin_usage_error "$failback_usage"
    ;;
esac
