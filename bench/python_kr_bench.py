#!/usr/bin/env python3
"""The Python package kr driving many devices: sequential against a thread pool.

    PYTHONPATH=build/python/lib /usr/bin/python3 bench/python_kr_bench.py --krsim build/bin/krsim

Starts --devices krsim processes (default 100), each on a loopback address of its own with a
location table of --entries entries (default 1,000; with --table filters a filter table of as many
rules, in filters of 100); then, in --rounds interleaved rounds, drives
every device once sequentially and once from --threads threads (default 16): log in, read the
location table, send a --rules-rule filter (default 100) with filter-sync, close. Prints the time
per device of each way and their ratio, the same from a pool of as many processes for comparison
(a thread pool shares one interpreter lock, which the conversion of the records into Python values
holds), and the machine's load average, since the machine may be shared. The devices are stopped
at the end.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import kr

PASSWORD = "bench-password"


def profile(entries: int, table: str) -> dict:
    if table == "filters":
        # entries rules in filters of 100.
        filters = {f"f{n // 100:03d}": [] for n in range(entries)}
        for n in range(entries):
            filters[f"f{n // 100:03d}"].append(f"permit 10.{n // 250 % 250}.{n % 250}.0/24 0.0.0.0/0 tcp dst eq {n + 1}")
        return {"filters": filters, "page_size": 0, "rules_per_message": 100}
    locations = [f"loc{n:05d} 10.{n // 256 % 256}.{n % 256}.1 255.255.255.0 1 1 15 0 32 \"0 555 {n:04d}\" "
                 f"0 10 \"lan {n}\" \"\" ppp \"site {n}\" \"\" 0 0 site -" for n in range(entries)]
    return {"locations": locations, "page_size": 0}


def start_devices(krsim: str, count: int, entries: int, work: Path, table: str = "locations") -> list:
    path = work / "profile.json"
    path.write_text(json.dumps(profile(entries, table)))
    environment = dict(os.environ, KRSIM_PASSWORD=PASSWORD)
    devices = []
    used = set()
    while len(devices) < count:
        address = f"127.{random.randint(64, 250)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        if address in used:
            continue
        used.add(address)
        log = open(work / f"{address}.out", "w")
        # Each device reads the same profile and never writes it back (no --profile save: a copy).
        copy = work / f"{address}.json"
        copy.write_text(path.read_text())
        process = subprocess.Popen([krsim, "--address", address, "--profile", str(copy), "--password-env",
                                    "KRSIM_PASSWORD", "--timeout", "30"], stdout=log, stderr=subprocess.STDOUT,
                                   env=environment)
        devices.append((address, process, log, work / f"{address}.out"))
    deadline = time.monotonic() + 30
    for address, process, _, out in devices:
        while "krsim: listening on" not in out.read_text():
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"krsim on {address} did not start: {out.read_text()}")
            time.sleep(0.01)
    return devices


TABLE = "locations"


def drive(address: str, rules: list, entries: int) -> None:
    with kr.Session(address, PASSWORD, timeout=30) as session:
        if TABLE == "filters":
            got = [rule for f in session.read_filters() for rule in f.rules if f.name != "bench"]
        else:
            got = session.read_locations()
        if len(got) != entries:
            raise RuntimeError(f"{address}: {len(got)} {TABLE} entries, not {entries}")
        session.send_filter("bench", rules)


def sequential(addresses: list, rules: list, entries: int) -> float:
    start = time.perf_counter()
    for address in addresses:
        drive(address, rules, entries)
    return time.perf_counter() - start


def threaded(addresses: list, rules: list, entries: int, threads: int) -> float:
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=threads) as pool:
        list(pool.map(lambda a: drive(a, rules, entries), addresses))
    return time.perf_counter() - start


def _drive_star(job: tuple) -> None:
    drive(*job)


def processes(pool: ProcessPoolExecutor, addresses: list, rules: list, entries: int) -> float:
    start = time.perf_counter()
    list(pool.map(_drive_star, [(a, rules, entries) for a in addresses]))
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--krsim", default="build/bin/krsim")
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--entries", type=int, default=1000)
    parser.add_argument("--rules", type=int, default=100)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--table", choices=("locations", "filters"), default="locations",
                        help="the table read: locations, or filters holding --entries rules in all")
    args = parser.parse_args()
    global TABLE
    TABLE = args.table
    rules = [f"permit 10.{n // 250}.{n % 250}.0/24 0.0.0.0/0 tcp dst eq {1000 + n}" for n in range(args.rules - 1)]
    rules.append("deny 0.0.0.0/0 0.0.0.0/0 log")

    with tempfile.TemporaryDirectory() as directory:
        devices = start_devices(os.path.abspath(args.krsim), args.devices, args.entries, Path(directory), args.table)
        addresses = [d[0] for d in devices]
        try:
            drive(addresses[0], rules, args.entries)  # warm-up
            seq, par, proc = [], [], []
            with ProcessPoolExecutor(max_workers=args.threads) as pool:
                processes(pool, addresses[: args.threads], rules, args.entries)  # the workers started
                for _ in range(args.rounds):
                    seq.append(sequential(addresses, rules, args.entries))
                    par.append(threaded(addresses, rules, args.entries, args.threads))
                    proc.append(processes(pool, addresses, rules, args.entries))
        finally:
            for _, process, log, _ in devices:
                process.terminate()
            for _, process, log, _ in devices:
                process.wait()
                log.close()

    s, p, q = statistics.median(seq), statistics.median(par), statistics.median(proc)
    n = args.devices
    load = os.getloadavg()  # at the end: over the last 1, 5 and 15 minutes
    what = "location table" if args.table == "locations" else "filter table (rules)"
    print(f"{n} devices, {args.entries}-entry {what} read and a {args.rules}-rule filter sent to each; "
          f"median of {args.rounds} rounds")
    print(f"sequential:     {s:7.3f} s in all, {1000 * s / n:7.2f} ms per device")
    print(f"{args.threads:2d} threads:     {p:7.3f} s in all, {1000 * p / n:7.2f} ms per device")
    print(f"ratio:          {s / p:7.2f} x")
    print(f"{args.threads:2d} processes:   {q:7.3f} s in all, {1000 * q / n:7.2f} ms per device "
          f"({s / q:.2f} x; each process has its own interpreter lock)")
    print(f"cores: {os.cpu_count()}, load average at the end (1, 5, 15 min): {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
