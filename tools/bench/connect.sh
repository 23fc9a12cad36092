#!/usr/bin/env bash
# Connect time as users feel it: from the "start" request to the first byte
# of an HTTPS answer through the tunnel (curl in the client's namespace to the
# lab's HTTPS host by name, its DNS through the tunnel), for WireGuard,
# stealth raw + Vision and XHTTP stream-one, with the client's uplink shaped
# to 0, 20 and 80 ms of round trip (no loss). The service's own figures for
# the step that came up (engine start, handshake wait, probes) come from its
# log; the state is asked every 20 ms for "connected". Each figure is the
# median of `runs`. Round trips per phase are (time at 80 ms - time at 0 ms)
# / 80 ms: what the link adds, without the machine's own work.
#
#   tools/bench/connect.sh [build-dir] [runs] [out-prefix]
#
# Writes <out-prefix>.tsv (every run) and <out-prefix>.md (the table);
# out-prefix defaults to /tmp/ovrin-connect. Needs root, curl, vde2 and the
# lab's tools.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
B=$(cd "${1:-$here/build}" && pwd)
runs=${2:-3}
out=${3:-/tmp/ovrin-connect}
export LAB_SHAPE=1
# shellcheck source=service-lab.sh
. "$here/tools/bench/service-lab.sh"
service_up
start_records
shape=$here/tests/lab/shape.sh
# The tunnel's DNS server answers the client's own lookups, as on a system
# whose resolver the tunnel set.
echo "nameserver $LAB_DNS" >"/etc/netns/$LAB_CLIENT/resolv.conf"
echo "# load at start: $(cut -d' ' -f1-3 /proc/loadavg)" >"$out.tsv"
printf 'rtt\tengine\trun\tconnected\tstep_start\thandshake\tprobe\tprobes\tdns\ttcp\ttls\tfirst_byte\ttotal\n' >>"$out.tsv"

for rtt in 0 20 80; do
    "$shape" set "$SHAPE" rtt="$rtt"
    echo "rtt=$rtt: measured $("$shape" measure "$SHAPE" 198.51.100.1 100), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    for engine in wg vision xhttp; do
        for i in $(seq "$runs"); do
            lines=$(wc -l <"$D/service.log")
            # One shell inside the namespace times it all: entering the
            # namespace costs more than 100 ms a time on a loaded machine.
            read -r t0 up w < <($C env OVRIN_PIPE_PATH="$D/pipe/sock" bash -c '
                ctl=$1 rec=$2 ca=$3 host=$4
                t0=$(date +%s.%N)
                "$ctl" start "$rec" >/dev/null
                up=
                for _ in $(seq 1000); do
                    if "$ctl" state | grep -q "\"status\":\"connected\""; then up=$(date +%s.%N); break; fi
                    sleep 0.02
                done
                [ -n "$up" ] || { echo "- - -"; exit 0; }
                w=$(curl -s -o /dev/null --cacert "$ca" --max-time 20 \
                    -w "%{time_namelookup},%{time_connect},%{time_appconnect},%{time_starttransfer}" \
                    "https://$host/health") || w=0,0,0,0
                echo "$t0 $up $w"' _ "$B/tools/ovrinctl/ovrinctl" "$D/$engine.json" "$LAB_CA" "$LAB_HOST")
            [ "$up" != - ] || { echo "$engine did not connect: $($CTL state)" >&2; exit 1; }
            w=${w//,/ }
            step=$(tail -n +"$((lines + 1))" "$D/service.log" | { grep ', up$' || true; } | tail -1)
            awk -v rtt="$rtt" -v e="$engine" -v i="$i" -v t0="$t0" -v up="$up" -v w="$w" -v step="$step" 'BEGIN {
                split(w, c, " ")
                # "step <name>: start S ms, handshake H ms, probe P ms (N tries), up"
                n = split(step, f, " ")
                s = f[5]; h = f[8]; p = f[11]; tries = substr(f[13], 2)
                conn = (up - t0) * 1000
                printf "%s\t%s\t%s\t%.0f\t%s\t%s\t%s\t%s\t%.0f\t%.0f\t%.0f\t%.0f\t%.0f\n", rtt, e, i, conn, s, h, p, tries,
                    c[1] * 1000, (c[2] - c[1]) * 1000, (c[3] - c[2]) * 1000, (c[4] - c[3]) * 1000, conn + c[4] * 1000
            }' >>"$out.tsv"
            disconnect
        done
    done
done
echo "# load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out.tsv"

/usr/bin/python3 - "$out" <<'PY'
import csv, statistics, sys
out = sys.argv[1]
rows = list(csv.DictReader((l for l in open(out + ".tsv") if not l.startswith("#")), delimiter="\t"))
cols = ["connected", "step_start", "handshake", "probe", "dns", "tcp", "tls", "first_byte", "total"]
med = {}
for r in rows:
    for c in cols:
        med.setdefault((r["engine"], int(r["rtt"]), c), []).append(float(r[c] or 0))
med = {k: statistics.median(v) for k, v in med.items()}
names = {"wg": "WireGuard", "vision": "raw + Vision", "xhttp": "XHTTP stream-one"}
heads = ["start → connected", "engine start", "handshake wait", "probe", "DNS", "TCP", "TLS",
         "request → first byte", "start → first byte"]
with open(out + ".md", "w") as f:
    f.write("| engine | RTT ms | " + " | ".join(heads) + " |\n|---|---|" + "---|" * len(cols) + "\n")
    for e in ["wg", "vision", "xhttp"]:
        for rtt in (0, 20, 80):
            if (e, rtt, "total") not in med: continue
            f.write(f"| {names[e]} | {rtt} | " + " | ".join(f"{med[(e, rtt, c)]:.0f}" for c in cols) + " |\n")
        if (e, 80, "total") in med and (e, 0, "total") in med:
            f.write(f"| {names[e]} | round trips | " + " | ".join(
                f"{(med[(e, 80, c)] - med[(e, 0, c)]) / 80:.1f}" for c in cols) + " |\n")
PY
cat "$out.md"
