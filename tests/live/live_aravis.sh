#!/usr/bin/env bash
# kestrel live against a real GigE Vision camera simulator (Debian's
# aravis-tools), entirely inside two network namespaces that this script
# creates and removes:
#
#   namespace "camera": arv-fake-gv-camera-0.8 on veth CAM_IF, 10.77.0.1/24
#   namespace "host":   veth HOST_IF, 10.77.0.2/24; kestrel live reads it, and
#                       gvcp_controller.py holds the camera's control privilege,
#                       points its stream at 10.77.0.2:STREAM_PORT, starts it,
#                       and witnesses through its own socket what arrives.
#
#   live_aravis.sh KESTREL OUTPUT_DIR
# Exit 0: the run's outputs are in OUTPUT_DIR (checked by the caller).
# Exit 77: skipped; the reason is the last line of standard output.
# Anything else: the run failed; OUTPUT_DIR holds the logs.
set -euo pipefail

KESTREL=$1
OUT=$2
HERE=$(cd "$(dirname "$0")" && pwd)
STREAM_PORT=40000
STREAM_SECONDS=7      # the camera's block ids start near 65535: long enough to see them wrap
WIDTH=256
HEIGHT=128
PACKET_SIZE=1400

skip() {
  echo "SKIP: $*"
  exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root to create network namespaces and veth pairs"
for tool in ip ethtool arv-fake-gv-camera-0.8 python3 timeout; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (packages: iproute2, ethtool, aravis-tools, python3, coreutils)"
done

TAG=$$
CAM_NS=kestrel-cam-$TAG
HOST_NS=kestrel-host-$TAG
CAM_IF=kc$TAG
HOST_IF=kh$TAG
PIDS=()

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null
  done
  # Removing the namespaces removes the veth pair with them.
  ip netns del "$CAM_NS" 2>/dev/null
  ip netns del "$HOST_NS" 2>/dev/null
  ip link del "$CAM_IF" 2>/dev/null
  return 0
}
trap cleanup EXIT

ip netns add "$CAM_NS" 2>"$OUT/netns.err" || skip "cannot create a network namespace here: $(head -n1 "$OUT/netns.err")"
ip netns add "$HOST_NS"
ip link add "$CAM_IF" type veth peer name "$HOST_IF" 2>"$OUT/veth.err" || skip "cannot create a veth pair here: $(head -n1 "$OUT/veth.err")"
ip link set "$CAM_IF" netns "$CAM_NS"
ip link set "$HOST_IF" netns "$HOST_NS"
for side in "$CAM_NS $CAM_IF 10.77.0.1/24" "$HOST_NS $HOST_IF 10.77.0.2/24"; do
  set -- $side
  # IPv6 off inside the namespace: no router solicitations in the capture.
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$1" link set "$2" up
  # Checksums computed in software, so the frames carry them as a NIC's would.
  ip netns exec "$1" ethtool -K "$2" tx off rx off >/dev/null
done

ip netns exec "$CAM_NS" timeout 60 arv-fake-gv-camera-0.8 -i "$CAM_IF" >"$OUT/camera.log" 2>&1 &
PIDS+=($!)

mkdir -p "$OUT/images"
# --foreground: timeout passes a signal it receives to kestrel alone; without
# it, it also signals its whole process group, and kestrel would get SIGINT a
# second time after its capture ended.
ip netns exec "$HOST_NS" timeout --foreground -s INT -k 10 60 "$KESTREL" live --interface "$HOST_IF" \
  --stream "10.77.0.1:$STREAM_PORT,slot=2048,slots=4096,out=$OUT/slots.pcap" \
  --passed "$OUT/passed.pcap" --save-images "$OUT/images" --duration 50 \
  >"$OUT/kestrel.out" 2>"$OUT/kestrel.err" &
KESTREL_PID=$!
PIDS+=($KESTREL_PID)
for _ in $(seq 100); do
  grep -q "capturing on" "$OUT/kestrel.err" && break
  kill -0 "$KESTREL_PID" 2>/dev/null || break
  sleep 0.1
done
grep -q "capturing on" "$OUT/kestrel.err" || { echo "kestrel live did not start:"; cat "$OUT/kestrel.err"; exit 1; }

ip netns exec "$HOST_NS" timeout 40 python3 "$HERE/gvcp_controller.py" --camera 10.77.0.1 \
  --host-address 10.77.0.2 --stream-port "$STREAM_PORT" --packet-size "$PACKET_SIZE" \
  --width "$WIDTH" --height "$HEIGHT" --seconds "$STREAM_SECONDS" \
  --witness "$OUT/witness.bin" --description "$OUT/description.txt" >"$OUT/controller.log" 2>&1 ||
  { echo "the controller failed:"; cat "$OUT/controller.log"; exit 1; }

# A signal ends the capture; kestrel live then writes its summary.
sleep 0.5
kill -INT "$KESTREL_PID"
status=0
wait "$KESTREL_PID" || status=$?
echo "$status" >"$OUT/kestrel.exit"
cat "$OUT/controller.log"
echo "kestrel live exit $status:"
cat "$OUT/kestrel.out" "$OUT/kestrel.err"
exit 0
