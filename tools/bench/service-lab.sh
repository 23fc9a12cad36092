# Sourced by the benchmarks that run the service itself in the lab: the lab
# (our wgdev as the WireGuard peer, so that the peer is not the limit), the
# lab's REALITY servers (tools/reality-server: VLESS on 192.0.2.2:8443, XHTTP
# on :8444), iperf3 servers (through the tunnel on the lab's DNS address port
# 5201, outside it on 192.0.2.2 port 5202) and the service started over its
# socket as the desktop program starts it.
#
# Needs B (the build directory) and here (the tree). LAB_SHAPE=1 in the
# environment puts the client's uplink through the lab's shaper (SHAPE then
# names its state for tests/lab/shape.sh). Gives D (the lab), C and S (run in
# the client's and the server's namespace), CTL (ovrinctl), spid (the
# service), and the functions below. The lab goes on EXIT.

lab=$here/tests/lab/lab.sh
D=/tmp/ovrin-lab.bench$$
SHAPE=$D/shape
pids=()
svc=
cleanup() {
    for p in "${pids[@]}" $svc; do kill "$p" 2>/dev/null || true; done
    "$lab" down "$D" >/dev/null 2>&1 || true
}
trap cleanup EXIT
LAB_PEER_DEVICE="$B/src/wg/wgdev" "$lab" up "$D" >/dev/null
# shellcheck disable=SC1091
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
CTL="$C env OVRIN_PIPE_PATH=$D/pipe/sock $B/tools/ovrinctl/ovrinctl"

# Starts the service (again), with extra environment (NAME=value ...).
service_up() {
    service_down
    $C env SSL_CERT_FILE="$LAB_CA" OVRIN_PIPE_PATH="$D/pipe/sock" "$@" \
      "$B/cmd/ovrin-service/ovrin-service" run >>"$D/service.log" 2>&1 &
    svc=$!
    # The service's own process (ip netns exec execs it).
    spid=$svc
    for _ in $(seq 50); do $CTL state >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "the service did not answer" >&2
    return 1
}
service_down() {
    [ -n "$svc" ] || return 0
    kill "$svc" 2>/dev/null || true
    wait "$svc" 2>/dev/null || true
    svc=
}

# A "start" record for the lab's REALITY server: flow [xhttp mode].
stealth_json() {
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

# Writes the start records: $D/wg.json, vision.json, raw.json, xhttp.json.
start_records() {
    "$lab" start-json "$D" >"$D/wg.json"
    stealth_json xtls-rprx-vision >"$D/vision.json"
    stealth_json "" >"$D/raw.json"
    stealth_json "" stream-one >"$D/xhttp.json"
}

cpu() { [ -n "${spid:-}" ] && awk '{print $14 + $15}' "/proc/$spid/stat" || echo 0; }
tick=$(getconf CLK_TCK)

# Starts the tunnel of a start record and waits for "connected".
connect() {  # start file
    $CTL start "$1" >/dev/null
    for _ in $(seq 300); do $CTL state | grep -q '"status":"connected"' && return 0; sleep 0.1; done
    echo "not connected: $($CTL state)" >&2
    return 1
}
disconnect() {
    $CTL stop >/dev/null
    for _ in $(seq 50); do $CTL state | grep -q '"status":"disconnected"' && return 0; sleep 0.1; done
}

# One iperf3 run from the client: prints "<bytes> <cpu ticks of the service>".
# UP=1 uploads; otherwise the server sends (a download). CC names the
# congestion control of iperf3's own connections (else the system's).
iperf_bytes() {  # address, port, streams, seconds
    local c0 c1 out dir=-R
    [ -n "${UP:-}" ] && dir=
    c0=$(cpu)
    out=$($C iperf3 -c "$1" -p "$2" -P "$3" -t "$4" $dir ${CC:+-C "$CC"} -J) || true
    c1=$(cpu)
    # A failed run says why on stderr and counts as nothing carried.
    printf '%s %s\n' "$(/usr/bin/python3 -c '
import json, sys
d = json.load(sys.stdin)
if "error" in d: print("iperf3:", d["error"], file=sys.stderr)
print(d.get("end", {}).get("sum_received", {}).get("bytes", 0))' <<<"$out")" "$((c1 - c0))"
}
