# Sourced by the benchmarks that compare against plain veth.
#
# Gbit/s and bytes at the receiver of iperf3 -c <addr> run for $secs seconds in
# namespace <ns> with extra args.
gbps() { # ns addr args...
    local ns=$1 addr=$2
    shift 2
    ip netns exec "$ns" iperf3 -c "$addr" -t "$secs" -J "$@" |
        /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); e=d["end"]; print("%.2f %d" % (e["sum_received"]["bits_per_second"]/1e9, e["sum_received"]["bytes"]))'
}
