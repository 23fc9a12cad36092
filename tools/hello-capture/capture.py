#!/usr/bin/python3
"""Captures the ClientHello that real browsers send, as hex, one file each.

Usage: capture.py OUTDIR [chromium|firefox-esr ...]

Runs each browser headless against a local listener that keeps the first
TLS record and hangs up. The fixtures in src/tls/testdata were made this way
(Debian's chromium and firefox-esr must be installed; they are not part of
the build's packages). Host names under .localhost resolve to loopback in
both browsers, so a long name can be tried without touching /etc/hosts.
"""
import os
import socket
import subprocess
import sys
import tempfile


def first_record(sock):
    conn, _ = sock.accept()
    conn.settimeout(10)
    data = b""
    try:
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        conn.close()
    return data[5 : 5 + int.from_bytes(data[3:5], "big")]


def browser_cmd(name, url, profile):
    if name == "chromium":
        return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--user-data-dir=" + profile, url]
    return ["firefox-esr", "--headless", "-no-remote", "-profile", profile, url]


def main():
    out = sys.argv[1]
    browsers = sys.argv[2:] or ["chromium", "firefox-esr"]
    host = os.environ.get("CAPTURE_HOST", "localhost")
    os.makedirs(out, exist_ok=True)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(4)
    sock.settimeout(60)
    port = sock.getsockname()[1]
    for name in browsers:
        with tempfile.TemporaryDirectory() as profile:
            proc = subprocess.Popen(browser_cmd(name, f"https://{host}:{port}/", profile),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                hello = first_record(sock)
            finally:
                proc.kill()
                proc.wait()
        path = os.path.join(out, f"{name}.hex")
        with open(path, "w") as f:
            f.write(hello.hex() + "\n")
        print(path, len(hello))


if __name__ == "__main__":
    main()
