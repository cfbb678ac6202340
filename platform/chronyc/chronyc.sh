#!/bin/sh
# Stand-in for chronyc: "-c tracking" prints the simulated device's value
# "chrony-tracking" (one comma-separated tracking line as chronyc prints it; by default
# a clock synchronised to a server); "tracking" alone prints it in chronyc's text form.
# A device whose chrony is not running is simulated by a fault ("506 Cannot talk to
# daemon", status 1). State and fault injection: see lib/standin.sh.
STANDIN_TOOL=chronyc
. "$(dirname "$0")/lib/standin.sh"
standin_begin "$@"

line=$(standin_value chrony-tracking)
[ -n "$line" ] || line="C0000201,ntp.example.org,3,1710000000.123456789,-0.000012345,0.000001234,0.000012345,-12.345,0.012,0.123,0.012345678,0.001234567,64.0,Normal"

case "$*" in
  "-c tracking")
    printf '%s\n' "$line"
    ;;
  tracking)
    printf '%s\n' "$line" | awk -F, '{
      printf "Reference ID    : %s (%s)\n", $1, $2
      printf "Stratum         : %s\n", $3
      printf "System time     : %s seconds\n", $5
      printf "Last offset     : %s seconds\n", $6
      printf "Leap status     : %s\n", $14
    }'
    ;;
  *)
    standin_usage_error "usage: chronyc [-c] tracking"
    ;;
esac
