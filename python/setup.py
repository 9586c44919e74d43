"""Builds the kr package: the Python modules and the cffi extension kr._kr (kr_build.py), compiled
against the libkr that pkg-config finds, and the type stub of the record classes (kr/_records.pyi),
written from the built module so that it names the fields of the libkr it was built against. The
version is the project's (its CMakeLists.txt), the one libkr and the Debian packages carry."""

import dataclasses
import os
import re
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_ext import build_ext

STUB_HEAD = '''# The record classes' fields, written when the package was built from libkr's structures
# (setup.py): for type checkers and editors; the classes themselves are made at import.
from dataclasses import dataclass
from typing import Any, List

from ._rules import IpRule, IpxRule, SapRule
'''

STUB_TAIL = '''
@dataclass(frozen=True)
class Filter:
    name: str
    ip_rules: List[IpRule]
    ipx_rules: List[IpxRule]
    sap_rules: List[SapRule]
    @property
    def rules(self) -> List[Any]: ...

@dataclass(frozen=True)
class Description:
    settings: GlobalSettings
    ethers: List[Ether]
    ports: List[Port]

def global_settings(session: Any) -> GlobalSettings: ...
def ethers(session: Any) -> List[Ether]: ...
def ports(session: Any) -> List[Port]: ...
LOCATION_LAYOUTS: Any
USER_LAYOUTS: Any
FILTER_LAYOUTS: Any
def locations(parts: Any) -> List[Location]: ...
def users(parts: Any) -> List[User]: ...
def items(array: Any, count: int) -> List[Item]: ...
def filters(parts: Any) -> List[Filter]: ...
'''


def write_stub(package_parent: str) -> None:
    """kr/_records.pyi from the record classes of the package just built there."""
    sys.path.insert(0, package_parent)
    try:
        from kr import _records
    finally:
        sys.path.pop(0)
    lines = [STUB_HEAD]
    for name in ("GlobalSettings", "Ether", "Port", "Location", "User", "Item"):
        cls = getattr(_records, name)
        lines.append(f"\n@dataclass(frozen=True)\nclass {name}:\n")
        lines.append(f'    """{cls.__doc__}"""\n')
        for f in dataclasses.fields(cls):
            lines.append(f"    {f.name}: {f.type.__name__ if isinstance(f.type, type) else f.type}\n")
    lines.append(STUB_TAIL)
    Path(package_parent, "kr", "_records.pyi").write_text("".join(lines))


class build_ext_and_stub(build_ext):
    def run(self) -> None:
        super().run()
        write_stub(os.path.dirname(os.path.dirname(self.get_ext_fullpath("kr._kr"))))


def project_version() -> str:
    top = Path(__file__).resolve().parent.parent / "CMakeLists.txt"
    found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", top.read_text()) if top.exists() else None
    if not found:
        raise SystemExit("setup.py: the project's version is read from ../CMakeLists.txt")
    return found.group(1)


setup(version=project_version(), packages=["kr"], package_data={"kr": ["py.typed", "_kr.pyi", "_records.pyi"]},
      cffi_modules=["kr_build.py:ffibuilder"], cmdclass={"build_ext": build_ext_and_stub})
