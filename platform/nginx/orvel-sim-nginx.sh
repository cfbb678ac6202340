#!/bin/sh
# orvel-sim-nginx: puts nginx on the simulated device below $ORVEL_ROOT as the Debian
# package puts it on a real one: the site template and nginx.conf that orvel-edge ships
# (packaging/nginx), with the device's paths below the root, and "/usr/sbin/nginx", which
# runs the machine's own nginx on those files. The systemctl stand-in then starts,
# reloads and stops that nginx for real (a process unit, platform/systemctl/README.md).
# The machine's own nginx, its configuration and its service are never touched.
#
#   ORVEL_ROOT=/tmp/orvel-device-x orvel-sim-nginx
#
# nginx's workers run as www-data, so the root is made reachable for them (0755).
set -eu
root=${ORVEL_ROOT:-}
case $root in
  "" | /) echo "orvel-sim-nginx: ORVEL_ROOT must name the simulated device's root" >&2; exit 2 ;;
  *'#'* | *'&'* | *'\'*) echo "orvel-sim-nginx: unusable root path: $root" >&2; exit 2 ;;
esac
share=$(cd "$(dirname "$0")/../../share/orvel-edge/nginx" && pwd)

mkdir -p "$root/usr/sbin" "$root/etc/nginx" "$root/run" "$root/var/log/nginx" "$root/var/lib/nginx" \
  "$root/var/lib/orvel-edge/nginx/conf.d" "$root/platform/systemctl/process"
chmod 755 "$root"

# The device's absolute paths, below the root.
reroot() {
  sed -e "s#\([[:space:]]\|unix:\)/\(run\|var\|etc\)/#\1$root/\2/#g" "$1" >"$2"
}
reroot "$share/nginx.conf" "$root/var/lib/orvel-edge/nginx/nginx.conf"
reroot "$share/default-https.template" "$root/var/lib/orvel-edge/nginx/conf.d/default-https.template"
reroot "$share/default-stream.template" "$root/var/lib/orvel-edge/nginx/conf.d/default-stream.template"

cat >"$root/usr/sbin/nginx" <<WRAPPER
#!/bin/sh
# The simulated device's nginx: the machine's nginx binary on the device's own files.
exec /usr/sbin/nginx -p "$root/var/lib/nginx/" -c "$root/etc/nginx/nginx.conf" "\$@"
WRAPPER
chmod 755 "$root/usr/sbin/nginx"

cat >"$root/platform/systemctl/process/nginx.service.json" <<UNIT
{"start": ["$root/usr/sbin/nginx"], "reload": ["$root/usr/sbin/nginx", "-s", "reload"],
 "pidFile": "$root/run/nginx.pid", "stopSignal": "QUIT"}
UNIT
