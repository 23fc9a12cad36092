#!/usr/bin/env bash
# Throughput on the links people have: the lab's client uplink shaped to a
# 100 Mbit/s link with 20 or 80 ms of round trip and 0, 0.5 or 2 % loss in
# each direction (tests/lab/shape.sh). On each link, in the same run: plain
# TCP over the same path (client -> router -> server, outside the tunnel),
# then through the service itself: WireGuard, stealth raw + Vision and XHTTP
# stream-one; 1 and 4 iperf3 streams downloading, one uploading for plain TCP
# and Vision. The applications' TCP (iperf3's) is CUBIC, the default of
# Windows and most Linux systems (this machine's own default is BBR). The
# stealth engine's outer connection uses BBR; one more Vision upload runs with
# CUBIC there (OVRIN_TCP_CONGESTION=cubic), as the upload is where the
# client's choice acts: a download is sent by the server (the lab's uses the
# machine's default). Each figure is the median of `runs`.
#
#   tools/bench/links.sh [build-dir] [seconds] [runs] [out-prefix]
#
# Writes <out-prefix>.tsv (every run), .md (the table) and .png (the plot);
# out-prefix defaults to /tmp/ovrin-links. Needs root, iperf3, vde2,
# python3-matplotlib and the lab's tools. Set OVRIN_LINKS to a list of
# "rtt/loss" pairs to run fewer links ("80/0.5 80/2").
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
B=$(cd "${1:-$here/build}" && pwd)
secs=${2:-6}
runs=${3:-3}
out=${4:-/tmp/ovrin-links}
links=${OVRIN_LINKS:-"20/0 20/0.5 20/2 80/0 80/0.5 80/2"}
export LAB_SHAPE=1
export CC=cubic
# shellcheck source=service-lab.sh
. "$here/tools/bench/service-lab.sh"
service_up
start_records
shape=$here/tests/lab/shape.sh
echo "# load at start: $(cut -d' ' -f1-3 /proc/loadavg)" >"$out.tsv"
printf 'rtt\tloss\tpath\tcc\tdir\tstreams\trun\tmbit\tcpu_s_per_gb\n' >>"$out.tsv"

measure() {  # rtt loss path cc address port streams
    local i r bytes t
    for i in $(seq "$runs"); do
        r=$(iperf_bytes "$5" "$6" "$7" "$secs")
        read -r bytes t <<<"$r"
        awk -v rtt="$1" -v loss="$2" -v p="$3" -v cc="$4" -v d="${UP:+up}" -v n="$7" -v i="$i" \
            -v b="$bytes" -v t="$t" -v s="$secs" -v tick="$tick" 'BEGIN {
              if (d == "") d = "down"
              cpu = (b > 0 && p != "plain") ? sprintf("%.2f", t / tick / (b / 1e9)) : "-"
              printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.1f\t%s\n", rtt, loss, p, cc, d, n, i, b * 8 / s / 1e6, cpu
            }' >>"$out.tsv"
    done
}

for l in $links; do
    rtt=${l%/*} loss=${l#*/}
    "$shape" set "$SHAPE" rtt="$rtt" loss="$loss"
    echo "link rtt=$rtt loss=$loss: measured $("$shape" measure "$SHAPE" 198.51.100.1 300), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    measure "$rtt" "$loss" plain cubic 192.0.2.2 5202 1
    measure "$rtt" "$loss" plain cubic 192.0.2.2 5202 4
    UP=1 measure "$rtt" "$loss" plain cubic 192.0.2.2 5202 1
    connect "$D/wg.json"
    measure "$rtt" "$loss" wireguard - "$LAB_DNS" 5201 1
    measure "$rtt" "$loss" wireguard - "$LAB_DNS" 5201 4
    disconnect
    connect "$D/vision.json"
    measure "$rtt" "$loss" vision bbr "$LAB_DNS" 5201 1
    measure "$rtt" "$loss" vision bbr "$LAB_DNS" 5201 4
    UP=1 measure "$rtt" "$loss" vision bbr "$LAB_DNS" 5201 1
    disconnect
    connect "$D/xhttp.json"
    measure "$rtt" "$loss" xhttp bbr "$LAB_DNS" 5201 1
    measure "$rtt" "$loss" xhttp bbr "$LAB_DNS" 5201 4
    disconnect
    service_up OVRIN_TCP_CONGESTION=cubic
    connect "$D/vision.json"
    UP=1 measure "$rtt" "$loss" vision cubic "$LAB_DNS" 5201 1
    disconnect
    service_up
done
echo "# load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out.tsv"

/usr/bin/python3 - "$out" <<'PY'
import csv, statistics, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
out = sys.argv[1]
rows = [r for r in csv.DictReader((l for l in open(out + ".tsv") if not l.startswith("#")), delimiter="\t")]
med, failed = {}, 0
for r in rows:
    k = (int(r["rtt"]), float(r["loss"]), r["path"], r["cc"], r["dir"], int(r["streams"]))
    # A run that carried nothing failed (iperf3 gave no result): counted, not a figure.
    if float(r["mbit"]) == 0:
        failed += 1
        continue
    med.setdefault(k, []).append(float(r["mbit"]))
med = {k: statistics.median(v) for k, v in med.items()}
links = sorted({(k[0], k[1]) for k in med})
cols = [("plain", "cubic", "down", 1, "plain TCP"), ("wireguard", "-", "down", 1, "WireGuard"),
        ("vision", "bbr", "down", 1, "Vision"), ("xhttp", "bbr", "down", 1, "XHTTP"),
        ("plain", "cubic", "down", 4, "plain TCP ×4"), ("wireguard", "-", "down", 4, "WireGuard ×4"),
        ("vision", "bbr", "down", 4, "Vision ×4"), ("xhttp", "bbr", "down", 4, "XHTTP ×4"),
        ("plain", "cubic", "up", 1, "plain up"), ("vision", "bbr", "up", 1, "Vision up, BBR"),
        ("vision", "cubic", "up", 1, "Vision up, CUBIC")]
def cell(rtt, loss, c):
    v = med.get((rtt, loss) + c[:4])
    if v is None: return "–"
    base = med.get((rtt, loss, "plain", "cubic", c[2], c[3]))
    if c[0] == "plain" or not base: return f"{v:.1f}"
    return f"{v:.1f} ({100 * v / base:.0f} %)"
with open(out + ".md", "w") as f:
    f.write("| RTT ms | loss % | " + " | ".join(c[4] for c in cols) + " |\n")
    f.write("|---|---|" + "---|" * len(cols) + "\n")
    for rtt, loss in links:
        f.write(f"| {rtt} | {loss:g} | " + " | ".join(cell(rtt, loss, c) for c in cols) + " |\n")
    f.write(f"\nMbit/s, median of the runs that carried data (in brackets: of plain TCP in the same"
            f" direction); {failed} of {len(rows)} runs failed.\n")
fig, axes = plt.subplots(1, 3, figsize=(15, 4.5), sharey=False)
for ax, (title, sel) in zip(axes, [("1 stream, download", [c for c in cols if c[3] == 1 and c[2] == "down"]),
                                   ("4 streams, download", [c for c in cols if c[3] == 4]),
                                   ("1 stream, upload", [c for c in cols if c[2] == "up"])]):
    w = 0.8 / len(sel)
    for i, c in enumerate(sel):
        ys = [med.get((rtt, loss) + c[:4], 0) for rtt, loss in links]
        ax.bar([x + i * w for x in range(len(links))], ys, w, label=c[4])
    ax.set_xticks([x + 0.4 - w / 2 for x in range(len(links))])
    ax.set_xticklabels([f"{r} ms\n{l:g} %" for r, l in links])
    ax.set_title(title); ax.set_ylabel("Mbit/s"); ax.legend(fontsize=8)
fig.suptitle("100 Mbit/s link: RTT and loss per direction (median of runs)")
fig.tight_layout()
fig.savefig(out + ".png", dpi=90)
PY
cat "$out.md"
