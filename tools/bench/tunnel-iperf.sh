#!/usr/bin/env bash
# Throughput of the service's own tunnel, as users get it: the service program
# runs in the lab's client namespace and is started over its socket as the
# desktop program starts it (ovrinctl), with our WireGuard device as the server
# peer so that the peer is not the limit. In the same namespaces and the same
# run: Debian's wireguard-go on both ends, and plain TCP over the lab's links
# (client -> router -> server) as the ceiling. Needs root, iperf3,
# wireguard-go, wg and the lab's tools (tests/lab/lab.sh).
#
#   tools/bench/tunnel-iperf.sh [build-dir] [seconds] [repeats]
#
# Each figure is the median of `repeats` runs (the machine is shared). CPU is
# the tunnel processes' user + system seconds per GB carried (for the service:
# the service alone); RSS is the service's resident memory, the largest seen
# under the four-stream load and again a few seconds after "stop". With
# OVRIN_BENCH_PERF=<file>, perf records the service (with call graphs and
# per-thread names) during its first one-stream run.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
secs=${2:-8}
repeats=${3:-3}
service=$build/cmd/ovrin-service/ovrin-service
ctl=$build/tools/ovrinctl/ovrinctl
wgdev=$build/src/wg/wgdev
lab=$here/tests/lab/lab.sh
for f in "$service" "$ctl" "$wgdev"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
id=$$
dir=$(mktemp -d /tmp/ovrin-bench.XXXXXX)
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    "$lab" down "$dir" >/dev/null 2>&1 || true
    rm -f /var/run/wireguard/gwc$id.sock /var/run/wireguard/gws$id.sock
    rm -rf "$dir"
}
trap cleanup EXIT

LAB_ID=$id LAB_PEER_DEVICE=$wgdev LAB_DOWNLOAD_MB=1 "$lab" up "$dir" >/dev/null
# shellcheck disable=SC1091
. "$dir/lab.env"
C=$LAB_CLIENT S=$LAB_SERVER
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

ticks() { # pid...
    local t=0 p
    for p in "$@"; do
        [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat)))
    done
    echo $t
}
rss() { awk '/^VmRSS/ {print $2}' /proc/$1/status 2>/dev/null || echo 0; }

# iperf3 from the client to addr; prints Gbit/s at the receiver, CPU s/GB of
# the processes in $watch, and the largest RSS (KiB) of $rsspid while it ran.
watch=() rsspid=
measure() { # addr streams
    ip netns exec $S iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
    local srv=$!
    sleep 0.5
    local t0 t1 line gbps peak=0 out=$dir/iperf.out
    t0=$(ticks "${watch[@]}")
    ip netns exec $C iperf3 -c "$1" -t "$secs" -P "$2" -f g >"$out" 2>/dev/null &
    local cli=$!
    if [ -n "$rsspid" ] && [ -n "${OVRIN_BENCH_PERF:-}" ] && [ ! -e "$OVRIN_BENCH_PERF" ]; then
        perf record -q -g -s -p "$rsspid" -o "$OVRIN_BENCH_PERF" -- sleep $((secs - 1)) >/dev/null 2>&1 &
    fi
    while kill -0 $cli 2>/dev/null; do
        if [ -n "$rsspid" ]; then
            local r
            r=$(rss "$rsspid")
            [ "$r" -gt "$peak" ] && peak=$r
        fi
        sleep 0.5
    done
    wait $cli || true
    t1=$(ticks "${watch[@]}")
    wait $srv 2>/dev/null || true
    line=$(grep receiver "$out" | tail -1)
    gbps=$(echo "$line" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /bits\/sec/) print $(i-1)}')
    awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v g="${gbps:-0}" -v s="$secs" -v m=$peak \
        'BEGIN { printf "%s %s %d\n", g, (g > 0 && d > 0 ? sprintf("%.2f", d / hz / (g * s / 8)) : "n/a"), m }'
}
median() { # addr streams
    local i
    for i in $(seq "$repeats"); do measure "$1" "$2"; done | sort -g |
        awk '{ a[NR] = $0; if ($3 > m) m = $3 } END { split(a[int((NR + 1) / 2)], f, " "); print f[1], f[2], m }'
}

# Plain TCP over the same links.
watch=() rsspid=
read -r plain1 _ _ < <(median 192.0.2.2 1)
read -r plain4 _ _ < <(median 192.0.2.2 4)

# wireguard-go on both ends, client and server namespaces.
mkdir -p /var/run/wireguard
WG_PROCESS_FOREGROUND=1 ip netns exec $C wireguard-go -f gwc$id >/dev/null 2>&1 &
gc=$!
WG_PROCESS_FOREGROUND=1 ip netns exec $S wireguard-go -f gws$id >/dev/null 2>&1 &
gs=$!
pids+=($gc $gs)
for _ in $(seq 50); do
    [ -S /var/run/wireguard/gwc$id.sock ] && [ -S /var/run/wireguard/gws$id.sock ] && break
    sleep 0.1
done
ip netns exec $C wg set gwc$id private-key "$dir/client.key" \
    peer "$(cat "$dir/server.pub")" endpoint 192.0.2.2:51821 allowed-ips 10.205.0.1/32
ip netns exec $S wg set gws$id private-key "$dir/server.key" listen-port 51821 \
    peer "$(cat "$dir/client.pub")" allowed-ips 10.205.0.2/32
ip -n $C addr add 10.205.0.2/24 dev gwc$id
ip -n $S addr add 10.205.0.1/24 dev gws$id
ip -n $C link set gwc$id mtu 1420 up
ip -n $S link set gws$id mtu 1420 up
ip netns exec $C ping -c 1 -W 2 10.205.0.1 >/dev/null
watch=($gc $gs) rsspid=
read -r go1 gocpu1 _ < <(median 10.205.0.1 1)
read -r go4 gocpu4 _ < <(median 10.205.0.1 4)
kill $gc $gs
wait $gc $gs 2>/dev/null || true
pids=()

# The service, started over its socket, trusting the lab's CA for its probes
# through the tunnel; "state" is asked every second as the desktop program asks.
mkdir -p "$dir/pipe"
export OVRIN_PIPE_PATH=$dir/pipe/ZizerOVU
SSL_CERT_FILE=$LAB_CA ip netns exec $C "$service" run 2>"$dir/service.log" &
svc=$!
pids+=($svc)
for _ in $(seq 50); do [ -S "$OVRIN_PIPE_PATH" ] && break; sleep 0.1; done
rss_before=$(rss $svc)
"$lab" start-json "$dir" >"$dir/start.json"
ip netns exec $C "$ctl" start "$dir/start.json" >/dev/null
status() { ip netns exec $C "$ctl" state | grep -o '"status":"[a-z]*"' | cut -d'"' -f4; }
for _ in $(seq 100); do [ "$(status)" = connected ] && break; sleep 0.2; done
[ "$(status)" = connected ] || { echo "the service did not connect" >&2; cat "$dir/service.log" >&2; exit 1; }
(while :; do ip netns exec $C "$ctl" state >/dev/null 2>&1; sleep 1; done) &
poller=$!
pids+=($poller)
rss_idle=$(rss $svc)
watch=($svc) rsspid=$svc
read -r ours1 ourscpu1 rss1 < <(median 10.204.0.1 1)
read -r ours4 ourscpu4 rss4 < <(median 10.204.0.1 4)
[ "$(status)" = connected ] || { echo "the tunnel went down during the run" >&2; exit 1; }
kill $poller
ip netns exec $C "$ctl" stop >/dev/null
sleep 3
rss_stopped=$(rss $svc)
# A second run with one more four-stream load, to show what stays after each run.
ip netns exec $C "$ctl" start "$dir/start.json" >/dev/null
for _ in $(seq 100); do [ "$(status)" = connected ] && break; sleep 0.2; done
watch=() rsspid=
measure 10.204.0.1 4 >/dev/null
ip netns exec $C "$ctl" stop >/dev/null
sleep 3
rss_stopped2=$(rss $svc)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "machine: $(nproc) CPUs visible, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r)"
echo "load average before / after the run: $load_before / $load_after; $repeats runs of ${secs}s each, medians"
f='%-8s %10s %10s %12s %12s %13s %13s %16s\n'
printf "$f" streams "veth Gb/s" "w-go Gb/s" "service Gb/s" "service/w-go" "service/veth" "w-go CPU s/GB" "service CPU s/GB"
printf "$f" 1 "$plain1" "$go1" "$ours1" "$(ratio "$ours1" "$go1")" "$(ratio "$ours1" "$plain1")" "$gocpu1" "$ourscpu1"
printf "$f" 4 "$plain4" "$go4" "$ours4" "$(ratio "$ours4" "$go4")" "$(ratio "$ours4" "$plain4")" "$gocpu4" "$ourscpu4"
echo "service RSS: ${rss_before} KiB before start, ${rss_idle} KiB tunnel idle, largest ${rss1} KiB (1 stream) / ${rss4} KiB (4 streams) under load, ${rss_stopped} KiB after stop, ${rss_stopped2} KiB after a second run and stop"
