"""The programs of examples/python run against krsim devices, as an operator runs them."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, List

import kr

from conftest import EXAMPLES, PASSWORD, example_profile

PROGRAMS = EXAMPLES / "python"


def run(program: str, args: List[str], cwd: Path) -> subprocess.CompletedProcess:
    # The programs import the kr these tests run with.
    package_dir = str(Path(kr.__file__).resolve().parent.parent)
    environment = dict(os.environ, KR_PASSWORD=PASSWORD,
                       PYTHONPATH=os.pathsep.join([package_dir, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, str(PROGRAMS / program), "--timeout", "2", "--tries", "1", *args],
                          cwd=cwd, env=environment, capture_output=True, text=True, timeout=60)


def devices_file(tmp_path: Path, hosts: List[str]) -> Path:
    path = tmp_path / "devices.txt"
    path.write_text("# the test's devices\n\n" + "".join(f"{h}\n" for h in hosts))
    return path


def test_read_filters_writes_every_devices_table(krsim: Any, tmp_path: Path) -> None:
    devices = [krsim() for _ in range(3)]
    silent = krsim()
    silent.stop()  # nothing listens there any more
    listed = devices_file(tmp_path, [d.address for d in devices] + [f"{silent.address}:1643"])
    result = run("read_filters.py", [str(listed), "-o", str(tmp_path / "out.json")], tmp_path)
    assert result.returncode == 1, result.stderr
    document = json.loads((tmp_path / "out.json").read_text())
    assert list(document) == [f"{d.address}:1643" for d in devices + [silent]]
    expected = example_profile()["filters"]
    for device in devices:
        filters = document[f"{device.address}:1643"]["filters"]
        assert sorted(filters) == sorted(expected)
        assert filters["office"] == [str(kr.parse_rule(r)) for r in expected["office"]]
    assert document[f"{silent.address}:1643"]["kind"] == "ConnectionFailed"


def test_push_filter_reports_which_device_took_it(krsim: Any, tmp_path: Path) -> None:
    good = [krsim(profile=None) for _ in range(2)]
    refusing = krsim("--refuse-sync", profile=None)
    listed = devices_file(tmp_path, [d.address for d in good + [refusing]])
    rules = tmp_path / "office.rules"
    rules.write_text("# office\npermit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25\n\ndeny 0.0.0.0/0 0.0.0.0/0 log\n")
    result = run("push_filter.py", [str(listed), "office", str(rules)], tmp_path)
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert lines == [f"{d.address}:1643: installed 2 rules" for d in good] + [
        line for line in lines if line.startswith(f"{refusing.address}:1643: not installed: CommandRefused")]
    for device in good:
        assert len(device.installed()["office"]) == 2
    assert "office" not in refusing.installed()


def test_push_filter_checks_the_rules_first(device: Any, tmp_path: Path) -> None:
    rules = tmp_path / "bad.rules"
    rules.write_text("permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25\npermit 10.0.0.0/8 0.0.0.0/0 tcp dst\n")
    result = run("push_filter.py", [str(devices_file(tmp_path, [device.address])), "office", str(rules)], tmp_path)
    assert result.returncode == 2
    assert "line 2" in result.stderr
    assert not any("set filter" in line for line in device.lines())
