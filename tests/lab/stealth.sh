#!/usr/bin/env bash
# The stealth tunnel end to end in the lab: the service started with a
# REALITY connect result against tools/reality-server's VLESS handler, then
# HTTPS, DNS, a byte-exact download, a UDP flow carried as XUDP, the kill
# switch seen on the uplink, and stop leaving the client as it was. With an
# XHTTP mode the step is the XHTTP one (VLESS inside HTTP/2 requests, against
# the server's xhttp handler): the same traffic checks and stop.
#
#   tests/lab/stealth.sh BUILD_DIR [flow] [xhttp mode]
#     flow: xtls-rprx-vision (default) or none
#     xhttp mode: auto, stream-one, stream-up or packet-up (flow must be none)
#
# Prints one "ok"/"FAIL" line per check; exits non-zero on any failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
B=$(cd "$1" && pwd)
FLOW=${2:-xtls-rprx-vision}
[ "$FLOW" = none ] && FLOW=""
MODE=${3:-}
HANDLER=vless
[ -n "$MODE" ] && HANDLER=xhttp
D=/tmp/ovrin-lab.stealth$$
fails=0
check() {  # name, then a command that must succeed
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

LAB_DOWNLOAD_MB=${LAB_DOWNLOAD_MB:-100} "$here/lab.sh" up "$D" >/dev/null || exit 1
trap '"$here/lab.sh" down "$D" >/dev/null 2>&1' EXIT
. "$D/lab.env"
C="ip netns exec $LAB_CLIENT"
S="ip netns exec $LAB_SERVER"

keys=$("$B/tools/reality-server/reality-server" keygen)
PRIV=$(sed -n 's/privateKey: //p' <<<"$keys")
PUB=$(sed -n 's/publicKey: //p' <<<"$keys")
UUID=$(cat /proc/sys/kernel/random/uuid)
# The server resolves names with the lab's dnsmasq behind it.
echo "nameserver $LAB_DNS" >"/etc/netns/$LAB_SERVER/resolv.conf"
cat >"$D/reality.json" <<EOF
{"listen":"192.0.2.2:8443","privateKey":"$PRIV","shortIds":["0a1b"],"serverNames":["$LAB_HOST"],
 "target":"$LAB_DNS:443","maxTimeDiff":60000,"handler":"$HANDLER","path":"/tunnel/",
 "users":["$UUID"],"allow":["$LAB_DNS:*","$LAB_HOST:*"]}
EOF
chmod 600 "$D/reality.json"
$S "$B/tools/reality-server/reality-server" -config "$D/reality.json" -v >"$D/reality.log" 2>&1 &
echo $! >"$D/reality.pid"
# A UDP echo on a port other than 53 and 443.
$S /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 5000))
while True:
    d, a = s.recvfrom(65535); s.sendto(d, a)' &
echo $! >"$D/udpecho.pid"
# A TCP echo, for bytes the client sends.
$S /usr/bin/python3 -c '
import socket, threading
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", 5001)); l.listen()
def echo(c):
    while d := c.recv(65536): c.sendall(d)
    c.shutdown(socket.SHUT_WR)
while True: threading.Thread(target=echo, args=(l.accept()[0],), daemon=True).start()' &
echo $! >"$D/tcpecho.pid"

start_json() {  # killswitch [normal: WireGuard first, then the stealth step]
  local kind=stealth order='{"protocol":"vless-reality","transport":"raw"}' wg=""
  local record=tovo network=raw xs=""
  if [ -n "$MODE" ]; then
    order='{"protocol":"vless-reality","transport":"xhttp"}' record=tovoXhttp network=xhttp
    xs='"xhttpSettings":{"path":"/tunnel","mode":"'$MODE'"},'
  fi
  if [ "${2:-}" = normal ]; then
    kind=normal
    order='{"protocol":"wireguard"},'$order
    wg='"wireguard":{"address":"'$LAB_CLIENT_ADDR'","dns":["'$LAB_DNS'"],"mtu":1420,
  "peerPublicKey":"'$(cat "$D/server.pub")'","endpoint":"'$LAB_ENDPOINT'",
  "allowedIPs":["0.0.0.0/0","::/0"],"persistentKeepalive":25},'
  fi
  cat <<EOF
{"config":{"machineId":"lab-machine","locationId":"lab-stealth","kind":"$kind","countryCode":"DE",
 "city":{"en":"Lab"},"protocolOrder":[$order],$wg
 "$record":{"dns":["$LAB_DNS"],"outbound":{
   "settings":{"vnext":[{"address":"192.0.2.2","port":8443,"users":[{"id":"$UUID","flow":"$FLOW"}]}]},
   "streamSettings":{"network":"$network",$xs"security":"reality","realitySettings":{"serverName":"$LAB_HOST",
     "fingerprint":"chrome","password":"$PUB","shortId":"0a1b","spiderX":"/"}}}}},
 "account":{"deviceId":"lab-device","connectToken":"lab-token","privateKey":"$(cat "$D/client.key")"},
 "prefs":{"protocol":"auto","killSwitch":$1,"directSites":false},
 "country":"DE",
 "hosts":{"list":{"v":1,"issuedAt":"2026-01-01T00:00:00Z","expiresAt":"2099-01-01T00:00:00Z",
  "hosts":[{"host":"$LAB_HOST"}]}}}
EOF
}

mkdir -p "$D/pipe"
chmod 755 "$D" "$D/pipe"
# The lab CA is the service's trust store, for the probe through the core.
$C env SSL_CERT_FILE="$LAB_CA" OVRIN_PIPE_PATH="$D/pipe/sock" "$B/cmd/ovrin-service/ovrin-service" run \
  >"$D/service.log" 2>&1 &
echo $! >"$D/service.pid"
CTL="$C env OVRIN_PIPE_PATH=$D/pipe/sock $B/tools/ovrinctl/ovrinctl"
for _ in $(seq 50); do $CTL state >/dev/null 2>&1 && break; sleep 0.1; done
before=$($C sh -c 'ip route; ip -6 route; ip rule; nft list ruleset; cat /etc/resolv.conf')

protocol() {
  $CTL state | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin).get("protocol",""))'
}
connected() {
  for _ in $(seq 40); do
    $CTL state | grep -q '"status":"connected"' && return 0
    sleep 0.5
  done
  $CTL state
  return 1
}
start_json false >"$D/start.json"
check "start connects on the stealth step" sh -c "$CTL start $D/start.json >/dev/null && true"
check "connected" connected
check "protocol vless-reality" test "$(protocol)" = vless-reality
check "curl https through the tunnel" sh -c \
  "[ \"\$($C curl -sS --max-time 20 --cacert $LAB_CA https://$LAB_HOST/health)\" = ok ]"
check "DNS over UDP through the tunnel" sh -c "$C getent hosts $LAB_HOST | grep -q $LAB_DNS"
dl() {
  $C curl -sS --max-time 120 --cacert "$LAB_CA" -o "$D/dl.bin" \
    -w '%{size_download} bytes at %{speed_download} B/s\n' "https://$LAB_HOST/download.bin"
  cmp -s "$D/dl.bin" "$D/www/download.bin"
}
check "${LAB_DOWNLOAD_MB:-100} MB download byte-exact" dl
udp() {
  $C /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
for i in range(20):
    msg = b"xudp %d " % i + b"x" * (i * 300)
    s.sendto(msg, (sys.argv[1], 5000))
    d, a = s.recvfrom(65535)
    assert d == msg and a == (sys.argv[1], 5000), (d[:20], a)
' "$LAB_DNS"
}
check "UDP to port 5000 (XUDP) with answers from their source" udp
upload() {
  $C /usr/bin/python3 -c '
import os, socket, sys, threading
data = os.urandom(16 << 20)
s = socket.create_connection((sys.argv[1], 5001), timeout=30)
def send():
    s.sendall(data); s.shutdown(socket.SHUT_WR)
threading.Thread(target=send).start()
got = bytearray()
while d := s.recv(1 << 20): got += d
assert got == data, len(got)
' "$LAB_DNS"
}
check "16 MB upload echoed byte-exact" upload
if [ -n "$FLOW" ]; then
  check "server switched to direct copy both ways" sh -c \
    "grep -q 'direct copy from the client' $D/reality.log && grep -q 'direct copy to the client' $D/reality.log"
fi
check "stop" sh -c "$CTL stop >/dev/null"
sleep 2
after=$($C sh -c 'ip route; ip -6 route; ip rule; nft list ruleset; cat /etc/resolv.conf')
check "stop leaves the client as it was" test "$before" = "$after"
# The xhttp handler speaks nothing but HTTP/2: the traffic above went in
# XHTTP requests. The kill switch and the fallback are the raw step's.
if [ -n "$MODE" ]; then
  [ "$fails" -eq 0 ] || { echo "--- service log"; tail -20 "$D/service.log"; echo "--- server log"; tail -20 "$D/reality.log"; }
  exit "$fails"
fi

# With the kill switch on, nothing but the server's address leaves the uplink.
if command -v tcpdump >/dev/null; then
  start_json true >"$D/start-ks.json"
  $C tcpdump -i c0 -n -l -w "$D/uplink.pcap" 'not arp' >/dev/null 2>&1 &
  td=$!
  sleep 1
  $CTL start "$D/start-ks.json" >/dev/null
  check "connected with the kill switch" connected
  $C curl -sS --max-time 20 --cacert "$LAB_CA" "https://$LAB_HOST/health" >/dev/null
  $C getent hosts "$LAB_HOST" >/dev/null
  $C sh -c 'curl -s --max-time 2 http://198.51.100.1/ >/dev/null; true'
  $CTL stop >/dev/null
  sleep 1
  kill "$td"; wait "$td" 2>/dev/null
  # Link-local IPv6 (neighbour discovery, multicast listener reports, which
  # carry a hop-by-hop header) never leaves the link.
  keep='not host 192.0.2.2 and not (ip6 and (src net fe80::/10 or dst net ff02::/16))'
  other=$(tcpdump -r "$D/uplink.pcap" -n "$keep" 2>/dev/null | wc -l)
  total=$(tcpdump -r "$D/uplink.pcap" -n 2>/dev/null | wc -l)
  echo "     uplink capture: $total packets, $other not to or from 192.0.2.2"
  tcpdump -r "$D/uplink.pcap" -n "$keep" 2>/dev/null | head -5 | sed 's/^/     /'
  check "kill switch: only the server's address on the uplink" test "$other" -eq 0 -a "$total" -gt 0
else
  echo "skip kill switch capture (no tcpdump)"
fi
# A normal location whose WireGuard UDP the router drops ends connected on the
# stealth step.
ip netns exec "$LAB_NET" nft -f - <<EOF
table inet ovrinlabdrop {
  chain f {
    type filter hook forward priority 0;
    udp dport 51820 drop
  }
}
EOF
start_json false normal >"$D/start-normal.json"
t0=$(date +%s)
$CTL start "$D/start-normal.json" >/dev/null
fallback() {
  for _ in $(seq 120); do
    $CTL state | grep -q '"status":"connected"' && break
    sleep 0.5
  done
  [ "$(protocol)" = vless-reality ]
}
check "normal to stealth fallback when WireGuard is dropped" fallback
echo "     connected after $(( $(date +%s) - t0 )) s on $(protocol)"
check "traffic on the fallback" sh -c \
  "[ \"\$($C curl -sS --max-time 20 --cacert $LAB_CA https://$LAB_HOST/health)\" = ok ]"
$CTL stop >/dev/null

[ "$fails" -eq 0 ] || { echo "--- service log"; tail -20 "$D/service.log"; echo "--- server log"; tail -20 "$D/reality.log"; }
exit "$fails"
