# Traffic of an ordinary program in the client namespace, every 10 ms: UDP and
# TCP to an address beyond the router over IPv4 and IPv6, and a DNS query to
# whatever the resolver file names and to an IPv6 server. UDP goes from one
# socket per destination, as programs send it (a new source port for every
# packet would be 400 new flows a second, each held by the stealth engine
# until it idles out). A second thread
# probes the tunnel every 100 ms (TCP to the tunnel's DNS address, port 443)
# and logs "<unix time> ok|fail".
#
#   traffic.py <probe log> <tunnel address>
import os
import socket
import struct
import sys
import threading
import time

probe_log, tunnel = sys.argv[1:3]
V4, V6 = "192.0.2.1", "2001:db8:2::1"


def query(name):
    head = struct.pack(">HHHHHH", os.getpid() & 0xFFFF, 0x0100, 1, 0, 0, 0)
    q = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return head + q + struct.pack(">HH", 1, 1)


def resolvers():
    out = []
    try:
        with open("/etc/resolv.conf") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] == "nameserver":
                    out.append(parts[1])
    except OSError:
        pass
    return out


udp_sockets = {}


def udp(addr, port, data):
    s = udp_sockets.get(addr)
    if s is None:
        s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
        udp_sockets[addr] = s
    try:
        s.sendto(data, (addr, port))
    except OSError:
        pass


def tcp(addr, port):
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect((addr, port))
    except OSError:
        pass
    return s


def probe():
    with open(probe_log, "a", buffering=1) as log:
        while True:
            t = time.time()
            s = socket.socket()
            s.settimeout(0.3)
            try:
                s.connect((tunnel, 443))
                ok = "ok"
            except OSError:
                ok = "fail"
            finally:
                s.close()
            log.write("%.3f %s\n" % (t, ok))
            time.sleep(max(0.0, 0.1 - (time.time() - t)))


threading.Thread(target=probe, daemon=True).start()
held = []
while True:
    for addr in (V4, V6):
        udp(addr, 9999, b"leak?")
        held.append(tcp(addr, 8080))
    for ns in resolvers() + [V6]:
        udp(ns, 53, query("leak.example"))
    # Half-open connections are closed a little later, so their SYNs repeat.
    while len(held) > 40:
        held.pop(0).close()
    time.sleep(0.01)
