# ov-system-mgmt backup ...: the backup is real files in the backup directory, the
# --directory given (below $ORVEL_ROOT) or /boot_device/p3/backup: the archive
# "backup.tar" (or "backup.tar.gz" with --compress) and "info", lines KEY=VALUE with
# MODEL_NAME (the device's model), TYPE, CREATE_TIME and SIZE (bytes of the plain tar).
# A backup exists exactly when an archive and "info" are both there.
#   info --json [--directory DIR]                the backup, or status 23
#   create --size --json [--directory DIR]       the estimate (2048 MB required), on the
#                                                directory's file system
#   create -y --no-progress [--compress] --hot|--cold [--directory DIR]
#                                                replaces the backup with a new one
#   restore -y --no-progress [--directory DIR]   status 23 when there is none
#   delete -y [--directory DIR]                  removes the archive and "info"
backup_usage="usage: ov-system-mgmt backup info --json | create --size --json | create -y --no-progress [--compress] --hot|--cold | restore -y --no-progress | delete -y [--directory DIR]"
command=${1-}
[ $# -gt 0 ] && shift
ovsm_options "$@"

backup_shown=${opt_directory:-/boot_device/p3/backup}
backup_dir="${ORVEL_ROOT%/}$backup_shown"

# backup_archive: the first archive of the backup, or nothing.
backup_archive() {
  for f in "$backup_dir"/backup.tar*; do
    [ -f "$f" ] && { printf '%s' "$f"; return; }
  done
}

# backup_info_value KEY: the last value of KEY in "info".
backup_info_value() {
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$backup_dir/info" | tail -n 1 | tr -d '\r'
}

backup_none() {
  printf 'Error: no backup file\n'
  exit 23
}

backup_file_size() { wc -c <"$1" | tr -d ' '; }

case "$command" in
  info)
    [ "$opt_json" = 1 ] || standin_usage_error "$backup_usage"
    archive=$(backup_archive)
    [ -n "$archive" ] && [ -f "$backup_dir/info" ] || backup_none
    created=$(backup_info_value CREATE_TIME)
    [ -n "$created" ] || created=$(date -u -r "$archive" +%Y.%m.%d-%H:%M:%S)
    type=$(backup_info_value TYPE)
    compressed=$(backup_file_size "$archive")
    size=$(backup_info_value SIZE)
    case "$size" in "" | *[!0-9]*) size=$compressed ;; esac
    printf '{\n'
    printf '  "backupDir": %s,\n' "$(standin_json "$backup_shown")"
    printf '  "type": %s,\n' "$(standin_json "${type:-hot}")"
    printf '  "createTime": %s,\n' "$(standin_json "$created")"
    printf '  "size": {"value": %s, "unit": "B"},\n' "$size"
    printf '  "compressedSize": {"value": %s, "unit": "B"}\n' "$compressed"
    printf '}\n'
    ;;
  create)
    if [ "$opt_size" = 1 ]; then
      ovsm_estimate backup 2048 "$backup_dir"
    fi
    ovsm_need_yes
    [ -n "$opt_mode" ] || standin_usage_error "$backup_usage"
    mkdir -p "$backup_dir" || exit 1
    rm -f "$backup_dir"/backup.tar* "$backup_dir/info"
    # The system's files, as far as the simulated device has them.
    payload=$(mktemp -d) || exit 1
    trap 'rm -rf "$payload"' EXIT
    mkdir -p "$payload/etc"
    printf '%s\n' "$(standin_value model-name)" >"$payload/etc/model"
    printf '%s\n' "$(standin_value image-version)" >"$payload/etc/image-version"
    tar -C "$payload" -cf "$payload.tar" etc || exit 1
    size=$(backup_file_size "$payload.tar")
    if [ "$opt_compress" = 1 ]; then
      gzip -c "$payload.tar" >"$backup_dir/backup.tar.gz" || exit 1
      rm -f "$payload.tar"
    else
      mv "$payload.tar" "$backup_dir/backup.tar" || exit 1
    fi
    {
      printf '# System backup\n'
      printf 'MODEL_NAME=%s\n' "$(standin_value model-name)"
      printf 'TYPE=%s\n' "$opt_mode"
      printf 'CREATE_TIME=%s\n' "$(ovsm_now)"
      printf 'SIZE=%s\n' "$size"
    } >"$backup_dir/info"
    printf 'Backup created in %s\n' "$backup_shown"
    ;;
  restore)
    ovsm_need_yes
    archive=$(backup_archive)
    [ -n "$archive" ] && [ -f "$backup_dir/info" ] || backup_none
    printf 'Backup restored from %s\n' "$backup_shown"
    ;;
  delete)
    ovsm_need_yes
    rm -f "$backup_dir"/backup.tar* "$backup_dir/info"
    printf 'Backup deleted from %s\n' "$backup_shown"
    ;;
  *)
    standin_usage_error "$backup_usage"
    ;;
esac
