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
# shellcheck source=service-lab.sh
. "$here/tools/bench/service-lab.sh"
service_up
start_records

# iperf3 download (server to client), printing Gbit/s and the service's CPU s/GB.
# UP=1 uploads instead.
run() {  # label, address, port, streams, [measure cpu]
    local r
    r=$(iperf_bytes "$2" "$3" "$4" "$secs")
    /usr/bin/python3 - "$1" "$4" $r "$secs" "$tick" "${5:-}" <<'PY'
import sys
label, streams, b, t, secs, tick, cpu = sys.argv[1:8]
b = int(b); gbit = b * 8 / float(secs) / 1e9
line = f"{label:28s} {streams} stream(s) {gbit:7.2f} Gbit/s"
if cpu and b:
    line += f"   service CPU {int(t) / int(tick) / (b / 1e9):6.2f} s/GB"
print(line)
PY
}

one=${OVRIN_BENCH_ONE:-}
streams="1 4"
[ -n "$one" ] && streams=1
perfsecs=$((3 * secs + 1))
[ -n "$one" ] && perfsecs=$((secs + 1))
for n in $streams; do run "plain veth" 192.0.2.2 5202 $n; done
if [ -z "$one" ]; then
    UP=1 run "plain veth, upload" 192.0.2.2 5202 1
    connect "$D/wg.json"
    for n in 1 4; do run "WireGuard (service)" "$LAB_DNS" 5201 $n cpu; done
    UP=1 run "WireGuard (service), upload" "$LAB_DNS" 5201 1 cpu
    $CTL stop >/dev/null; sleep 1
fi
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
connect "$D/raw.json"
for n in $streams; do run "stealth raw, no flow" "$LAB_DNS" 5201 $n cpu; done
$CTL stop >/dev/null; sleep 1
[ -n "$one" ] && exit 0
connect "$D/xhttp.json"
for n in 1 4; do run "stealth XHTTP stream-one" "$LAB_DNS" 5201 $n cpu; done
$CTL stop >/dev/null
