"""Fixtures of the kr tests: krsim started on a loopback address of its own, as a real device."""

from __future__ import annotations

import errno
import json
import os
import itertools
import shutil
import socket
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Iterator, List, Optional

import pytest

from kr import DEFAULT_PORT as DEVICE_PORT

PASSWORD = "sim-password"
READY = "krsim: listening on "
EXAMPLES = Path(os.environ.get("KR_EXAMPLES", Path(__file__).resolve().parents[2] / "examples"))


def krsim_binary() -> str:
    found = os.environ.get("KRSIM") or shutil.which("krsim")
    if found:
        found = os.path.abspath(found)
    if not found:
        pytest.fail("krsim not found: set KRSIM to the build's bin/krsim")
    return found


def example_profile() -> dict:
    with open(EXAMPLES / "krsim" / "profile.json") as f:
        return json.load(f)


_addresses = itertools.count()


def unique_loopback_address() -> str:
    """127.a.b.n: a and b from the process id, n counting 2 to 251, as the C++ tests' own
    unique_loopback_addr does, so that tests running side by side never take each other's; an
    address whose device port a socket holds (a process whose id has the same low bits) is
    passed over."""
    pid = os.getpid() & 0xFFFF
    a, b = pid >> 8, pid & 0xFF
    if a == 0 and b == 0:
        b = 1  # 127.0.0.x is the daemon's own traffic's
    address = ""
    for _ in range(250):
        address = f"127.{a}.{b}.{next(_addresses) % 250 + 2}"
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind((address, DEVICE_PORT))
            except OSError as error:
                if error.errno == errno.EADDRINUSE:
                    continue
        break
    return address


class Device:
    """One krsim process serving 127.a.b.c:1643; its standard output (every message it took) is
    kept in a file."""

    def __init__(self, directory: Path, args: List[str], profile: Optional[dict]) -> None:
        self.directory = directory
        self.output = directory / "krsim.out"
        self.profile_path = directory / "profile.json"
        self.filters_path = directory / "filters.json"
        self.port = int(args[args.index("--port") + 1]) if "--port" in args else 1643
        command = [krsim_binary()]
        if profile is not None:
            self.profile_path.write_text(json.dumps(profile))
            command += ["--profile", str(self.profile_path)]
        command += ["--password-env", "KRSIM_PASSWORD", "--write-filters", str(self.filters_path),
                    "--timeout", "10", *args]
        environment = dict(os.environ, KRSIM_PASSWORD=PASSWORD)
        # Another test process may hold an address: a start that fails is tried on another one.
        for _ in range(8):
            self.address = unique_loopback_address()
            self.out_file = open(self.output, "w")
            self.process = subprocess.Popen(command + ["--address", self.address], stdout=self.out_file,
                                            stderr=subprocess.STDOUT, env=environment, cwd=directory)
            if self._wait_ready():
                return
            self.stop()
        raise RuntimeError("krsim did not start: " + self.output.read_text())

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if READY in self.output.read_text():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.005)
        return False

    def lines(self) -> List[str]:
        return self.output.read_text().splitlines()

    def installed(self) -> dict:
        """The filters krsim has installed, as it wrote them at the last filter-sync."""
        if not self.filters_path.exists():
            return {}
        return json.loads(self.filters_path.read_text())

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out_file.close()


@pytest.fixture
def krsim(tmp_path: Path) -> Iterator[Callable[..., Device]]:
    """Starts krsim devices: ``krsim("--refuse-login", profile=...)``; each gets a directory of
    its own and is stopped at the end of the test. The profile defaults to the example device."""
    devices: List[Device] = []

    def start(*args: str, profile: Any = "example") -> Device:
        directory = tmp_path / f"device{len(devices)}"
        directory.mkdir()
        device = Device(directory, list(args), example_profile() if profile == "example" else profile)
        devices.append(device)
        return device

    yield start
    for device in devices:
        device.stop()


@pytest.fixture
def device(krsim: Callable[..., Device]) -> Device:
    """One krsim with the example profile and no fault."""
    return krsim()
