"""cffi builder of kr._kr, the compiled half of the kr package (API mode).

The declarations come from libkr's own headers, found through pkg-config (``pkg-config --cflags
--libs kr``): the C preprocessor expands them, the text that came from libkr's header directory is
kept (the line markers say which file each line came from), inline helpers are declared by their
prototypes, and every integer constant of the headers (``KR_*``, ``IPF_*``, ``IPXF_*``,
``SAPF_*``, from the preprocessor's own list of macros) is handed to cffi as ``#define NAME ...``,
whose value the C compiler works out. No
declaration or constant is copied here, so the module always matches the libkr it is built
against.

Which libkr: the one pkg-config finds. For an installed libkr-dev that is /usr's kr.pc; to build
against a libkr built in a source tree, put the build directory's ``python/pkgconfig`` first in
PKG_CONFIG_PATH: it holds ``kr-uninstalled.pc`` (written by CMake), which pkg-config prefers and
which names the tree's headers and the build's libkr.so with an rpath to it.
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys

import cffi
import pycparser
from pycparser import c_ast, c_generator

# The name prefixes of libkr's constants.
CONSTANT_PREFIXES = ("KR_", "IPF_", "IPXF_", "SAPF_")

# Standard types the headers use; cffi knows them itself, pycparser needs them declared to parse.
_PARSE_PRELUDE = """
typedef int int8_t; typedef int int16_t; typedef int int32_t; typedef int int64_t;
typedef int uint8_t; typedef int uint16_t; typedef int uint32_t; typedef int uint64_t;
typedef int size_t; typedef int ssize_t; typedef int intptr_t; typedef int uintptr_t;
typedef int bool;
"""


def _pkg_config(*args: str) -> list[str]:
    command = [os.environ.get("PKG_CONFIG", "pkg-config"), *args, "kr"]
    try:
        result = subprocess.run(command, check=True, capture_output=True, text=True)
    except FileNotFoundError:
        sys.exit("kr_build: pkg-config is needed to find libkr (apt install pkg-config)")
    except subprocess.CalledProcessError as e:
        sys.exit("kr_build: pkg-config does not find libkr (install libkr-dev, or put a build's "
                 "python/pkgconfig in PKG_CONFIG_PATH): " + e.stderr.strip())
    return shlex.split(result.stdout)


def _split_flags(flags: list[str], prefix: str) -> tuple[list[str], list[str]]:
    picked = [f[len(prefix):] for f in flags if f.startswith(prefix)]
    rest = [f for f in flags if not f.startswith(prefix)]
    return picked, rest


def _header_dir(include_dirs: list[str]) -> str:
    for directory in include_dirs + ["/usr/include", "/usr/local/include"]:
        candidate = os.path.join(directory, "kr")
        if os.path.isfile(os.path.join(candidate, "api.h")):
            return os.path.realpath(candidate)
    sys.exit("kr_build: libkr's headers (kr/api.h) are in none of " + " ".join(include_dirs))


def _compiler() -> list[str]:
    return shlex.split(os.environ.get("CC", "cc"))


def _preprocess(source: str, cflags: list[str], *extra: str) -> str:
    command = [*_compiler(), "-E", "-std=c11", *extra, *cflags, "-"]
    result = subprocess.run(command, input=source, check=True, capture_output=True, text=True)
    return result.stdout


_LINE_MARKER = re.compile(r'^# (\d+) "(.*)"')


def _own_text(expanded: str, header_dir: str) -> str:
    """The lines of the preprocessor's output that came from libkr's headers."""
    kept: list[str] = []
    inside = False
    for line in expanded.splitlines():
        marker = _LINE_MARKER.match(line)
        if marker:
            path = marker.group(2)
            inside = os.path.realpath(path).startswith(header_dir + os.sep) if path[:1] == "/" else False
            continue
        if inside and not line.startswith("#"):
            kept.append(line)
    return "\n".join(kept)


class _Bounds(c_ast.NodeVisitor):
    """Array bounds cffi's parser cannot evaluate (casts, sums of constants): a parameter's array
    is its pointer, as in C; a field's or a variable's length is left to the C compiler
    (``[...]``, which API mode asks it for)."""

    def visit_FuncDecl(self, node: c_ast.FuncDecl) -> None:
        for param in (node.args.params if node.args else []):
            if isinstance(param, c_ast.Decl) and isinstance(param.type, c_ast.ArrayDecl):
                array = param.type
                param.type = c_ast.PtrDecl(quals=array.dim_quals, type=array.type)
        self.generic_visit(node)

    def visit_ArrayDecl(self, node: c_ast.ArrayDecl) -> None:
        if node.dim is not None and not isinstance(node.dim, c_ast.Constant):
            node.dim = c_ast.ID("...")
        self.generic_visit(node)


def _declarations(text: str) -> str:
    """The declarations of text for cdef: function definitions (the headers' inline helpers)
    become their prototypes, storage classes and pragmas go."""
    parsed = pycparser.CParser().parse(_PARSE_PRELUDE + text, "<kr headers>")
    prelude_count = len(pycparser.CParser().parse(_PARSE_PRELUDE).ext)
    generator = c_generator.CGenerator()
    out: list[str] = []
    for node in parsed.ext[prelude_count:]:
        if isinstance(node, c_ast.Pragma):
            continue
        if isinstance(node, c_ast.FuncDef):
            node = node.decl
        if isinstance(node, c_ast.Decl):
            node.storage = [s for s in node.storage if s == "extern"]
            node.funcspec = []
        _Bounds().visit(node)
        out.append(generator.visit(node) + ";")
    return "\n".join(out)


_INTEGER = re.compile(r"^\(?\s*-?\s*(0[xX][0-9a-fA-F]+|[0-9]+)[uUlL]*\s*\)?$")


def _constants(macros: str) -> list[str]:
    """``#define NAME ...`` for every object-like macro of libkr's prefixes whose value is an
    integer literal (libkr's constants are), or the name of another such macro. Texts, formats and
    the declaration helpers are left out."""
    values = {}
    for line in macros.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == "#define" and "(" not in parts[1]:
            values[parts[1]] = parts[2].strip()
    integers = {name for name, value in values.items() if _INTEGER.match(value)}
    # Aliases of integer constants, however deep.
    while True:
        more = {name for name, value in values.items() if name not in integers and value in integers}
        if not more:
            break
        integers |= more
    return [f"#define {name} ..." for name in sorted(integers) if name.startswith(CONSTANT_PREFIXES)]


def make_builder() -> cffi.FFI:
    cflags = _pkg_config("--cflags")
    libs = _pkg_config("--libs")
    include_dirs, other_cflags = _split_flags(cflags, "-I")
    library_dirs, rest = _split_flags(libs, "-L")
    libraries, link_args = _split_flags(rest, "-l")
    header_dir = _header_dir(include_dirs)
    headers = sorted(h for h in os.listdir(header_dir) if h.endswith(".h"))
    includes = "".join(f"#include <kr/{h}>\n" for h in headers)

    expanded = _preprocess(includes, cflags)
    cdef = _declarations(_own_text(expanded, header_dir))
    constants = _constants(_preprocess(includes, cflags, "-dM"))

    # Every symbol bound at load and the relocations read-only afterwards, as for the project's
    # other binaries.
    link_args = link_args + ["-Wl,-z,relro,-z,now"]

    # The binding's own helpers beside them (kr_helpers.h, kr_helpers.c).
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "kr_helpers.h")) as f:
        helpers_h = f.read()
    with open(os.path.join(here, "kr_helpers.c")) as f:
        helpers_c = f.read()

    ffibuilder = cffi.FFI()
    ffibuilder.cdef(cdef + "\n" + "\n".join(constants) + "\n" + helpers_h)
    ffibuilder.set_source("kr._kr", includes + helpers_h + helpers_c, include_dirs=include_dirs,
                          library_dirs=library_dirs,
                          libraries=libraries, extra_compile_args=other_cflags, extra_link_args=link_args)
    return ffibuilder


ffibuilder = make_builder()

if __name__ == "__main__":
    ffibuilder.compile(verbose=True)
