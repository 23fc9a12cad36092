#!/usr/bin/env bash
# A shaped link between two namespaces: delay, jitter, loss and a rate, as a
# user's link has them. The kernel here has no netem, so the link runs through
# a shaper namespace of its own:
#
#   <nsA> ifA ==veth== sa [bridge bra] ta(tap) -- vde_switch hub
#                                                    |
#                                               wirefilter (delay, jitter, loss, rate)
#                                                    |
#   <nsB> ifB ==veth== sb [bridge brb] tb(tap) -------+
#
# Each direction loses the share of frames asked for, the delay is half the
# RTT in each direction, jitter is wirefilter's +/- spread on each direction
# (packets keep their order), the rate caps each direction, and wirefilter's
# queue (2 MB) is the bottleneck's buffer. Loss is wirefilter's too: it sees
# single frames, where a filter on the veth would see the senders' 64 KB
# offload packets and drop bursts of segments at once, rarer loss events
# than independent losses of the same share.
#
#   shape.sh link <dir> <nsA> <ifA> <nsB> <ifB>
#                 makes the link (the two ends up, no addresses: the caller
#                 adds them) and a shaper state in <dir>; no shaping yet
#   shape.sh set <dir> [rtt=MS] [jitter=MS] [loss=PCT] [rate=MBIT]
#                 applies the shaping; what is not named keeps its value
#                 (start: rtt=0 jitter=0 loss=0 rate=100; wirefilter itself
#                 tops out at a few hundred Mbit/s, dropping beyond). Takes effect at
#                 once; packets in flight in the old filter are lost.
#   shape.sh show <dir>       prints the values in force (rtt= jitter= loss= rate=)
#   shape.sh measure <dir> <addr> [count]
#                 pings <addr> from nsA (count, default 500, 10 ms apart) and
#                 prints "rtt=<avg ms> mdev=<ms> loss=<%>" measured; the ping
#                 crosses the link twice, so loss is about 2x the per-direction
#                 share
#   shape.sh down <dir>       removes the shaper namespace and its daemons
#                             (the ends go with it); safe to repeat
#
# Needs root and vde2 (vde_switch, wirefilter). A shaper namespace
# is named ovsh<SHAPE_ID or the creating shell's pid>.
set -Eeuo pipefail

die() { echo "shape: $*" >&2; exit 1; }

load() {
  [ -f "$1/shape.env" ] || die "no shaped link in $1"
  # shellcheck disable=SC1091
  . "$1/shape.env"
}

save() {  # dir
  cat >"$1/shape.env" <<EOF
SHAPE_NS=$SHAPE_NS
SHAPE_A=$SHAPE_A
SHAPE_RTT=$SHAPE_RTT
SHAPE_JITTER=$SHAPE_JITTER
SHAPE_LOSS=$SHAPE_LOSS
SHAPE_RATE=$SHAPE_RATE
EOF
}

stop_pid() {  # pidfile
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$1"
}

link() {
  local dir=$1 nsa=$2 ifa=$3 nsb=$4 ifb=$5
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -f "$dir/shape.env" ] && die "a shaped link already runs in $dir"
  SHAPE_NS=ovsh${SHAPE_ID:-$$}
  SHAPE_A=$nsa SHAPE_RTT=0 SHAPE_JITTER=0 SHAPE_LOSS=0 SHAPE_RATE=100
  save "$dir"
  trap 'down "$dir"' ERR
  local s=$SHAPE_NS
  ip netns add "$s"
  ip -n "$s" link set lo up
  ip link add "$ifa" netns "$nsa" type veth peer name sa netns "$s"
  ip link add "$ifb" netns "$nsb" type veth peer name sb netns "$s"
  ip -n "$s" tuntap add dev ta mode tap
  ip -n "$s" tuntap add dev tb mode tap
  ip -n "$s" link add bra type bridge
  ip -n "$s" link add brb type bridge
  ip -n "$s" link set dev sa master bra
  ip -n "$s" link set dev ta master bra
  ip -n "$s" link set dev sb master brb
  ip -n "$s" link set dev tb master brb
  for l in sa sb ta tb bra brb; do ip -n "$s" link set dev "$l" up; done
  ip -n "$nsa" link set "$ifa" up
  ip -n "$nsb" link set "$ifb" up
  ip netns exec "$s" vde_switch --daemon --hub --tap ta --sock "$dir/switch" \
    --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1
  for _ in $(seq 50); do [ -S "$dir/switch/ctl" ] && break; sleep 0.1; done
  [ -S "$dir/switch/ctl" ] || die "vde_switch did not come up"
  filter "$dir"
  trap - ERR
}

# (Re)starts wirefilter with the values in shape.env.
filter() {
  local dir=$1 s=$SHAPE_NS
  stop_pid "$dir/filter.pid"
  local half jit rate
  half=$(awk -v r="$SHAPE_RTT" 'BEGIN { printf "%d", r / 2 + 0.5 }')
  jit=$(awk -v j="$SHAPE_JITTER" 'BEGIN { printf "%d", j + 0.5 }')
  rate=$(awk -v r="$SHAPE_RATE" 'BEGIN { printf "%d", r * 125000 }')
  local args=(-v "$dir/switch:tap://tb" -b "$rate" -c 2000000 --pidfile "$dir/filter.pid")
  if [ "$half" -gt 0 ]; then
    if [ "$jit" -gt 0 ]; then args+=(-d "$half+$jit"); else args+=(-d "$half"); fi
  fi
  if awk -v l="$SHAPE_LOSS" 'BEGIN { exit !(l > 0) }'; then args+=(-l "$SHAPE_LOSS"); fi
  # wirefilter ends when its standard input closes: a sleep holds it open.
  ip netns exec "$s" setsid -f sh -c 'sleep infinity | exec wirefilter "$@"' wirefilter \
    "${args[@]}" </dev/null >"$dir/filter.log" 2>&1
  for _ in $(seq 50); do [ -s "$dir/filter.pid" ] && break; sleep 0.05; done
  [ -s "$dir/filter.pid" ] || die "wirefilter did not come up"
  # The tap's queue must take a filled window at once.
  sleep 0.2
}

set_() {
  local dir=$1
  shift
  load "$dir"
  local kv
  for kv in "$@"; do
    local v=${kv#*=}
    [[ $v =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad value in $kv"
    case "$kv" in
      rtt=*) SHAPE_RTT=$v ;;
      jitter=*) SHAPE_JITTER=$v ;;
      loss=*)
        awk -v l="$v" 'BEGIN { exit !(l <= 100) }' || die "loss above 100 %"
        SHAPE_LOSS=$v ;;
      rate=*)
        awk -v r="$v" 'BEGIN { exit !(r > 0) }' || die "rate must be above 0"
        SHAPE_RATE=$v ;;
      *) die "unknown setting $kv (rtt= jitter= loss= rate=)" ;;
    esac
  done
  save "$dir"
  filter "$dir"
}

show() {
  load "$1"
  echo "rtt=$SHAPE_RTT jitter=$SHAPE_JITTER loss=$SHAPE_LOSS rate=$SHAPE_RATE"
}

measure() {
  local dir=$1 addr=$2 count=${3:-500}
  load "$dir"
  ip netns exec "$SHAPE_A" ping -n -q -c "$count" -i 0.01 -W 2 "$addr" 2>/dev/null |
    awk -F'[ /,%]+' '
      / packets transmitted/ { for (i = 1; i <= NF; i++) if ($(i+1) == "packet" && $(i+2) == "loss") loss = $i }
      /^rtt/ { avg = $8; mdev = $10 }
      END { printf "rtt=%s mdev=%s loss=%s\n", avg, mdev, loss }'
}

down() {
  local dir=$1
  [ -f "$dir/shape.env" ] || return 0
  load "$dir"
  stop_pid "$dir/filter.pid"
  stop_pid "$dir/switch.pid"
  ip netns del "$SHAPE_NS" 2>/dev/null || true
  rm -rf "$dir/switch" "$dir/shape.env"
}

[ "$(id -u)" -eq 0 ] || die "needs root"
cmd=${1:-}
case "$cmd" in
  link) [ $# -eq 6 ] || die "usage: shape.sh link <dir> <nsA> <ifA> <nsB> <ifB>"; link "$2" "$3" "$4" "$5" "$6" ;;
  set) [ $# -ge 2 ] || die "usage: shape.sh set <dir> [rtt=MS] [jitter=MS] [loss=PCT] [rate=MBIT]"; set_ "$2" "${@:3}" ;;
  show) [ $# -eq 2 ] || die "usage: shape.sh show <dir>"; show "$2" ;;
  measure) [ $# -ge 3 ] || die "usage: shape.sh measure <dir> <addr> [count]"; measure "$2" "$3" "${4:-}" ;;
  down) [ $# -eq 2 ] || die "usage: shape.sh down <dir>"; down "$2" ;;
  *) die "usage: shape.sh link|set|show|measure|down ..." ;;
esac
