#!/usr/bin/env bash
# The proxy core against plain veth TCP, in the same run, with the packet
# stack alone beside it. iperf3 in a client namespace whose adapter covers
# every address goes through the TUN inbound, the packet stack, the router
# and the direct outbound (proxylab), which leaves by the namespace's veth
# for an iperf3 server in a server namespace; the peer figure is iperf3 over
# a plain veth pair; the stack's own figure is stackrelay relaying to a
# loopback iperf3 server on an offloading adapter as the product's is (as
# tools/bench/stack-iperf.sh measures it with "offload"). Also
# the core's CPU seconds per GB. Needs root and iperf3.
#
#   tools/bench/proxy-iperf.sh [build dir] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
secs=${2:-5}
lab=$build/src/proxy/proxylab
relay=$build/src/stack/stackrelay
id=$$
C=pbC$id S=pbS$id V1=pbV$id V2=pbW$id R=pbR$id A=pbA$id
dev=pbt$id
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    for n in $C $S $V1 $V2 $R $A; do ip netns del $n 2>/dev/null || true; done
    rm -f /tmp/proxylab.$id.out /tmp/stackrelay.$id.out
}
trap cleanup EXIT

for n in $C $S $V1 $V2 $R $A; do ip netns add $n; ip -n $n link set lo up; done

# The core: client C with the physical link pc0 to the server S.
ip link add pc$id type veth peer name ps$id
ip link set pc$id netns $C
ip link set ps$id netns $S
ip -n $C addr add 10.90.0.2/24 dev pc$id
ip -n $S addr add 10.90.0.1/24 dev ps$id
ip -n $C link set pc$id up
ip -n $S link set ps$id up
ip -n $C route add default via 10.90.0.1 dev pc$id
ip -n $S addr add 198.51.100.1/32 dev lo
ip netns exec $S iperf3 -s -B 198.51.100.1 >/dev/null 2>&1 &
pids+=($!)
ip netns exec $C "$lab" pc$id 10.90.0.1 > /tmp/proxylab.$id.out 2>&1 &
lpid=$!
pids+=($lpid)
for _ in $(seq 100); do grep -q ready /tmp/proxylab.$id.out 2>/dev/null && break; sleep 0.05; done
grep -q ready /tmp/proxylab.$id.out || { cat /tmp/proxylab.$id.out; exit 1; }

# The stack alone: stackrelay in R, its TUN moved to A.
ip netns exec $R "$relay" $dev 127.0.0.1:5201 1500 offload > /tmp/stackrelay.$id.out 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready /tmp/stackrelay.$id.out 2>/dev/null && break; sleep 0.05; done
ip -n $R link set $dev netns $A
ip -n $A link set $dev mtu 1500 up
ip -n $A addr add 10.88.0.1/24 dev $dev
ip -n $A route add default dev $dev
ip netns exec $R iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
pids+=($!)

# The peer: plain veth between V1 and V2.
ip link add pv1$id type veth peer name pv2$id
ip link set pv1$id netns $V1
ip link set pv2$id netns $V2
ip -n $V1 addr add 10.89.0.1/24 dev pv1$id
ip -n $V2 addr add 10.89.0.2/24 dev pv2$id
ip -n $V1 link set pv1$id up
ip -n $V2 link set pv2$id up
ip netns exec $V2 iperf3 -s -B 10.89.0.2 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

ticks() { awk '{print $14 + $15}' /proc/$lpid/stat; }
hz=$(getconf CLK_TCK)

# shellcheck source=iperf.sh
. "$here/tools/bench/iperf.sh"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf "%-26s %8s %8s %8s %10s %10s %12s\n" "case (Gbit/s)" "core" "stack" "veth" "core/stack" "core/veth" "core CPU s/GB"
for c in "1 stream:-P 1" "4 streams:-P 4" "1 stream, reverse:-P 1 -R" "4 streams, reverse:-P 4 -R"; do
    name=${c%%:*} args=${c#*:}
    t0=$(ticks)
    read -r p pbytes < <(gbps $C 198.51.100.1 $args)
    t1=$(ticks)
    read -r s _ < <(gbps $A 198.51.100.1 $args)
    read -r v _ < <(gbps $V1 10.89.0.2 $args)
    cpu=$(awk -v t=$((t1 - t0)) -v hz=$hz -v b=$pbytes 'BEGIN {printf "%.2f", t / hz / (b / 1e9)}')
    rs=$(awk -v a=$p -v b=$s 'BEGIN {printf "%.0f%%", 100 * a / b}')
    rv=$(awk -v a=$p -v b=$v 'BEGIN {printf "%.0f%%", 100 * a / b}')
    printf "%-26s %8s %8s %8s %10s %10s %12s\n" "$name" "$p" "$s" "$v" "$rs" "$rv" "$cpu"
done
kill -TERM $lpid
wait $lpid 2>/dev/null || true
echo "core counters:"
grep '>>>' /tmp/proxylab.$id.out | sed 's/^/  /'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
