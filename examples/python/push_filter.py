#!/usr/bin/env python3
"""Pushes one filter to many devices at once and reports which took it.

    KR_PASSWORD=... push_filter.py devices.txt office office.rules

The rules file holds one rule a line in the device's syntax (blank lines and "#" comments
skipped), as the files of a filter directory do; every rule is checked with libkr's parser before
any device is touched. The devices file and the password are as for read_filters.py. The devices
are driven from asyncio, each session in a thread of its own through asyncio.to_thread. One line
per device says "installed" or what failed; the exit status is 0 when every device took the
filter, 1 when one did not, 2 for a usage error or a bad rule.
"""

import argparse
import asyncio
import sys

import kr
from read_filters import read_devices, read_password


def read_rules(path):
    with open(path) as f:
        lines = [line.strip() for line in f]
    rules = [line for line in lines if line and not line.startswith("#")]
    return [kr.parse_rule(text, number) for number, text in enumerate(rules, start=1)]


def push(device, password, name, rules, timeout, tries):
    host, port = device
    with kr.Session(host, password, port=port, timeout=timeout, connect_tries=tries) as session:
        session.send_filter(name, rules)


async def push_all(devices, password, name, rules, timeout, tries):
    jobs = [asyncio.to_thread(push, d, password, name, rules, timeout, tries) for d in devices]
    return await asyncio.gather(*jobs, return_exceptions=True)


def main():
    parser = argparse.ArgumentParser(description="Push one filter to many devices.")
    parser.add_argument("devices", help="file with one HOST or HOST:PORT a line")
    parser.add_argument("name", help="the filter's name on the devices")
    parser.add_argument("rules", help="file with one rule a line")
    parser.add_argument("--password-file", help="file whose first line is the password")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for a reply (30)")
    parser.add_argument("--tries", type=int, default=3, help="tries of a refused connection (3)")
    args = parser.parse_args()
    try:
        devices = read_devices(args.devices)
        rules = read_rules(args.rules)
    except (OSError, ValueError) as e:  # kr.RuleError is a ValueError
        parser.error(str(e))
    password = read_password(args)

    outcomes = asyncio.run(push_all(devices, password, args.name, rules, args.timeout, args.tries))
    failed = 0
    for (host, port), outcome in zip(devices, outcomes):
        if outcome is None:
            print(f"{host}:{port}: installed {len(rules)} rules")
        elif isinstance(outcome, kr.Error):
            failed += 1
            print(f"{host}:{port}: not installed: {type(outcome).__name__}: {outcome}")
        else:
            raise outcome
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
