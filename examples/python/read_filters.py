#!/usr/bin/env python3
"""Reads the filter tables of every device listed in a file, in parallel, and writes them as JSON.

    KR_PASSWORD=... read_filters.py devices.txt > filters.json
    read_filters.py --password-file pw --workers 32 devices.txt -o filters.json

The devices file holds one device a line, "HOST" or "HOST:PORT"; blank lines and lines starting
with "#" are skipped. The password comes from the first line of --password-file or from the
environment variable KR_PASSWORD, never from the command line. The JSON object has one member per
device: {"filters": {NAME: [RULE, ...]}} or {"error": TEXT, "kind": EXCEPTION CLASS}. The exit
status is 0 when every device was read, 1 when one was not, 2 for a usage error.
"""

import argparse
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import kr


def read_devices(path):
    devices = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                host, _, port = line.partition(":")
                devices.append((host, int(port) if port else kr.DEFAULT_PORT))
    return devices


def read_password(args):
    if args.password_file:
        with open(args.password_file) as f:
            return f.readline().rstrip("\n")
    if "KR_PASSWORD" in os.environ:
        return os.environ["KR_PASSWORD"]
    sys.exit("read_filters: give --password-file or set KR_PASSWORD")


def read_one(device, password, timeout, tries):
    host, port = device
    try:
        with kr.Session(host, password, port=port, timeout=timeout, connect_tries=tries) as session:
            return {"filters": {f.name: [str(rule) for rule in f.rules] for f in session.read_filters()}}
    except kr.Error as e:
        return {"error": str(e), "kind": type(e).__name__}


def main():
    parser = argparse.ArgumentParser(description="Read the filter tables of many devices as JSON.")
    parser.add_argument("devices", help="file with one HOST or HOST:PORT a line")
    parser.add_argument("-o", "--output", help="write the JSON here instead of standard output")
    parser.add_argument("--password-file", help="file whose first line is the password")
    parser.add_argument("--workers", type=int, default=16, help="devices read at once (16)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for a reply (30)")
    parser.add_argument("--tries", type=int, default=3, help="tries of a refused connection (3)")
    args = parser.parse_args()
    try:
        devices = read_devices(args.devices)
    except (OSError, ValueError) as e:
        parser.error(str(e))
    password = read_password(args)

    with ThreadPoolExecutor(max_workers=max(1, args.workers)) as pool:
        results = pool.map(lambda d: read_one(d, password, args.timeout, args.tries), devices)
        document = {f"{host}:{port}": result for (host, port), result in zip(devices, results)}

    text = json.dumps(document, indent=2) + "\n"
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 1 if any("error" in r for r in document.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
