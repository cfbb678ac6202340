# ov-interface-mgmt partition --json: every partition, [{"name", "device", "isMounted"
# ("Y" or "N"), "mountpoint", "fsType", "ioState"}];
# ov-interface-mgmt partition <name> --json: one of them;
# ov-interface-mgmt partition <name> mount|unmount: a mounted partition gets the mount
# point "/media/<name>", made below the root; an unmounted one the mount point "". A
# partition already in the asked state stays as it is.
mounted() {
  standin_items partition get "$1" >/dev/null
  standin_items partition get "$1" | grep -q '"isMounted": "Y"'
}
case "$#:${1-}:${2-}" in
  "1:--json:") standin_items partition list ;;
  2:*:--json) standin_items partition get "$1" ;;
  2:*:mount)
    mounted "$1" && exit 0
    mkdir -p "${ORVEL_ROOT%/}/media/$1"
    standin_items partition set "$1" mountpoint "/media/$1"
    standin_items partition set "$1" isMounted Y
    ;;
  2:*:unmount)
    mounted "$1" || exit 0
    standin_items partition set "$1" isMounted N
    standin_items partition set "$1" mountpoint ""
    ;;
  *) standin_usage_error "usage: ov-interface-mgmt partition [<name>] --json | partition <name> mount|unmount" ;;
esac
