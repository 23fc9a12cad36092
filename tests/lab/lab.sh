#!/usr/bin/env bash
# The lab: a small world in network namespaces for the service and its tests.
#
#   client (ovl<id>c)  c0 198.51.100.2/24 (default, metric 100)
#                      c1 203.0.113.2/24 (default, metric 200)
#        |
#   internet (ovl<id>i)  router: 198.51.100.1, 203.0.113.1, 192.0.2.1
#        |
#   server (ovl<id>s)  s0 192.0.2.2/24; WireGuard peer (wireguard-go, or the
#                      program LAB_PEER_DEVICE names that takes `<ifname> -m
#                      1420` and serves the wg socket, e.g. our wgdev; set up
#                      with wg) on 192.0.2.2:51820 with tunnel address
#                      10.204.0.1/24; dnsmasq on 10.204.0.1 answering
#                      api.ovrin.lab = 10.204.0.1; an HTTPS host (nghttpd) on
#                      port 443 with a certificate of a lab CA made here.
#
#   lab.sh up <dir>             builds the world; writes <dir>/lab.env
#   lab.sh down <dir>           tears it down (safe to repeat)
#   lab.sh start-json <dir> [killswitch]
#                               prints a "start" record for the lab peer
#   lab.sh reality <dir> <reality-server>
#                               adds two REALITY servers (tools/reality-server)
#                               on the server: VLESS with Vision on
#                               192.0.2.2:8443 and XHTTP (path /tunnel/) on
#                               192.0.2.2:8444, camouflaged as the HTTPS
#                               host; their users are the lines of
#                               <dir>/reality-users (read on change), first
#                               one lab user; writes LAB_REALITY_* to lab.env
#   lab.sh sweep                removes labs whose creator has gone
#
# With LAB_SHAPE=1 the client's first uplink (c0 - i0) runs through a shaper
# (tests/lab/shape.sh, state in <dir>/shape): `shape.sh set <dir>/shape rtt=80
# loss=0.5` gives it a user's delay and loss; it starts unshaped at 100 Mbit/s.
#
# Needs root. Touches nothing outside the namespaces it makes, except the
# per-namespace resolver files under /etc/netns/<ns>/ and wireguard-go's
# socket /var/run/wireguard/<ifname>.sock, both removed by down.
set -Eeuo pipefail

here=$(cd "$(dirname "$0")" && pwd)

die() { echo "lab: $*" >&2; exit 1; }

load() {
  local dir=$1
  [ -f "$dir/lab.env" ] || die "no lab in $dir"
  # shellcheck disable=SC1091
  . "$dir/lab.env"
}

down() {
  local dir=$1
  [ -f "$dir/lab.env" ] || return 0
  load "$dir"
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    local pid
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    rm -f "$f"
  done
  for ns in "$LAB_CLIENT" "$LAB_NET" "$LAB_SERVER"; do
    # Whatever still runs in the namespace goes with it.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [ "$pid" = $$ ] || [ "$pid" = "$PPID" ] || kill "$pid" 2>/dev/null || true
    done
  done
  sleep 0.2
  for ns in "$LAB_CLIENT" "$LAB_NET" "$LAB_SERVER"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [ "$pid" = $$ ] || [ "$pid" = "$PPID" ] || kill -9 "$pid" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  "$here/shape.sh" down "$dir/shape"
  rm -f "/var/run/wireguard/$LAB_WG.sock"
  rm -f "$dir/lab.env"
}

wait_for() {  # what, tries of 0.1 s, command...
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  die "$what did not come up"
}

up() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -f "$dir/lab.env" ] && die "a lab already runs in $dir"
  local id=${LAB_ID:-$$}
  local c=ovl${id}c i=ovl${id}i s=ovl${id}s wgif=ovw${id}
  cat >"$dir/lab.env" <<EOF
LAB_DIR=$dir
LAB_OWNER=${LAB_OWNER:-$PPID}
LAB_CLIENT=$c
LAB_NET=$i
LAB_SERVER=$s
LAB_WG=$wgif
LAB_ENDPOINT=192.0.2.2:51820
LAB_CLIENT_ADDR=10.204.0.2/32
LAB_DNS=10.204.0.1
LAB_HOST=api.ovrin.lab
LAB_CA=$dir/ca.pem
EOF
  # Any failure from here on leaves nothing behind.
  trap 'down "$dir"' ERR

  for ns in "$c" "$i" "$s"; do
    ip netns add "$ns"
    mkdir -p "/etc/netns/$ns"
    echo "nameserver 198.51.100.1" >"/etc/netns/$ns/resolv.conf"
    ip -n "$ns" link set lo up
  done
  if [ -n "${LAB_SHAPE:-}" ]; then
    SHAPE_ID=$id "$here/shape.sh" link "$dir/shape" "$c" c0 "$i" i0
  else
    ip link add c0 netns "$c" type veth peer name i0 netns "$i"
  fi
  ip link add c1 netns "$c" type veth peer name i2 netns "$i"
  ip link add s0 netns "$s" type veth peer name i1 netns "$i"
  ip -n "$c" addr add 198.51.100.2/24 dev c0
  ip -n "$c" addr add 203.0.113.2/24 dev c1
  ip -n "$i" addr add 198.51.100.1/24 dev i0
  ip -n "$i" addr add 203.0.113.1/24 dev i2
  ip -n "$i" addr add 192.0.2.1/24 dev i1
  ip -n "$s" addr add 192.0.2.2/24 dev s0
  for l in c0 c1; do ip -n "$c" link set "$l" up; done
  for l in i0 i1 i2; do ip -n "$i" link set "$l" up; done
  ip -n "$s" link set s0 up
  ip -n "$c" route add default via 198.51.100.1 dev c0 metric 100
  ip -n "$c" route add default via 203.0.113.1 dev c1 metric 200
  ip -n "$s" route add default via 192.0.2.1
  ip netns exec "$i" sysctl -qw net.ipv4.ip_forward=1

  # The lab CA and the API host's certificate.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=OVRIN lab CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=api.ovrin.lab" -keyout "$dir/host.key" -out "$dir/host.csr" 2>/dev/null
  printf 'subjectAltName=DNS:api.ovrin.lab\nextendedKeyUsage=serverAuth\n' >"$dir/host.ext"
  openssl x509 -req -in "$dir/host.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/host.ext" -out "$dir/host.pem" 2>/dev/null

  # Keys: the server's and the client device's.
  umask 077
  wg genkey >"$dir/server.key"
  wg pubkey <"$dir/server.key" >"$dir/server.pub"
  wg genkey >"$dir/client.key"
  wg pubkey <"$dir/client.key" >"$dir/client.pub"
  umask 022

  # The WireGuard peer: by default one that we did not write.
  mkdir -p /var/run/wireguard
  if [ -n "${LAB_PEER_DEVICE:-}" ]; then
    ip netns exec "$s" "$LAB_PEER_DEVICE" "$wgif" -m 1420 >"$dir/wireguard-go.log" 2>&1 &
  else
    ip netns exec "$s" wireguard-go -f "$wgif" >"$dir/wireguard-go.log" 2>&1 &
  fi
  echo $! >"$dir/wireguard-go.pid"
  wait_for "the WireGuard peer" 50 ip -n "$s" link show "$wgif"
  wait_for "the WireGuard peer's socket" 50 test -S "/var/run/wireguard/$wgif.sock"
  ip netns exec "$s" wg set "$wgif" private-key "$dir/server.key" listen-port 51820 \
    peer "$(cat "$dir/client.pub")" allowed-ips 10.204.0.2/32
  ip -n "$s" addr add 10.204.0.1/24 dev "$wgif"
  ip -n "$s" link set "$wgif" up

  ip netns exec "$s" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-dynamic --listen-address=10.204.0.1 --local=/ovrin.lab/ \
    --host-record=api.ovrin.lab,10.204.0.1 --pid-file= --user=root \
    >"$dir/dnsmasq.log" 2>&1 &
  echo $! >"$dir/dnsmasq.pid"

  mkdir -p "$dir/www"
  echo ok >"$dir/www/health"
  head -c "${LAB_DOWNLOAD_MB:-32}M" /dev/urandom >"$dir/www/download.bin"
  ip netns exec "$s" nghttpd -d "$dir/www" 443 "$dir/host.key" \
    "$dir/host.pem" >"$dir/nghttpd.log" 2>&1 &
  echo $! >"$dir/nghttpd.pid"
  wait_for "the HTTPS host" 50 ip netns exec "$s" bash -c 'exec 3<>/dev/tcp/10.204.0.1/443'
  trap - ERR
}

reality() {
  local dir=$1 bin=$2
  load "$dir"
  [ -z "${LAB_REALITY_RAW:-}" ] || die "the REALITY servers already run in $dir"
  [ -x "$bin" ] || die "no reality-server at $bin"
  local keys priv pub uuid
  keys=$("$bin" keygen)
  priv=$(sed -n 's/privateKey: //p' <<<"$keys")
  pub=$(sed -n 's/publicKey: //p' <<<"$keys")
  uuid=$(cat /proc/sys/kernel/random/uuid)
  echo "$uuid" >"$dir/reality-users"
  # The servers resolve names with the lab's dnsmasq behind them.
  echo "nameserver $LAB_DNS" >"/etc/netns/$LAB_SERVER/resolv.conf"
  # What the tunnels may reach: the server's hosts, and the router's address
  # where the development backend of a lab run listens.
  local allow='"10.204.0.0/24:*","192.0.2.0/24:*","198.51.100.1:443","api.ovrin.lab:*"'
  umask 077
  for kind in raw xhttp; do
    local port=8443 handler=vless
    [ "$kind" = xhttp ] && port=8444 handler=xhttp
    cat >"$dir/reality-$kind.json" <<EOF
{"listen":"192.0.2.2:$port","privateKey":"$priv","shortIds":["0a1b"],"serverNames":["$LAB_HOST"],
 "target":"$LAB_DNS:443","maxTimeDiff":60000,"handler":"$handler","path":"/tunnel/",
 "usersFile":"$dir/reality-users","allow":[$allow]}
EOF
  done
  umask 022
  for kind in raw xhttp; do
    ip netns exec "$LAB_SERVER" "$bin" -config "$dir/reality-$kind.json" -v \
      >"$dir/reality-$kind.log" 2>&1 &
    echo $! >"$dir/reality-$kind.pid"
  done
  wait_for "the REALITY server (raw)" 50 ip netns exec "$LAB_SERVER" bash -c 'exec 3<>/dev/tcp/192.0.2.2/8443'
  wait_for "the REALITY server (xhttp)" 50 ip netns exec "$LAB_SERVER" bash -c 'exec 3<>/dev/tcp/192.0.2.2/8444'
  cat >>"$dir/lab.env" <<EOF
LAB_REALITY_RAW=192.0.2.2:8443
LAB_REALITY_XHTTP=192.0.2.2:8444
LAB_REALITY_PATH=/tunnel/
LAB_REALITY_NAME=$LAB_HOST
LAB_REALITY_PUB=$pub
LAB_REALITY_SHORTID=0a1b
LAB_REALITY_USERS=$dir/reality-users
LAB_REALITY_UUID=$uuid
EOF
}

start_json() {
  local dir=$1 ks=false
  [ "${2:-}" = killswitch ] && ks=true
  load "$dir"
  local priv
  priv=$(cat "$dir/client.key")
  cat <<EOF
{"config":{"machineId":"lab-machine","locationId":"lab-1","kind":"normal","countryCode":"DE",
 "city":{"en":"Lab"},"protocolOrder":[{"protocol":"wireguard"}],
 "wireguard":{"address":"$LAB_CLIENT_ADDR","dns":["$LAB_DNS"],"mtu":1420,
  "peerPublicKey":"$(cat "$dir/server.pub")","endpoint":"$LAB_ENDPOINT",
  "allowedIPs":["0.0.0.0/0","::/0"],"persistentKeepalive":25}},
 "account":{"deviceId":"lab-device","connectToken":"lab-token","privateKey":"$priv"},
 "prefs":{"protocol":"wireguard","killSwitch":$ks,"directSites":false},
 "country":"DE",
 "hosts":{"list":{"v":1,"issuedAt":"2026-01-01T00:00:00Z","expiresAt":"2099-01-01T00:00:00Z",
  "hosts":[{"host":"$LAB_HOST"}]}}}
EOF
}

sweep() {
  for f in /tmp/ovrin-lab.*/lab.env; do
    [ -f "$f" ] || continue
    owner=$(sed -n 's/^LAB_OWNER=//p' "$f")
    if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then down "$(dirname "$f")"; fi
  done
}

[ "$(id -u)" -eq 0 ] || die "needs root"
cmd=${1:-}
case "$cmd" in
  up) [ $# -eq 2 ] || die "usage: lab.sh up <dir>"; up "$2" ;;
  down) [ $# -eq 2 ] || die "usage: lab.sh down <dir>"; down "$2" ;;
  start-json) [ $# -ge 2 ] || die "usage: lab.sh start-json <dir> [killswitch]"; start_json "$2" "${3:-}" ;;
  reality) [ $# -eq 3 ] || die "usage: lab.sh reality <dir> <reality-server>"; reality "$2" "$3" ;;
  sweep) sweep ;;
  *) die "usage: lab.sh up|down|reality|start-json|sweep ..." ;;
esac
