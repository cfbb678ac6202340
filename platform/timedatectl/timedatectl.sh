#!/bin/sh
# Stand-in for timedatectl: "set-timezone ZONE" re-points "/etc/localtime" below
# $ORVEL_ROOT to the system's zone file of ZONE ("/usr/share/zoneinfo/ZONE", the link's
# text as timedated writes it); a zone the system does not have fails with status 1 and
# the link stays. Options are read anywhere before "--", as timedatectl reads them:
# "-h"/"--help" prints the usage and succeeds, "-H"/"--host" and "-M"/"--machine" are
# refused (the simulated device has no other machine), "--no-ask-password" and
# "--adjust-system-clock" are accepted. "show" prints the zone. The machine's own zone
# is never changed. State and fault injection: see lib/standin.sh.
STANDIN_TOOL=timedatectl
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

usage() {
  printf 'timedatectl [OPTIONS...] COMMAND ...\n\nQuery or change system time and date settings.\n\n'
  printf '  show                     Show properties of the system time zone\n'
  printf '  set-timezone ZONE        Set system time zone\n'
}

words=""
count=0
options=true
while [ $# -gt 0 ]; do
  a=$1
  shift
  if $options; then
    case "$a" in
      --) options=false; continue ;;
      -h | --help) usage; exit 0 ;;
      -H | --host | -M | --machine | --host=* | --machine=*)
        printf 'Failed to connect to bus: the simulated device has no other machine\n' >&2
        exit 1
        ;;
      --no-ask-password | --adjust-system-clock | --no-pager) continue ;;
      -*) standin_usage_error "unrecognized option '$a'" ;;
    esac
  fi
  count=$((count + 1))
  eval "word$count=\$a"
done

[ "$count" -ge 1 ] || { usage; exit 0; }
case "$word1" in
  set-timezone)
    [ "$count" -eq 2 ] || standin_usage_error "set-timezone takes one zone"
    zone=$word2
    file="/usr/share/zoneinfo/$zone"
    # A known zone: a name of the system's database (no "." segment can leave it).
    case "/$zone/" in */./* | */../* | *//*) file="" ;; esac
    if [ -z "$file" ] || [ ! -f "$file" ] || [ "$(head -c 4 "$file" 2>/dev/null)" != "TZif" ]; then
      printf "Failed to set time zone: Invalid or not installed time zone '%s'\n" "$zone" >&2
      exit 1
    fi
    mkdir -p "${ORVEL_ROOT%/}/etc"
    link="${ORVEL_ROOT%/}/etc/localtime"
    ln -sfn "$file" "$link.new.$$" && mv -fT "$link.new.$$" "$link"
    ;;
  show)
    zone=$(readlink "${ORVEL_ROOT%/}/etc/localtime" 2>/dev/null | sed -n 's|.*zoneinfo/||p')
    printf 'Timezone=%s\n' "${zone:-$(cat "${ORVEL_ROOT%/}/etc/timezone" 2>/dev/null)}"
    ;;
  *)
    standin_usage_error "unknown command verb $word1"
    ;;
esac
