#!/usr/bin/env bash
# The tunnel end to end in one run, optimised build without sanitizers (build-release/):
# `tunvex device` and `tunvex client` through a real mosquitto with TLS and client
# certificates on loopback, and beside each figure its reference measured in the same run:
#   - 100 MB up (client -> broker -> device -> a local sink) and 100 MB down (a local
#     source -> device -> broker -> client), in MB/s, against the same bytes over direct
#     TCP and against the broker's own relay ceiling (one publisher to one subscriber
#     through the same listener, the same message size);
#   - the one-byte round trip, median and p99, idle and while another session moves bulk
#     data down, against direct TCP;
#   - VmHWM of both tunnel processes, and of the device after the slow-service case (an
#     upload of 60 MB into a sink that reads 64 KiB/s: the session must end, never hold
#     the upload or leave a hole).
# Every byte is checked against the pattern it was sent with.
#
#   bench/run_tunnel.sh
#   BYTES=20000000 bench/run_tunnel.sh
#   PROFILE=1 bench/run_tunnel.sh      # with where both ends spend their processor time
#                                      # during the round trips under bulk (perf)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bytes=${BYTES:-100000000}
chunk=32768  # the tunnel's chunk size: maxPacketSize 0 on both ends

scripts/setup >/dev/null
bench_configure . "$build"
cmake --build "$build" --target tunvex tunnel_load mqtt_relay >/dev/null
bin=$repo/$build/bin
load=$bin/tunnel_load

bench_workdir orvel-bench-tunnel
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The PKI: a CA, the broker's certificate for 127.0.0.1 and one client certificate.
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/ca.key" \
  -subj "/CN=bench ca" -days 2 -out "$pki/ca.crt" 2>/dev/null
for name in broker client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/$name.key" -subj "/CN=$name" \
    -out "$pki/$name.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$pki/$name.ext"
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
    -extfile "$pki/$name.ext" -out "$pki/$name.crt" 2>/dev/null
done

mqtt_port=$(free_port)
cat >"$work/mosquitto.conf" <<CONF
user root
persistence false
log_dest file $work/mosquitto.log
allow_anonymous true
listener $mqtt_port 127.0.0.1
cafile $pki/ca.crt
certfile $pki/broker.crt
keyfile $pki/broker.key
require_certificate true
# Mosquitto drops QoS 0 messages beyond 1000 queued for a subscriber that lags (a device
# on a busy machine): a hole that neither end of the tunnel can see. The run measures the
# tunnel, so the broker keeps them.
max_queued_messages 100000
CONF
mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break; sleep 0.1; done

service=127.0.0.1:$(free_port)
"$load" serve "$service" >"$work/service.log" &
pids+=($!)
local_addr=127.0.0.1:$(free_port)

# conf FILE EXTRA: a tunnel configuration for either end.
conf() {
  cat >"$1" <<JSON
{"protocolVersion":"3.1.1","server":"127.0.0.1:$mqtt_port","certificateOverTLS":true,"insecureSkipVerify":false,
 "certificate":{"rootCaCertFile":"$pki/ca.crt","caCertFile":"$pki/client.crt","caPkFile":"$pki/client.key"},
 "retryInterval":1,"limitConnectionTimeMins":60,"limitConnectionIdleTimeMins":60,
 "group":"bench","device":"dev","token":"tok","maxPacketSize":0,"model":"KRT3",
 "forwardAddr":"$service","localAddr":"$local_addr"$2}
JSON
}
conf "$work/device.json" ""
conf "$work/client.json" ""
"$bin/tunvex" device --conf "$work/device.json" >"$work/device.log" 2>&1 &
device_pid=$!
pids+=($device_pid)
for _ in $(seq 1 100); do grep -q "tasks\[4/4\]" "$work/device.log" && break; sleep 0.1; done
"$bin/tunvex" client --conf "$work/client.json" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=($client_pid)
for _ in $(seq 1 100); do grep -q "Proxy server start" "$work/client.log" && break; sleep 0.1; done
grep -q "Proxy server start" "$work/client.log" || { echo "the tunnel did not come up: $work/client.log" >&2; exit 1; }

step() { echo "# $*" >&2; }
hwm() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

step "up through the tunnel"
up_tunnel=$("$load" up "$local_addr" "$bytes")
step "up direct, down"
up_direct=$("$load" up "$service" "$bytes")
down_tunnel=$("$load" down "$local_addr" "$bytes")
down_direct=$("$load" down "$service" "$bytes")
step "broker relay ceiling"
relay=$("$bin/mqtt_relay" 127.0.0.1 "$mqtt_port" "$pki/ca.crt" "$pki/client.crt" "$pki/client.key" "$bytes" "$chunk")

step "round trips"
read -r rtt_idle_p50 rtt_idle_p99 < <("$load" rtt "$local_addr" 1000)
read -r rtt_direct_p50 rtt_direct_p99 < <("$load" rtt "$service" 1000)
# The round trip while another session moves bulk data down.
"$load" down "$local_addr" $((bytes * 3)) >"$work/bulk.out" &
bulk=$!
sleep 1
profilers=()
if [ -n "${PROFILE:-}" ]; then
  for side in device client; do
    pid_var=${side}_pid
    perf record -q -g -o "$work/$side.perf" -p "${!pid_var}" -- sleep 3 >/dev/null 2>&1 &
    profilers+=($!)
  done
fi
read -r rtt_load_p50 rtt_load_p99 < <("$load" rtt "$local_addr" 1000)
for p in "${profilers[@]}"; do wait "$p" || true; done
wait "$bulk" || true
hwm_device=$(hwm "$device_pid")
hwm_client=$(hwm "$client_pid")

# The slow service: 60 MB into a sink reading 64 KiB/s.
step "slow service"
read -r slow_sent slow_state < <("$load" slow "$local_addr" 60000000)
sleep 2
slow_sink=$(grep "sink L" "$work/service.log" | tail -1 || true)
hwm_device_slow=$(hwm "$device_pid")
hwm_client_slow=$(hwm "$client_pid")

printf '%-44s %12s %12s %12s\n' "figure" "tunnel" "reference" "ratio"
printf '%-44s %12s %12s %12s\n' "up 100 MB, MB/s (ref: direct TCP)" "$up_tunnel" "$up_direct" "$(ratio "$up_tunnel" "$up_direct")"
printf '%-44s %12s %12s %12s\n' "up 100 MB, MB/s (ref: broker relay ceiling)" "$up_tunnel" "$relay" "$(ratio "$up_tunnel" "$relay")"
printf '%-44s %12s %12s %12s\n' "down 100 MB, MB/s (ref: direct TCP)" "$down_tunnel" "$down_direct" "$(ratio "$down_tunnel" "$down_direct")"
printf '%-44s %12s %12s %12s\n' "down 100 MB, MB/s (ref: broker relay ceiling)" "$down_tunnel" "$relay" "$(ratio "$down_tunnel" "$relay")"
printf '%-44s %12s %12s %12s\n' "1-byte round trip idle, median ms" "$rtt_idle_p50" "$rtt_direct_p50" "$(ratio "$rtt_idle_p50" "$rtt_direct_p50")"
printf '%-44s %12s %12s %12s\n' "1-byte round trip idle, p99 ms" "$rtt_idle_p99" "$rtt_direct_p99" "$(ratio "$rtt_idle_p99" "$rtt_direct_p99")"
printf '%-44s %12s %12s %12s\n' "1-byte round trip under bulk, median ms" "$rtt_load_p50" "$rtt_idle_p50" "$(ratio "$rtt_load_p50" "$rtt_idle_p50")"
printf '%-44s %12s %12s %12s\n' "1-byte round trip under bulk, p99 ms" "$rtt_load_p99" "$rtt_idle_p99" "$(ratio "$rtt_load_p99" "$rtt_idle_p99")"
printf '%-44s %12s %12s %12s\n' "VmHWM device, MB (ref: bound 32 MB)" "$hwm_device" "32" "$(ratio "$hwm_device" 32)"
printf '%-44s %12s %12s %12s\n' "VmHWM client, MB (ref: bound 32 MB)" "$hwm_client" "32" "$(ratio "$hwm_client" 32)"
printf '%-44s %12s %12s %12s\n' "slow service: VmHWM device, MB" "$hwm_device_slow" "32" "$(ratio "$hwm_device_slow" 32)"
printf '%-44s %12s %12s %12s\n' "slow service: VmHWM client, MB" "$hwm_client_slow" "32" "$(ratio "$hwm_client_slow" 32)"
echo "slow service: 60 MB offered, $slow_sent bytes taken by the client before the session $slow_state;" \
  "the service's end: ${slow_sink:-none}"
echo "bulk session during the round trips: $(cat "$work/bulk.out") MB/s"
echo "broker: $(grep -c 'messages are being dropped' "$work/mosquitto.log" || true) notices of dropped messages"
if [ -n "${PROFILE:-}" ]; then
  for side in device client; do
    echo "--- $side: processor time under bulk, by symbol (self)"
    perf report -q -i "$work/$side.perf" --no-children --sort comm,dso,symbol --stdio 2>/dev/null |
      grep -E '^ +[0-9]' | head -15 || true  # head ends the pipe early
  done
fi
