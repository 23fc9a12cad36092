# Traffic of an ordinary program in the client namespace, every 10 ms: UDP and
# TCP to an address beyond the router over IPv4 and IPv6, and a DNS query to
# whatever the resolver file names and to an IPv6 server. A second thread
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


def udp(addr, port, data):
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    try:
        s.sendto(data, (addr, port))
    except OSError:
        pass
    finally:
        s.close()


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
