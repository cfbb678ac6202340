# ov-system-mgmt snapshot ...: a snapshot exists while the directory
# $ORVEL_ROOT/platform/ov-system-mgmt/snapshot exists; its files type, create-time
# (YYYY.MM.DD-hh:mm:ss, UTC), size-value and size-unit describe it.
#   info --json                           the snapshot, or status 21
#   create --size --json                  the estimate (1024 MB required)
#   create -y --no-progress --hot|--cold  makes it (type and create time of now)
#   restore -y --no-progress              status 21 when there is none
#   delete -y                             removes it (status 21 when there is none)
snapshot_dir="$SIM_TOOL_DIR/snapshot"

snapshot_value() {
  if [ -f "$snapshot_dir/$1" ]; then cat "$snapshot_dir/$1"; else printf '%s' "$2"; fi
}

snapshot_none() {
  printf 'Error: no snapshot file\n'
  exit 21
}

snapshot_usage="usage: ov-system-mgmt snapshot info --json | create --size --json | create -y --no-progress --hot|--cold | restore -y --no-progress | delete -y"
command=${1-}
[ $# -gt 0 ] && shift
ovsm_options "$@"

case "$command" in
  info)
    [ "$opt_json" = 1 ] || standin_usage_error "$snapshot_usage"
    [ -d "$snapshot_dir" ] || snapshot_none
    printf '{\n'
    printf '  "type": %s,\n' "$(standin_json "$(snapshot_value type hot)")"
    printf '  "createTime": %s,\n' "$(standin_json "$(snapshot_value create-time 2024.03.05-09:07:00)")"
    printf '  "size": {\n'
    printf '    "value": %s,\n' "$(snapshot_value size-value 1024)"
    printf '    "unit": %s\n' "$(standin_json "$(snapshot_value size-unit MB)")"
    printf '  }\n'
    printf '}\n'
    ;;
  create)
    if [ "$opt_size" = 1 ]; then
      ovsm_estimate snapshot 1024 "${ORVEL_ROOT:-/}"
    fi
    ovsm_need_yes
    [ -n "$opt_mode" ] || standin_usage_error "$snapshot_usage"
    mkdir -p "$snapshot_dir"
    printf '%s' "$opt_mode" >"$snapshot_dir/type"
    ovsm_now >"$snapshot_dir/create-time"
    printf 'Snapshot created (%s)\n' "$opt_mode"
    ;;
  restore)
    ovsm_need_yes
    [ -d "$snapshot_dir" ] || snapshot_none
    printf 'Snapshot restored\n'
    ;;
  delete)
    ovsm_need_yes
    [ -d "$snapshot_dir" ] || snapshot_none
    rm -rf "$snapshot_dir"
    printf 'Snapshot deleted\n'
    ;;
  *)
    standin_usage_error "$snapshot_usage"
    ;;
esac
