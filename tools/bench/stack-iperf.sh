#!/usr/bin/env bash
# The packet stack against plain veth TCP, in the same run. iperf3 in a
# namespace sends through a TUN into the stack (stackrelay), which relays each
# connection to an iperf3 server on its own loopback; the peer figure is
# iperf3 over a veth pair between two namespaces. Also: 1,000 short
# connections a second (echoed by the stack, or by a kernel echo server over
# veth), the stack's CPU seconds per GB, and its memory per idle connection.
# Needs root and iperf3.
#
#   tools/bench/stack-iperf.sh [path/to/stackrelay] [seconds] [idle connections] [offload]
#
# With "offload" the adapter hands the stack large TCP packets and joins the
# stack's segments into large ones (virtio-net headers with TSO). With
# OVRIN_BENCH_PERF=file, perf records stackrelay (call graphs) during the
# one-stream run into that file.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
relay=${1:-$here/build/src/stack/stackrelay}
secs=${2:-8}
idle=${3:-2000}
offload=${4:-}
conns=$here/tools/bench/stack_conns.py
id=$$
R=sbR$id A=sbA$id V1=sbV$id V2=sbW$id
dev=sbt$id
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    for n in $R $A $V1 $V2; do ip netns del $n 2>/dev/null || true; done
}
trap cleanup EXIT

for n in $R $A $V1 $V2; do ip netns add $n; ip -n $n link set lo up; done

# The stack: stackrelay in R, its TUN moved to A.
ip netns exec $R "$relay" $dev 127.0.0.1:5201 1500 $offload > /tmp/stackrelay.$id.out 2>&1 &
rpid=$!
pids+=($rpid)
for _ in $(seq 100); do grep -q ready /tmp/stackrelay.$id.out 2>/dev/null && break; sleep 0.05; done
ip -n $R link set $dev netns $A
ip -n $A link set $dev mtu 1500 up
ip -n $A addr add 10.88.0.1/24 dev $dev
ip -n $A route add default dev $dev
ip -n $A -6 addr add fd88::1/64 dev $dev nodad
ip -n $A -6 route add default dev $dev
ip netns exec $R iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
pids+=($!)

# The peer: plain veth between V1 and V2.
ip link add sv1$id type veth peer name sv2$id
ip link set sv1$id netns $V1
ip link set sv2$id netns $V2
ip -n $V1 addr add 10.89.0.1/24 dev sv1$id
ip -n $V2 addr add 10.89.0.2/24 dev sv2$id
ip -n $V1 link set sv1$id up
ip -n $V2 link set sv2$id up
ip netns exec $V2 iperf3 -s -B 10.89.0.2 >/dev/null 2>&1 &
pids+=($!)
ip netns exec $V2 /usr/bin/python3 "$conns" serve 7 &
pids+=($!)
sleep 0.5

ticks() { awk '{print $14 + $15}' /proc/$rpid/stat; }
hz=$(getconf CLK_TCK)

# shellcheck source=iperf.sh
. "$here/tools/bench/iperf.sh"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf "%-34s %10s %10s %8s %14s\n" "case" "stack" "veth" "ratio" "stack CPU s/GB"
for c in "1 stream:-P 1" "4 streams:-P 4" "1 stream, reverse:-P 1 -R" "4 streams, reverse:-P 4 -R"; do
    name=${c%%:*} args=${c#*:}
    t0=$(ticks)
    if [ -n "${OVRIN_BENCH_PERF:-}" ] && [ "$name" = "1 stream" ]; then
        perf record -q -g -F 999 -p $rpid -o "$OVRIN_BENCH_PERF" -- sleep "$secs" >/dev/null 2>&1 &
    fi
    read -r s sbytes < <(gbps $A 198.51.100.1 $args)
    t1=$(ticks)
    read -r v _ < <(gbps $V1 10.89.0.2 $args)
    cpu=$(awk -v t=$((t1 - t0)) -v hz=$hz -v b=$sbytes 'BEGIN {printf "%.2f", t / hz / (b / 1e9)}')
    ratio=$(awk -v s=$s -v v=$v 'BEGIN {printf "%.0f%%", 100 * s / v}')
    printf "%-34s %10s %10s %8s %14s\n" "$name (Gbit/s)" "$s" "$v" "$ratio" "$cpu"
done
read -r s _ < <(gbps $A fd88::9 -P 1)
echo "1 stream over IPv6 through the stack: $s Gbit/s"

echo "1,000 short connections a second for 5 s (connect, 100 bytes echoed, close):"
echo "  stack: $(ip netns exec $A /usr/bin/python3 "$conns" rate 198.51.100.7 7 1000 5)"
echo "  veth:  $(ip netns exec $V1 /usr/bin/python3 "$conns" rate 10.89.0.2 7 1000 5)"

rss() { awk '/VmRSS/ {print $2}' /proc/$rpid/status; }
sleep 1
before=$(rss)
coproc HOLD { ip netns exec $A /usr/bin/python3 "$conns" idle 198.51.100.9 9 $idle; }
read -r line <&"${HOLD[0]}"
sleep 1
after=$(rss)
echo "memory per idle connection (stack process RSS, handler task included): $(( (after - before) * 1024 / idle )) bytes over $line"
eval "exec ${HOLD[1]}>&-"
wait $HOLD_PID 2>/dev/null || true
kill -TERM $rpid
wait $rpid 2>/dev/null || true
pids=("${pids[@]:1}")
echo "stack: $(grep packets /tmp/stackrelay.$id.out)"
rm -f /tmp/stackrelay.$id.out
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
