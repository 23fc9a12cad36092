# A stand-in for the desktop program, run from a copy of the Python
# interpreter named "OVRIN VPN" so the service sees its image: it polls the
# service's state every 100 ms and logs it ("<unix time> <status> <blocked>
# <protocol>", or "<time> down" while the socket does not answer); on SIGUSR1
# it sends the start record named by argv[3] ("start"), and when the service's
# run changes (a restarted service) it starts again, as the desktop program
# reconnects.
#
#   OVRIN VPN owner.py <socket> <log> <start record>
import json
import signal
import socket
import sys
import time

sock_path, log_path, start_path = sys.argv[1:4]
want = False
asked = False


def call(op, start=None):
    req = {"v": 1, "op": op}
    if start is not None:
        req["start"] = start
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(sock_path)
        s.sendall(json.dumps(req).encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            d = s.recv(65536)
            if not d:
                break
            buf += d
        return json.loads(buf)
    finally:
        s.close()


def start():
    with open(start_path) as f:
        return call("start", json.load(f))


def on_usr1(_sig, _frame):
    global asked
    asked = True


signal.signal(signal.SIGUSR1, on_usr1)
run = None
with open(log_path, "a", buffering=1) as log:
    while True:
        if asked:
            asked = False
            want = True
            try:
                start()
            except (OSError, ValueError):
                pass
        try:
            st = call("state")
        except (OSError, ValueError):
            log.write("%.3f down\n" % time.time())
            time.sleep(0.1)
            continue
        if want and run is not None and st.get("run") != run:
            try:
                st = start()
            except (OSError, ValueError):
                pass
        run = st.get("run", run)
        log.write("%.3f %s %s %s\n" % (time.time(), st.get("status"), st.get("blocked", False),
                                       st.get("protocol", "") or "-"))
        time.sleep(0.1)
