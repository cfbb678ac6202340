#!/bin/sh
# orvel-sim-pam: gives the simulated device the login stack of a device: PAM's pam_unix
# with pam_faillock, whose lock-out settings come from the daemon's profile on the device
# (authentication.accountSecurity.accountLock: failTimes is faillock's deny, failWindow
# its fail_interval, lockWindow its unlock_time; enable false leaves faillock out). It
# writes /etc/pam.d/common-auth and /etc/security/faillock.conf, where PAM reads them,
# and the same two files below $ORVEL_ROOT, where the daemon reads the lock-out state.
#
#   ORVEL_ROOT=/tmp/orvel-device-x orvel-sim-pam
#
# It changes /etc, so it runs only inside an account sandbox (orvel-account-sandbox, or
# a test's), whose /etc is a private copy bound over the machine's; elsewhere it refuses
# and changes nothing.
set -eu
me=orvel-sim-pam
root=${ORVEL_ROOT:-}
case $root in
  "" | /) echo "$me: ORVEL_ROOT must name the simulated device's root" >&2; exit 2 ;;
esac
if ! mountpoint -q /etc; then
  echo "$me: /etc is the machine's own, not an account sandbox's copy; nothing changed" >&2
  exit 2
fi
dir=$root/etc/orvel/orvel-edge/profile
profile=$dir/custom.yaml
[ -e "$profile" ] || profile=$dir/default.yaml
[ -r "$profile" ] || { echo "$me: no profile in $dir" >&2; exit 2; }

# "key value" for each scalar of authentication.accountSecurity.accountLock. Keys are
# followed by their indentation; list items and comments play no part.
settings=$(awk '
  /^[[:space:]]*(#|$)/ { next }
  {
    match($0, /^ */); indent = RLENGTH
    line = substr($0, indent + 1)
    if (line !~ /^[A-Za-z_][A-Za-z0-9_]*:/) next
    key = line; sub(/:.*/, "", key)
    value = line; sub(/^[^:]*:[[:space:]]*/, "", value); sub(/[[:space:]]*(#.*)?$/, "", value)
    while (depth > 0 && indents[depth] >= indent) depth--
    depth++; indents[depth] = indent; keys[depth] = key
    if (depth == 4 && keys[1] == "authentication" && keys[2] == "accountSecurity" && keys[3] == "accountLock")
      print key, value
  }' "$profile")
setting() { printf '%s\n' "$settings" | awk -v k="$1" '$1 == k { v = $2 } END { print v }'; }
# A whole number, else faillock's own default.
number() { case $1 in "" | *[!0-9]*) echo "$2" ;; *) echo "$1" ;; esac; }
deny=$(number "$(setting failTimes)" 3)
interval=$(number "$(setting failWindow)" 900)
unlock=$(number "$(setting lockWindow)" 600)

conf=$(mktemp)
stack=$(mktemp)
trap 'rm -f "$conf" "$stack"' EXIT
cat >"$conf" <<CONF
# Written by $me from the profile's accountLock settings.
deny = $deny
fail_interval = $interval
unlock_time = $unlock
CONF
if [ "$(setting enable)" = true ]; then
  cat >"$stack" <<'STACK'
# The device's authentication: failed logins are counted and lock the account out.
auth	requisite			pam_faillock.so preauth
auth	[success=1 default=ignore]	pam_unix.so nullok
auth	[default=die]			pam_faillock.so authfail
auth	sufficient			pam_faillock.so authsucc
auth	requisite			pam_deny.so
auth	required			pam_permit.so
STACK
else
  cat >"$stack" <<'STACK'
# The device's authentication; the lock-out is switched off in the profile:
# auth	requisite			pam_faillock.so preauth
auth	[success=1 default=ignore]	pam_unix.so nullok
auth	requisite			pam_deny.so
auth	required			pam_permit.so
STACK
fi

for to in "" "$root"; do
  mkdir -p "$to/etc/pam.d" "$to/etc/security"
  cp "$conf" "$to/etc/security/faillock.conf"
  cp "$stack" "$to/etc/pam.d/common-auth"
  chmod 0644 "$to/etc/security/faillock.conf" "$to/etc/pam.d/common-auth"
done
# Where pam_faillock keeps its records (the sandbox's /run starts empty).
mkdir -p /var/run/faillock
