#!/usr/bin/env python3
"""bench/refresh_load.py: list questions at a steady rate while a large clients file is compiled.

    bench/refresh_load.py [--daemon build/bin/orvand] [--lines 100000] [--rate 2000]
                          [--seconds 40] [--every 10] [--mode -w]

Starts the daemon (in the foreground, logging to a file) on a configuration directory of its own
with a clients file of LINES lines, asks one list question every 1/RATE seconds from 127.0.0.1 and
renames a new version of the clients file into place every EVERY seconds. Each question's reply is
matched by its id and timed; a question without a reply within a second is lost. Prints, for the
seconds in which a compile ran and for the others, the questions asked, lost and the 99th
percentile of the reply time. Run as root (port 1647 is not needed: the daemon gets a free port).
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

SECRET = "Bench-s3cret"


def question(ident, name="staff", addr=0x0A000007):
    attrs = bytes([1, 2 + len(name)]) + name.encode() + bytes([8, 6]) + addr.to_bytes(4, "big")
    length = 20 + len(attrs)
    return bytes([20, ident, length >> 8, length & 0xFF]) + os.urandom(16) + attrs


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clients_text(lines, serial):
    text = ["127.0.0.1 %s\n" % SECRET]
    for i in range(lines - 1):
        text.append("10.%d.%d.%d s%d-%d\n" % (1 + i // 62500, (i // 250) % 250, i % 250 + 1, i, serial % 2))
    return "".join(text).encode()


def write_clients(directory, text, serial):
    staged = os.path.join(directory, ".clients.new")
    with open(staged, "wb") as out:
        out.write(text)
    # Left alone long ago, as far as the daemon can tell: compiled at once.
    os.utime(staged, (1000000000 + serial, 1000000000 + serial))
    os.rename(staged, os.path.join(directory, "clients"))


def p99(times):
    if not times:
        return 0.0
    times = sorted(times)
    return times[min(len(times) - 1, len(times) * 99 // 100)] * 1000


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default=os.path.join(top, "build", "bin", "orvand"))
    parser.add_argument("--list-tool", default=os.path.join(top, "build", "bin", "orvand-list"))
    parser.add_argument("--lines", type=int, default=100000)
    parser.add_argument("--rate", type=int, default=2000)
    parser.add_argument("--seconds", type=int, default=40)
    parser.add_argument("--every", type=int, default=10)
    parser.add_argument("--mode", default="-w")
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="orvand-refresh-bench-")
    os.makedirs(os.path.join(directory, "filters"))
    subprocess.run([args.list_tool, "-d", directory, "add", "staff", "10.0.0.7"], check=True)
    # Made beforehand: the load's own pauses would show as the daemon's.
    versions = [clients_text(args.lines, 0), clients_text(args.lines, 1)]
    write_clients(directory, versions[0], 0)
    port = free_port()
    log = os.path.join(directory, "orvand.log")
    daemon = subprocess.Popen([args.daemon, "-x", "-l", log, "-p", str(port), "-d", directory] +
                              ([args.mode] if args.mode else []),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # 16 sockets of 255 ids each: an id comes round again after 2 s at 2,000 a second, so that a late
    # reply is never taken for another question's.
    socks = []
    for _ in range(16):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    sock = socks[0]

    def collect(sent, replies):
        for ready in select.select(socks, [], [], 0)[0]:
            while True:
                try:
                    data = ready.recv(4096, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                got = sent.pop((ready, data[1]), None) if len(data) > 1 else None
                if got is not None:
                    replies.setdefault(got[0], []).append(time.monotonic() - got[1])
    try:
        # Up once it answers.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            sock.sendto(question(0), ("127.0.0.1", port))
            if select.select([sock], [], [], 0.2)[0]:
                sock.recv(4096)
                break
        else:
            sys.exit("the daemon did not answer")
        # -x logs a line per question; the compiles are found by their lines' times instead.
        sent = {}     # (socket, id) -> (second, time sent)
        replies = {}  # second -> reply times
        asked = {}    # second -> questions
        lost = {}
        compile_seconds = set()
        start = time.monotonic()
        next_send = start
        next_version = start + args.every
        serial = 1
        ident = 1
        turn = 0
        while time.monotonic() - start < args.seconds:
            now = time.monotonic()
            if now >= next_version:
                second = int(now - start)
                write_clients(directory, versions[serial % 2], serial)
                serial += 1
                compile_seconds.update({second, second + 1})
                next_version += args.every
            while now >= next_send:
                second = int(now - start)
                key = (socks[turn % len(socks)], ident)
                old = sent.pop(key, None)
                if old is not None:
                    lost[old[0]] = lost.get(old[0], 0) + 1
                sent[key] = (second, now)
                asked[second] = asked.get(second, 0) + 1
                key[0].sendto(question(ident), ("127.0.0.1", port))
                turn += 1
                if turn % len(socks) == 0:
                    ident = ident % 255 + 1
                next_send += 1.0 / args.rate
            collect(sent, replies)
            time.sleep(max(0.0, min(next_send, next_version) - time.monotonic()))
        time.sleep(1)
        collect(sent, replies)
        for second, _ in sent.values():
            lost[second] = lost.get(second, 0) + 1
        for label, chosen in (("with a compile", True), ("without", False)):
            seconds = [s for s in asked if (s in compile_seconds) == chosen]
            times = [t for s in seconds for t in replies.get(s, [])]
            print("%-15s %3d s: %6d questions, %4d lost, p99 %.2f ms" %
                  (label, len(seconds), sum(asked[s] for s in seconds), sum(lost.get(s, 0) for s in seconds),
                   p99(times)))
        with open(log) as lines:
            print("compiles:", sum(1 for line in lines if "updated client cache with" in line))
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
