#!/usr/bin/env bash
# Throughput of the service's stealth tunnel as users get it: the service in
# the lab's client namespace started over its socket with a REALITY connect
# result against tools/reality-server's VLESS handler, raw with Vision and
# raw without a flow, and XHTTP stream-one (against its xhttp handler). In
# the same lab and the same run: the service's WireGuard tunnel to the lab's
# peer (our wgdev), and plain TCP over the lab's veth links (client -> router
# -> server) as the ceiling. 1 and 4 iperf3 streams downloading, and one
# uploading; CPU is the service's user + system seconds per GB carried. Needs
# root, iperf3 and the lab's tools. With OVRIN_BENCH_PERF=file, perf records the service
# (call graphs) during the Vision runs into that file, and the whole machine into
# file.all (for the lab's server: perf report --comm reality-server). OVRIN_BENCH_ONE=1 runs only the one-stream downloads of plain veth, Vision
# and no flow (the set to compare changes to the raw path with).
#
#   tools/bench/stealth-iperf.sh [build-dir] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
B=$(cd "${1:-$here/build}" && pwd)
secs=${2:-6}
lab=$here/tests/lab/lab.sh
D=/tmp/ovrin-lab.bench$$
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    "$lab" down "$D" >/dev/null 2>&1 || true
}
trap cleanup EXIT
# The WireGuard peer is our wgdev: wireguard-go would be the slower end.
LAB_PEER_DEVICE="$B/src/wg/wgdev" "$lab" up "$D" >/dev/null
. "$D/lab.env"
C="ip netns exec $LAB_CLIENT"
S="ip netns exec $LAB_SERVER"
echo "nameserver $LAB_DNS" >"/etc/netns/$LAB_SERVER/resolv.conf"

keys=$("$B/tools/reality-server/reality-server" keygen)
PRIV=$(sed -n 's/privateKey: //p' <<<"$keys")
PUB=$(sed -n 's/publicKey: //p' <<<"$keys")
UUID=$(cat /proc/sys/kernel/random/uuid)
cat >"$D/reality.json" <<EOF
{"listen":"192.0.2.2:8443","privateKey":"$PRIV","shortIds":["0a1b"],"serverNames":["$LAB_HOST"],
 "target":"$LAB_DNS:443","maxTimeDiff":60000,"handler":"vless","users":["$UUID"],
 "allow":["$LAB_DNS:*","$LAB_HOST:*"]}
EOF
sed -e 's/:8443"/:8444"/' -e 's/"handler":"vless"/"handler":"xhttp","path":"\/tunnel\/"/' \
  "$D/reality.json" >"$D/reality-xhttp.json"
chmod 600 "$D/reality.json" "$D/reality-xhttp.json"
$S "$B/tools/reality-server/reality-server" -config "$D/reality.json" >"$D/reality.log" 2>&1 &
pids+=($!)
$S "$B/tools/reality-server/reality-server" -config "$D/reality-xhttp.json" >"$D/reality-xhttp.log" 2>&1 &
pids+=($!)
$S iperf3 -s -B "$LAB_DNS" -p 5201 >/dev/null 2>&1 &
pids+=($!)
$S iperf3 -s -B 192.0.2.2 -p 5202 >/dev/null 2>&1 &
pids+=($!)

mkdir -p "$D/pipe"
chmod 755 "$D" "$D/pipe"
$C env SSL_CERT_FILE="$LAB_CA" OVRIN_PIPE_PATH="$D/pipe/sock" "$B/cmd/ovrin-service/ovrin-service" run \
  >"$D/service.log" 2>&1 &
svc=$!
pids+=($svc)
CTL="$C env OVRIN_PIPE_PATH=$D/pipe/sock $B/tools/ovrinctl/ovrinctl"
for _ in $(seq 50); do $CTL state >/dev/null 2>&1 && break; sleep 0.1; done
# The service's own process (ip netns exec execs it).
spid=$svc

stealth_json() {  # flow [xhttp mode]
  local transport=raw record=tovo port=8443 xs=""
  if [ -n "${2:-}" ]; then
    transport=xhttp record=tovoXhttp port=8444
    xs='"xhttpSettings":{"path":"/tunnel","mode":"'$2'"},'
  fi
  cat <<EOF
{"config":{"machineId":"lab-machine","locationId":"lab-stealth","kind":"stealth","countryCode":"DE",
 "city":{"en":"Lab"},"protocolOrder":[{"protocol":"vless-reality","transport":"$transport"}],
 "$record":{"dns":["$LAB_DNS"],"outbound":{
   "settings":{"vnext":[{"address":"192.0.2.2","port":$port,"users":[{"id":"$UUID","flow":"$1"}]}]},
   "streamSettings":{"network":"$transport",$xs"security":"reality","realitySettings":{"serverName":"$LAB_HOST",
     "fingerprint":"chrome","password":"$PUB","shortId":"0a1b","spiderX":"/"}}}}},
 "account":{"deviceId":"lab-device","connectToken":"lab-token","privateKey":"$(cat "$D/client.key")"},
 "prefs":{"protocol":"auto","killSwitch":false,"directSites":false},"country":"DE",
 "hosts":{"list":{"v":1,"issuedAt":"2026-01-01T00:00:00Z","expiresAt":"2099-01-01T00:00:00Z",
  "hosts":[{"host":"$LAB_HOST"}]}}}
EOF
}

cpu() { awk '{print $14 + $15}' "/proc/$spid/stat"; }
tick=$(getconf CLK_TCK)
# iperf3 download (server to client), printing Gbit/s and the service's CPU s/GB.
# UP=1 uploads instead.
run() {  # label, address, port, streams, [measure cpu]
    local c0 c1 out bytes dir=-R
    [ -n "${UP:-}" ] && dir=
    c0=$(cpu)
    out=$($C iperf3 -c "$2" -p "$3" -P "$4" -t "$secs" $dir -J)
    c1=$(cpu)
    bytes=$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bytes"])' <<<"$out")
    /usr/bin/python3 - "$1" "$4" "$bytes" "$secs" "$c0" "$c1" "$tick" "${5:-}" <<'PY'
import sys
label, streams, b, secs, c0, c1, tick, cpu = sys.argv[1:9]
b = int(b); gbit = b * 8 / float(secs) / 1e9
line = f"{label:28s} {streams} stream(s) {gbit:7.2f} Gbit/s"
if cpu:
    line += f"   service CPU {(int(c1) - int(c0)) / int(tick) / (b / 1e9):6.2f} s/GB"
print(line)
PY
}
connect() {  # start file
    $CTL start "$1" >/dev/null
    for _ in $(seq 60); do $CTL state | grep -q '"status":"connected"' && return 0; sleep 0.5; done
    echo "not connected: $($CTL state)" >&2
    return 1
}

one=${OVRIN_BENCH_ONE:-}
streams="1 4"
[ -n "$one" ] && streams=1
perfsecs=$((3 * secs + 1))
[ -n "$one" ] && perfsecs=$((secs + 1))
for n in $streams; do run "plain veth" 192.0.2.2 5202 $n; done
if [ -z "$one" ]; then
    UP=1 run "plain veth, upload" 192.0.2.2 5202 1
    "$lab" start-json "$D" >"$D/wg.json"
    connect "$D/wg.json"
    for n in 1 4; do run "WireGuard (service)" "$LAB_DNS" 5201 $n cpu; done
    UP=1 run "WireGuard (service), upload" "$LAB_DNS" 5201 1 cpu
    $CTL stop >/dev/null; sleep 1
fi
stealth_json xtls-rprx-vision >"$D/vision.json"
connect "$D/vision.json"
if [ -n "${OVRIN_BENCH_PERF:-}" ]; then
    perf record -q -g -F 499 -p "$spid" -o "$OVRIN_BENCH_PERF" -- sleep $perfsecs \
        >/dev/null 2>&1 &
    pids+=($!)
    perf record -q -g ${OVRIN_BENCH_PERF_OPTS:--F 499} -a -o "$OVRIN_BENCH_PERF.all" -- sleep $perfsecs \
        >/dev/null 2>&1 &
    pids+=($!)
fi
for n in $streams; do run "stealth raw + Vision" "$LAB_DNS" 5201 $n cpu; done
[ -z "$one" ] && UP=1 run "stealth Vision, upload" "$LAB_DNS" 5201 1 cpu
$CTL stop >/dev/null; sleep 1
stealth_json "" >"$D/raw.json"
connect "$D/raw.json"
for n in $streams; do run "stealth raw, no flow" "$LAB_DNS" 5201 $n cpu; done
$CTL stop >/dev/null; sleep 1
[ -n "$one" ] && exit 0
stealth_json "" stream-one >"$D/xhttp.json"
connect "$D/xhttp.json"
for n in 1 4; do run "stealth XHTTP stream-one" "$LAB_DNS" 5201 $n cpu; done
$CTL stop >/dev/null
