#!/usr/bin/python3
"""Connection load for tools/bench/stack-iperf.sh, on the kernel's sockets.

serve PORT                    an echo server on every address (selectors)
rate ADDR PORT RATE SECONDS   RATE short connections a second (connect, 100
                              bytes there and back, close); prints the rate
                              reached, failures and latency percentiles
idle ADDR PORT N              opens N connections and holds them until stdin
                              closes; prints "open N" once they are up
"""
import asyncio
import os
import selectors
import socket
import sys
import time


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def serve(port):
    sel = selectors.DefaultSelector()
    ls = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    ls.bind(("::", port))
    ls.listen(4096)
    ls.setblocking(False)
    sel.register(ls, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if s is ls:
                try:
                    c, _ = ls.accept()
                except BlockingIOError:
                    continue
                c.setblocking(False)
                sel.register(c, selectors.EVENT_READ)
                continue
            try:
                b = s.recv(65536)
            except (BlockingIOError, ConnectionError):
                b = b""
            if b:
                try:
                    s.send(b)
                except (BlockingIOError, ConnectionError):
                    pass
            else:
                sel.unregister(s)
                s.close()


async def one(addr, port, msg, lat, fails):
    t0 = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(addr, port), 5)
        w.write(msg)
        got = await asyncio.wait_for(r.readexactly(len(msg)), 5)
        w.close()
        await w.wait_closed()
        if got != msg:
            raise OSError("wrong echo")
        lat.append(time.monotonic() - t0)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        fails.append(1)


async def paced(addr, port, per_sec, seconds):
    msg = os.urandom(100)
    lat, fails, tasks = [], [], []
    loop = asyncio.get_running_loop()
    start = loop.time()
    for i in range(per_sec * seconds):
        wait = start + i / per_sec - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        tasks.append(asyncio.create_task(one(addr, port, msg, lat, fails)))
    await asyncio.gather(*tasks)
    return lat, fails, loop.time() - start


def rate(addr, port, per_sec, seconds):
    lat, fails, took = asyncio.run(paced(addr, port, per_sec, seconds))
    lat.sort()
    pct = lambda p: lat[min(len(lat) - 1, int(len(lat) * p))] * 1000 if lat else float("nan")
    print(f"{len(lat) / took:.0f}/s done {len(lat)} failed {len(fails)} "
          f"p50 {pct(0.5):.2f} ms p99 {pct(0.99):.2f} ms")


def idle(addr, port, n):
    conns = [socket.create_connection((addr, port), timeout=10) for _ in range(n)]
    print(f"open {len(conns)}", flush=True)
    sys.stdin.read()


def main():
    cmd = sys.argv[1]
    if cmd == "serve":
        serve(int(sys.argv[2]))
    elif cmd == "rate":
        rate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "idle":
        idle(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
