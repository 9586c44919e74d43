"""Builds the kr package: the Python modules and the cffi extension kr._kr (kr_build.py), compiled
against the libkr that pkg-config finds. The version is the project's (its CMakeLists.txt), the
one libkr and the Debian packages carry."""

import re
from pathlib import Path

from setuptools import setup


def project_version() -> str:
    top = Path(__file__).resolve().parent.parent / "CMakeLists.txt"
    found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", top.read_text()) if top.exists() else None
    if not found:
        raise SystemExit("setup.py: the project's version is read from ../CMakeLists.txt")
    return found.group(1)


setup(version=project_version(), packages=["kr"], package_data={"kr": ["py.typed"]},
      cffi_modules=["kr_build.py:ffibuilder"])
