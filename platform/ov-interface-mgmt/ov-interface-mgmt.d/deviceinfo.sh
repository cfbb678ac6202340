# ov-interface-mgmt deviceinfo --json: the device's identity, from the simulated
# device's values serial-number, model-name and secure-boot.
case "$*" in
  "--json")
    printf '{\n'
    printf '  "serialNumber": %s,\n' "$(standin_json "$(standin_value serial-number)")"
    printf '  "modelName": %s,\n' "$(standin_json "$(standin_value model-name)")"
    printf '  "secureBoot": %s\n' "$(standin_json "$(standin_value secure-boot)")"
    printf '}\n'
    ;;
  "")
    printf 'Serial Number : %s\n' "$(standin_value serial-number)"
    printf 'Model Name    : %s\n' "$(standin_value model-name)"
    printf 'Secure Boot   : %s\n' "$(standin_value secure-boot)"
    ;;
  *)
    standin_usage_error "usage: ov-interface-mgmt deviceinfo [--json]"
    ;;
esac
