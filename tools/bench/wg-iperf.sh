#!/usr/bin/env bash
# Throughput of our WireGuard device against Debian's wireguard-go, both run on
# both ends of the same veth link between two network namespaces, with plain
# TCP over that link as the ceiling. Needs root, iperf3, wireguard-go, wg.
#
#   tools/bench/wg-iperf.sh [path/to/wgdev] [seconds] [repeats]
#
# With repeats > 1 each figure is the median run (the machine is shared, and
# single runs move a lot). OVRIN_WG_WORKERS passes through to wgdev.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
wgdev=${1:-$here/build/src/wg/wgdev}
secs=${2:-8}
repeats=${3:-1}
id=$$
A=wbA$id B=wbB$id
tmp=$(mktemp -d)
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del $A 2>/dev/null || true
    ip netns del $B 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add $A
ip netns add $B
ip link add vA$id type veth peer name vB$id
ip link set vA$id netns $A
ip link set vB$id netns $B
ip -n $A addr add 10.99.0.1/24 dev vA$id
ip -n $B addr add 10.99.0.2/24 dev vB$id
for n in $A $B; do ip -n $n link set lo up; done
ip -n $A link set vA$id up
ip -n $B link set vB$id up

load=$(cut -d' ' -f1-3 /proc/loadavg)
ka=$(wg genkey) kb=$(wg genkey)
pa=$(echo "$ka" | wg pubkey) pb=$(echo "$kb" | wg pubkey)
echo "$ka" >"$tmp/ka"
echo "$kb" >"$tmp/kb"

# CPU ticks (user + system) used so far by the tunnel processes.
ticks() {
    local t=0 p
    for p in "${pids[@]}"; do
        [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat)))
    done
    echo $t
}

# iperf3 from A to B's address; prints the Gbit/s at the receiver and the
# tunnel processes' CPU seconds per GB carried.
measure() { # addr streams
    ip netns exec $B iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
    local srv=$!
    sleep 0.5
    local line t0 t1 gbps
    t0=$(ticks)
    line=$(ip netns exec $A iperf3 -c "$1" -t "$secs" -P "$2" -f g 2>/dev/null | grep receiver | tail -1)
    t1=$(ticks)
    wait $srv 2>/dev/null || true
    gbps=$(echo "$line" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /bits\/sec/) print $(i-1)}')
    awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v g="${gbps:-0}" -v s="$secs" \
        'BEGIN { printf "%s %s\n", g, (g > 0 ? sprintf("%.2f", d / hz / (g * s / 8)) : "n/a") }'
}

# The median of `repeats` measurements (by throughput).
median() { # addr streams
    local i
    for i in $(seq "$repeats"); do measure "$1" "$2"; done | sort -g | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'
}

# Brings up a tunnel: $1 = "ours" or "go"; interfaces wA/wB with 10.200.0.1/2.
up() {
    local kind=$1
    for side in A B; do
        local ns=${!side} ifn=w$side$id
        if [ "$kind" = go ]; then
            WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go -f "$ifn" >/dev/null 2>&1 &
        else
            ip netns exec "$ns" "$wgdev" "$ifn" -m 1420 >/dev/null 2>&1 &
        fi
        pids+=($!)
    done
    for i in $(seq 50); do
        [ -S /var/run/wireguard/wA$id.sock ] && [ -S /var/run/wireguard/wB$id.sock ] && break
        sleep 0.1
    done
    ip netns exec $A wg set wA$id private-key "$tmp/ka" listen-port 51820 \
        peer "$pb" endpoint 10.99.0.2:51820 allowed-ips 10.200.0.2/32
    ip netns exec $B wg set wB$id private-key "$tmp/kb" listen-port 51820 \
        peer "$pa" endpoint 10.99.0.1:51820 allowed-ips 10.200.0.1/32
    ip -n $A addr add 10.200.0.1/24 dev wA$id
    ip -n $B addr add 10.200.0.2/24 dev wB$id
    ip -n $A link set wA$id mtu 1420 up
    ip -n $B link set wB$id mtu 1420 up
    ip netns exec $A ping -c 1 -W 2 10.200.0.2 >/dev/null
}

down() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
    sleep 0.3
}

read -r plain1 _ < <(median 10.99.0.2 1)
read -r plain4 _ < <(median 10.99.0.2 4)
up go
read -r go1 gocpu1 < <(median 10.200.0.2 1)
read -r go4 gocpu4 < <(median 10.200.0.2 4)
down
up ours
read -r ours1 ourscpu1 < <(median 10.200.0.2 1)
read -r ours4 ourscpu4 < <(median 10.200.0.2 4)
down

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "machine: $(nproc) CPUs visible, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r)"
echo "load average before the run: $load"
f='%-8s %10s %10s %10s %10s %10s %14s %14s\n'
printf "$f" streams "veth Gb/s" "w-go Gb/s" "ours Gb/s" "ours/w-go" "ours/veth" "w-go CPU s/GB" "ours CPU s/GB"
printf "$f" 1 "$plain1" "$go1" "$ours1" "$(ratio "$ours1" "$go1")" "$(ratio "$ours1" "$plain1")" "$gocpu1" "$ourscpu1"
printf "$f" 4 "$plain4" "$go4" "$ours4" "$(ratio "$ours4" "$go4")" "$(ratio "$ours4" "$plain4")" "$gocpu4" "$ourscpu4"
