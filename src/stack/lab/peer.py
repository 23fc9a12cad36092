#!/usr/bin/python3
"""The application side of the stack's namespace tests, on the kernel's sockets.

tcp-echo ADDR PORT BYTES   send BYTES random bytes, expect them back, then EOF
udp-echo ADDR PORT SIZE N  send N datagrams of SIZE bytes, expect each back
serve ADDR PORT            echo one TCP connection and N UDP datagrams on
                           ADDR:PORT (prints "listening" once bound)
"""
import os
import socket
import sys
import threading


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def tcp_echo(addr, port, n):
    data = os.urandom(n)
    s = socket.socket(family(addr), socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect((addr, port))

    def send():
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=send)
    t.start()
    got = bytearray()
    while True:
        b = s.recv(1 << 16)
        if not b:
            break
        got += b
    t.join()
    s.close()
    if bytes(got) != data:
        print(f"tcp-echo: {len(got)} bytes back of {n}, equal prefix "
              f"{next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), n))}")
        return 1
    print(f"tcp-echo: {n} bytes back")
    return 0


def udp_echo(addr, port, size, count):
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.settimeout(3)
    ok = 0
    for i in range(count):
        data = os.urandom(size)
        s.sendto(data, (addr, port))
        try:
            b, frm = s.recvfrom(1 << 16)
        except socket.timeout:
            continue
        if b == data and frm[0] == addr and frm[1] == port:
            ok += 1
    print(f"udp-echo: {ok} of {count} datagrams of {size} bytes back")
    return 0 if ok == count else 1


def serve(addr, port):
    f = family(addr)
    ls = socket.socket(f, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(1)
    us = socket.socket(f, socket.SOCK_DGRAM)
    us.bind((addr, port))

    def udp():
        while True:
            b, frm = us.recvfrom(1 << 16)
            us.sendto(b, frm)

    threading.Thread(target=udp, daemon=True).start()
    print("listening", flush=True)
    c, _ = ls.accept()
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        c.sendall(b)
    c.shutdown(socket.SHUT_WR)
    c.close()
    return 0


def main():
    cmd = sys.argv[1]
    if cmd == "tcp-echo":
        return tcp_echo(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if cmd == "udp-echo":
        return udp_echo(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    if cmd == "serve":
        return serve(sys.argv[2], int(sys.argv[3]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
