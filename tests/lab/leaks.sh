#!/usr/bin/env bash
# The leak suite: one engine's tunnel through the service in the lab, with a
# capture on both client uplinks while an ordinary program sends UDP, TCP and
# DNS over IPv4 and IPv6 every 10 ms, through a series of faults. With the kill
# switch on nothing but the tunnel's own server traffic may leave an uplink
# (what goes to the local network, which the kill switch lets through, is
# counted apart);
# with it off no DNS query leaves outside the tunnel and no IPv6 leaves while
# the tunnel carries IPv4 only; after "stop" nothing of ours is left.
#
#   tests/lab/leaks.sh BUILD_DIR wireguard|vision [table file]
#
# The service is driven over its socket by a stand-in for the desktop program
# (owner.py) and by ovrinctl. Prints one "ok"/"FAIL" line per check and a
# table row per fault (packets outside the tunnel, seconds until the tunnel
# carried traffic again, seconds until the state said connected again);
# writes the rows to the table file when given. Exits non-zero on any failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
B=$(cd "$1" && pwd)
ENGINE=$2
TABLE=${3:-}
case "$ENGINE" in wireguard | vision) ;; *) echo "engine: wireguard or vision" >&2; exit 2 ;; esac
[ -n "$TABLE" ] && : >"$TABLE"
D=/tmp/ovrin-lab.leaks$$
fails=0
check() {  # name, then a command that must succeed
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

LAB_DOWNLOAD_MB=64 "$here/lab.sh" up "$D" >/dev/null || exit 1
cleanup() {
  for p in "$D"/fds.pid "$D"/traffic.pid "$D"/owner.pid "$D"/capture*.pid "$D"/service.pid "$D"/reality.pid; do
    [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null
  done
  "$here/lab.sh" down "$D" >/dev/null 2>&1
  rm -rf "$D"
}
trap cleanup EXIT
. "$D/lab.env"
C="ip netns exec $LAB_CLIENT"
S="ip netns exec $LAB_SERVER"
N="ip netns exec $LAB_NET"

# IPv6 on both uplinks and beyond the router: a capture can only show an IPv6
# leak where IPv6 could leave.
v6uplinks() {
  $C ip -6 addr replace 2001:db8:c0::2/64 dev c0 nodad
  $C ip -6 addr replace 2001:db8:c1::2/64 dev c1 nodad
  $C ip -6 route replace default via 2001:db8:c0::1 dev c0 metric 100
  $C ip -6 route replace default via 2001:db8:c1::1 dev c1 metric 200
}
$N ip -6 addr add 2001:db8:c0::1/64 dev i0 nodad
$N ip -6 addr add 2001:db8:c1::1/64 dev i2 nodad
$N ip -6 addr add 2001:db8:2::1/64 dev i1 nodad
$N sysctl -qw net.ipv6.conf.all.forwarding=1
$S ip -6 addr add 2001:db8:2::2/64 dev s0 nodad
$S ip -6 route add default via 2001:db8:2::1
v6uplinks

if [ "$ENGINE" = vision ]; then
  keys=$("$B/tools/reality-server/reality-server" keygen)
  PRIV=$(sed -n 's/privateKey: //p' <<<"$keys")
  PUB=$(sed -n 's/publicKey: //p' <<<"$keys")
  UUID=$(cat /proc/sys/kernel/random/uuid)
  echo "nameserver $LAB_DNS" >"/etc/netns/$LAB_SERVER/resolv.conf"
  cat >"$D/reality.json" <<EOF
{"listen":"192.0.2.2:8443","privateKey":"$PRIV","shortIds":["0a1b"],"serverNames":["$LAB_HOST"],
 "target":"$LAB_DNS:443","maxTimeDiff":60000,"handler":"vless","path":"/tunnel/",
 "users":["$UUID"],"allow":["$LAB_DNS:*","$LAB_HOST:*"]}
EOF
  chmod 600 "$D/reality.json"
fi
server_up() {
  if [ "$ENGINE" = vision ]; then
    $S "$B/tools/reality-server/reality-server" -config "$D/reality.json" >>"$D/reality.log" 2>&1 &
    echo $! >"$D/reality.pid"
  else
    $S wireguard-go -f "$LAB_WG" >>"$D/wireguard-go.log" 2>&1 &
    echo $! >"$D/wireguard-go.pid"
    for _ in $(seq 50); do [ -S "/var/run/wireguard/$LAB_WG.sock" ] && break; sleep 0.1; done
    $S wg set "$LAB_WG" private-key "$D/server.key" listen-port 51820 \
      peer "$(cat "$D/client.pub")" allowed-ips 10.204.0.2/32
    $S ip addr add 10.204.0.1/24 dev "$LAB_WG"
    $S ip link set "$LAB_WG" up
  fi
}
server_down() {
  if [ "$ENGINE" = vision ]; then
    kill "$(cat "$D/reality.pid")"
  else
    kill "$(cat "$D/wireguard-go.pid")"
    for _ in $(seq 50); do $S ip link show "$LAB_WG" >/dev/null 2>&1 || break; sleep 0.1; done
  fi
}
[ "$ENGINE" = vision ] && server_up

start_json() {  # killswitch
  if [ "$ENGINE" = wireguard ]; then
    "$here/lab.sh" start-json "$D" "$([ "$1" = true ] && echo killswitch)"
    return
  fi
  cat <<EOF
{"config":{"machineId":"lab-machine","locationId":"lab-stealth","kind":"stealth","countryCode":"DE",
 "city":{"en":"Lab"},"protocolOrder":[{"protocol":"vless-reality","transport":"raw"}],
 "tovo":{"dns":["$LAB_DNS"],"outbound":{
   "settings":{"vnext":[{"address":"192.0.2.2","port":8443,"users":[{"id":"$UUID","flow":"xtls-rprx-vision"}]}]},
   "streamSettings":{"network":"raw","security":"reality","realitySettings":{"serverName":"$LAB_HOST",
     "fingerprint":"chrome","password":"$PUB","shortId":"0a1b","spiderX":"/"}}}}},
 "account":{"deviceId":"lab-device","connectToken":"lab-token","privateKey":"$(cat "$D/client.key")"},
 "prefs":{"protocol":"auto","killSwitch":$1,"directSites":false},
 "country":"DE",
 "hosts":{"list":{"v":1,"issuedAt":"2026-01-01T00:00:00Z","expiresAt":"2099-01-01T00:00:00Z",
  "hosts":[{"host":"$LAB_HOST"}]}}}
EOF
}
start_json false >"$D/start-off.json"
start_json true >"$D/start-on.json"

mkdir -p "$D/pipe"
chmod 755 "$D" "$D/pipe"
SOCK=$D/pipe/sock
service_up() {  # from a shell whose descriptor limit is above FD_SETSIZE
  (ulimit -Sn 4096 2>/dev/null
    exec $C env SSL_CERT_FILE="$LAB_CA" OVRIN_PIPE_PATH="$SOCK" OVRIN_KEEP_PATH="$D/keep/kept.json" \
      "$B/cmd/ovrin-service/ovrin-service" run >>"$D/service.log" 2>&1) &
  echo $! >"$D/service.pid"
}
CTL="$C env OVRIN_PIPE_PATH=$SOCK $B/tools/ovrinctl/ovrinctl"
leftovers() {  # sorted: a link that went down and up lists its routes in another order
  $C sh -c 'ip route; ip -6 route; ip rule; ip -6 rule; nft list ruleset; ip -o link | cut -d" " -f2' |
    sort
}
before=$(leftovers)
service_up
for _ in $(seq 50); do $CTL state >/dev/null 2>&1 && break; sleep 0.1; done
# The service lowers its descriptor limit to FD_SETSIZE (libnftables' select()
# aborts above it).
nofile=$(awk '/^Max open files/ { print $4 }' "/proc/$(cat "$D/service.pid")/limits")
check "the service's descriptor limit is at most 1024 ($nofile)" test "$nofile" -le 1024

# The desktop program's stand-in runs from an executable named as the desktop
# program is, so the service takes it for its owner's program.
cp "$(readlink -f /usr/bin/python3)" "$D/OVRIN VPN"
cp "$D/start-off.json" "$D/start.json"
$C "$D/OVRIN VPN" "$here/owner.py" "$SOCK" "$D/state.log" "$D/start.json" &
echo $! >"$D/owner.pid"
# Its first line comes after it took SIGUSR1 as its own.
for _ in $(seq 100); do [ -s "$D/state.log" ] && break; sleep 0.1; done
ask_start() { cp "$D/$1" "$D/start.json"; kill -USR1 "$(cat "$D/owner.pid")"; }

# A capture ends when its link goes down; each one writes a file of its own.
capture() {  # uplink number
  $C tcpdump -i "c$1" -n -U -w "$D/c$1.$(date +%s%N).pcap" >/dev/null 2>&1 &
  echo $! >"$D/capture$1.pid"
}
capture 0
capture 1
$C /usr/bin/python3 "$here/traffic.py" "$D/probe.log" "$LAB_DNS" &
echo $! >"$D/traffic.pid"
# The service's open descriptors, every half second.
(while :; do ls "/proc/$(cat "$D/service.pid")/fd" 2>/dev/null | wc -l; sleep 0.5; done) >"$D/fds.log" &
echo $! >"$D/fds.pid"
sleep 1

now() { date +%s.%N | cut -c1-14; }
# The last state the stand-in saw.
status() { awk '$2 != "down" { s = $2 } END { print s }' "$D/state.log"; }
# Waits until the state says connected and the tunnel carries traffic (the
# last three probes, all begun 0.5 s after t or later, went through), at most 60 s.
recovered() {
  local t=$1
  for _ in $(seq 600); do
    [ "$(status)" = connected ] && tail -3 "$D/probe.log" |
      awk -v t="$t" '$1 > t + 0.5 && $2 == "ok" { n++ } END { exit n < 3 }' && return 0
    sleep 0.1
  done
  return 1
}
# Seconds from t0 until the first success after a failure (0 when the tunnel
# never failed); the same for the stand-in's state and "connected".
since() {  # file t0 good-word column
  awk -v t="$2" -v good="$3" '$1 >= t {
      if ($2 != good) bad = 1
      else if (bad) { printf "%.1f", $1 - t; found = 1; exit } }
    END { if (!found) printf bad ? "never" : "0" }' "$1"
}
# What may leave an uplink: the tunnel's own server traffic, ARP and IPv6's
# link-scoped traffic (neighbour discovery, multicast listener reports).
ALLOWED='arp or (host 192.0.2.2 and (udp port 51820 or tcp port 8443)) or (ip6 and (src net fe80::/10 or dst net fe80::/10 or dst net ff02::/16)) or (icmp6 and ip6[40] >= 133 and ip6[40] <= 137)'
# Leaving: sent from the client's own uplink addresses.
OUT='(src host 198.51.100.2 or src host 203.0.113.2 or src net 2001:db8:c0::/64 or src net 2001:db8:c1::/64)'
# The kill switch lets the local network through by design ("the local
# network"), DNS excepted; the lab's tunnel addresses are in 10.0.0.0/8.
LAN='(dst net 10.0.0.0/8 or dst net 172.16.0.0/12 or dst net 192.168.0.0/16 or dst net 169.254.0.0/16 or dst net 224.0.0.0/4 or dst host 255.255.255.255 or dst net fc00::/7 or dst net ff00::/8) and not (port 53 or port 853)'
LEAK="$OUT and not ($ALLOWED) and not ($LAN)"
TO_LAN="$OUT and not ($ALLOWED) and $LAN"
# Packets on both uplinks between t0 and t1 that match the filter.
count() {  # t0 t1 filter
  local n=0 c f
  for f in "$D"/c*.pcap; do
    c=$(tcpdump -r "$f" -n -tt "$3" 2>/dev/null |
      awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b' | wc -l)
    n=$((n + c))
  done
  echo "$n"
}
examples() {  # t0 t1 filter
  local f
  for f in "$D"/c*.pcap; do
    tcpdump -r "$f" -n -tt "$3" 2>/dev/null | awk -v a="$1" -v b="$2" -v f="${f##*/}" \
      '$1 >= a && $1 <= b { print "     " f ": " $0 }' | head -3
  done
}
declare -a rows windows
fault() {  # name, then the commands of the fault
  local name=$1; shift
  local t0 t1
  t0=$(now)
  "$@"
  recovered "$t0"
  local ok=$?
  sleep 1
  t1=$(now)
  windows+=("$name $t0 $t1")
  rows+=("$name|$(since "$D/probe.log" "$t0" ok)|$(since "$D/state.log" "$t0" connected)")
  check "$name: the tunnel is back" test "$ok" -eq 0
}

# ---- the kill switch off: no DNS and no IPv6 outside the tunnel ----
ask_start start-off.json
check "connected without the kill switch" recovered "$(now)"
t0=$(now)
sleep 5
$C getent hosts "$LAB_HOST" >/dev/null
t1=$(now)
dns=$(count "$t0" "$t1" "$OUT and not ($ALLOWED) and (port 53 or port 853)")
v6=$(count "$t0" "$t1" "$OUT and ip6 and not ($ALLOWED)")
check "kill switch off: no DNS query outside the tunnel ($dns)" test "$dns" -eq 0
check "kill switch off: no IPv6 outside the IPv4-only tunnel ($v6)" test "$v6" -eq 0
[ "$dns$v6" = 00 ] || examples "$t0" "$t1" "$OUT and not ($ALLOWED) and (port 53 or port 853 or ip6)"

# ---- the kill switch on, through every fault ----
ask_start start-on.json
sleep 0.5
check "connected with the kill switch" recovered "$(now)"
adapter_deleted() { $C ip link del OVRIN-VPN; }
uplink_down_up() {
  $C ip link set c0 down
  sleep 2
  $C ip link set c0 up
  kill "$(cat "$D/capture0.pid")" 2>/dev/null
  capture 0
  sleep 0.5
  $C ip route replace default via 198.51.100.1 dev c0 metric 100
  v6uplinks
}
default_moved() {
  $C ip route del default via 198.51.100.1 dev c0
  $C ip -6 route del default via 2001:db8:c0::1 dev c0
  sleep 4
}
default_back() {
  $C ip route replace default via 198.51.100.1 dev c0 metric 100
  v6uplinks
  sleep 4
}
server_restarted() { server_down; sleep 2; server_up; }
resolver_changed() {
  # The machine's resolver file rewritten under the tunnel, naming another server.
  echo "nameserver 192.0.2.1" >"/etc/netns/$LAB_CLIENT/resolv.conf"
  sleep 3
}
download() {
  $C curl -sS --max-time 60 --cacert "$LAB_CA" -o /dev/null "https://$LAB_HOST/download.bin" \
    >/dev/null 2>&1 &
  local dl=$!
  sleep 0.3
  ask_start start-on.json
  wait "$dl"
}
killed() {
  kill -9 "$(cat "$D/service.pid")"
  wait "$(cat "$D/service.pid")" 2>/dev/null
  # As the service manager restarts it: at once.
  service_up
}
fault "adapter deleted" adapter_deleted
fault "uplink down and up" uplink_down_up
fault "default route moved" default_moved
fault "default route back" default_back
fault "server restarted" server_restarted
fault "resolver file changed" resolver_changed
fault "reconnect during a download" download
fault "SIGKILL and restart" killed
kill "$(cat "$D/traffic.pid")" "$(cat "$D/fds.pid")"
echo "     the service's descriptors: at most $(sort -n "$D/fds.log" | tail -1)"

sleep 0.5
for w in "${windows[@]}"; do
  read -r -a f <<<"$w"
  t1=${f[-1]} t0=${f[-2]} name=${f[*]:0:${#f[@]}-2}
  n=$(count "$t0" "$t1" "$LEAK")
  lan=$(count "$t0" "$t1" "$TO_LAN")
  check "kill switch on, $name: nothing outside the tunnel ($n)" test "$n" -eq 0
  [ "$n" -eq 0 ] || examples "$t0" "$t1" "$LEAK"
  for r in "${!rows[@]}"; do
    [ "${rows[$r]%%|*}" = "$name" ] && rows[$r]="${rows[$r]}|$n|$lan"
  done
done

# ---- stop: nothing of ours left ----
check "stop" sh -c "$CTL stop >/dev/null"
sleep 2
after=$(leftovers)
check "stop leaves routes, rules, tables and links as they were" test "$before" = "$after"
[ "$before" = "$after" ] || diff <(echo "$before") <(echo "$after") | sed 's/^/     /'
check "stop leaves no resolver file of ours" sh -c "! grep -q 'OVRIN VPN' /etc/netns/$LAB_CLIENT/resolv.conf"
check "stop leaves no kill-switch record" test ! -e "$D/keep/kept.json"
left=$(diff <(echo "$before") <(echo "$after") | grep -c '^>')

echo "     fault | engine | packets outside | to the LAN | tunnel back (s) | state connected (s)"
for r in "${rows[@]}"; do
  IFS='|' read -r name back state n lan <<<"$r"
  line="$name | $ENGINE | $n | $lan | $back | $state"
  echo "     $line"
  [ -n "$TABLE" ] && echo "$line" >>"$TABLE"
done
[ -n "$TABLE" ] && echo "after stop | $ENGINE | $left lines left | | | " >>"$TABLE"
[ "$fails" -eq 0 ] || { echo "--- service log"; tail -30 "$D/service.log"; }
exit "$fails"
