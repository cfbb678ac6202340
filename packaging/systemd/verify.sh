#!/bin/sh
# The units as a device gets them: `cmake --install` of the build BUILD into a staging
# tree, each file where the system looks for it, and systemd-analyze verifying the units
# with the programs of that tree (the one change: their path leads into the tree). Any
# complaint of systemd-analyze, a warning included, fails.
#   verify.sh BUILD [CMAKE]
set -eu
build=$1 cmake=${2:-cmake}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage/root "$cmake" --install "$build" >"$stage/install.log" 2>&1 || { cat "$stage/install.log"; exit 1; }

status=0
for f in /usr/bin/orvel-edge /usr/bin/orvel-vrk-agent /usr/bin/tunvex /usr/bin/ov-connect-mgmt /sbin/ov-connect-mgmt \
  /lib/systemd/system/orvel-edge.service /lib/systemd/system/orvel-vrk-agent.service \
  /etc/orvel/orvel-edge/profile/default.yaml /var/lib/orvel-edge/nginx/nginx.conf \
  /var/lib/orvel-edge/nginx/conf.d/default-https.template /var/lib/orvel-edge/nginx/conf.d/default-stream.template; do
  [ -e "$stage/root$f" ] || { echo "not installed: $f"; status=1; }
done
for f in /usr/bin/orvel-edge /usr/bin/orvel-vrk-agent /usr/bin/tunvex /sbin/ov-connect-mgmt; do
  [ -x "$stage/root$f" ] || { echo "not executable: $f"; status=1; }
done

mkdir "$stage/units"
for unit in "$stage"/root/lib/systemd/system/*.service; do
  sed "s#^ExecStart=/#ExecStart=$stage/root/#" "$unit" >"$stage/units/${unit##*/}"
done
if ! out=$(systemd-analyze verify "$stage"/units/*.service 2>&1) || [ -n "$out" ]; then
  echo "systemd-analyze verify: ${out:-failed}"
  status=1
fi
exit $status
