# ov-system-mgmt default ...: the whole-device actions. The stand-in only answers; the
# call log shows that they ran.
#   restore -y --no-progress        back to the system's defaults
#   decommission -y --no-progress   decommission the device
command=${1-}
[ $# -gt 0 ] && shift
ovsm_options "$@"

case "$command" in
  restore)
    ovsm_need_yes
    printf 'System defaults restored\n'
    ;;
  decommission)
    ovsm_need_yes
    printf 'System decommissioned\n'
    ;;
  *)
    standin_usage_error "usage: ov-system-mgmt default restore -y --no-progress | default decommission -y --no-progress"
    ;;
esac
