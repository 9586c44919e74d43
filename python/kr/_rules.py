"""The rule codec: libkr's IP, IPX and SAP filter rules as Python values, both ways."""

from __future__ import annotations

import enum
from dataclasses import dataclass, fields
from typing import TYPE_CHECKING, Any, Callable, Tuple, Union

from ._errors import RuleError
from ._kr import ffi, lib
from ._layout import Layout

_MESSAGE_SIZE = 512
# Room for any formatted rule: a command payload holds less.
_LINE_SIZE = 2048


def _flag_enum(name: str, prefix: str, doc: str) -> Any:
    members = {n[len(prefix):]: getattr(lib, n) for n in dir(lib) if n.startswith(prefix)}
    flag = enum.IntFlag(name, members, module=__name__)  # type: ignore[misc]
    flag.__doc__ = doc
    return flag


if TYPE_CHECKING:
    # The members are libkr's constants, known only once the module is built.
    class IpFlag(enum.IntFlag): ...

    class IpxFlag(enum.IntFlag): ...

    class SapFlag(enum.IntFlag): ...

else:
    IpFlag = _flag_enum("IpFlag", "IPF_", "Bits of IpRule.flags (libkr's IPF_ constants without the prefix).")
    IpxFlag = _flag_enum("IpxFlag", "IPXF_", "Bits of IpxRule.flags (libkr's IPXF_ constants without the prefix).")
    SapFlag = _flag_enum("SapFlag", "SAPF_", "Bits of SapRule.flags (libkr's SAPF_ constants without the prefix).")


def _text(value: Any) -> str:
    return ffi.string(value).decode("utf-8", "surrogateescape")


def _encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


class _Rule:
    """What the three rule kinds share: the record conversion and the text form."""

    _ctype = ""
    _flag: Any = int

    _layout: Any = None

    @classmethod
    def _from_c(cls, record: Any) -> Any:
        return cls._layout.make(record)

    def _to_c(self) -> Any:
        record = ffi.new(self._ctype + " *")
        for f in fields(self):  # type: ignore[arg-type]
            value = getattr(self, f.name)
            if isinstance(value, str):
                data = _encode(value)
                target = getattr(record, f.name)
                if len(data) >= len(target) or b"\0" in data:
                    raise RuleError(f"{f.name} {value!r}: at most {len(target) - 1} bytes, no NUL")
                ffi.memmove(target, data, len(data))
            else:
                setattr(record, f.name, int(value))
        return record


@dataclass
class IpRule(_Rule):
    """One IP filter rule. ``str(rule)`` is libkr's text of it (numeric form); parse text with
    :func:`parse_ip_rule`.

    ``src`` and ``dst`` hold a dotted quad (flag ``SRC_ADDR``/``DST_ADDR``) or ``"=name"`` of an
    address list (``SRC_NAME``/``DST_NAME``); ``protocol`` is 1 (ICMP), 6 (TCP) or 17 (UDP); for
    ICMP ``src_port`` is the ICMP type. ``number`` is the device's number of the rule, kept as read.
    """

    flags: IpFlag = IpFlag(0)
    src: str = ""
    src_bits: int = 0
    dst: str = ""
    dst_bits: int = 0
    protocol: int = 0
    src_port: int = 0
    dst_port: int = 0
    number: int = 0

    _ctype = "kr_ip_rule"
    _flag = IpFlag

    def format(self, numeric: bool = True) -> str:
        """libkr's text of the rule; ``numeric=False`` shows host and service names where the
        system knows them (a reverse lookup per address)."""
        out = ffi.new("char[]", _LINE_SIZE)
        lib.kr_format_ip_rule(out, _LINE_SIZE, self._to_c(), 1 if numeric else 0)
        return _text(out)

    def __str__(self) -> str:
        return self.format()


@dataclass
class IpxRule(_Rule):
    """One IPX filter rule; ``str(rule)`` is libkr's text of it. Networks and hosts are
    hexadecimal texts as the device shows them; sockets are numbers."""

    flags: IpxFlag = IpxFlag(0)
    src_net: str = ""
    src_host: str = ""
    src_socket: int = 0
    dst_net: str = ""
    dst_host: str = ""
    dst_socket: int = 0
    number: int = 0

    _ctype = "kr_ipx_rule"
    _flag = IpxFlag

    def __str__(self) -> str:
        out = ffi.new("char[]", _LINE_SIZE)
        lib.kr_format_ipx_rule(out, _LINE_SIZE, self._to_c())
        return _text(out)


@dataclass
class SapRule(_Rule):
    """One SAP filter rule; ``str(rule)`` is libkr's text of it."""

    flags: SapFlag = SapFlag(0)
    server: str = ""
    service: int = 0
    network: str = ""
    host: str = ""
    socket: int = 0
    number: int = 0

    _ctype = "kr_sap_rule"
    _flag = SapFlag

    def __str__(self) -> str:
        out = ffi.new("char[]", _LINE_SIZE)
        lib.kr_format_sap_rule(out, _LINE_SIZE, self._to_c())
        return _text(out)


Rule = Union[IpRule, IpxRule, SapRule]


def _parse(kind: Any, parser: Any, text: str, line: int) -> Any:
    data = _encode(text)
    if b"\0" in data:
        raise RuleError(f"a rule holds no NUL byte (line {line})", line)
    record = ffi.new(kind._ctype + " *")
    message = ffi.new("char[]", _MESSAGE_SIZE)
    if parser(record, data, line, message, _MESSAGE_SIZE) != 0:
        raise RuleError(_text(message), line)
    return kind._from_c(record)


def parse_ip_rule(text: str, line: int = 1) -> IpRule:
    """Parses one IP rule (``permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 25``). Raises
    :class:`RuleError` with libkr's message, which names ``line``."""
    return _parse(IpRule, lib.kr_parse_ip_rule, text, line)


def parse_ipx_rule(text: str, line: int = 1) -> IpxRule:
    """Parses one IPX rule (``permit srcnet 0000C0A8 dstsocket eq 0451``)."""
    return _parse(IpxRule, lib.kr_parse_ipx_rule, text, line)


def parse_sap_rule(text: str, line: int = 1) -> SapRule:
    """Parses one SAP rule (``permit service 4 server FS1 socket eq 0451``)."""
    return _parse(SapRule, lib.kr_parse_sap_rule, text, line)


def parse_rule(text: str, line: int = 1) -> Rule:
    """Parses a rule of any kind: as IP, else as IPX, else as SAP (the order the device's
    listings use). Raises :class:`RuleError` with the IP parser's message when none takes it."""
    try:
        return parse_ip_rule(text, line)
    except RuleError as ip_error:
        others: Tuple[Callable[[str, int], Rule], ...] = (parse_ipx_rule, parse_sap_rule)
        for parser in others:
            try:
                return parser(text, line)
            except RuleError:
                pass
        raise ip_error


for _cls in (IpRule, IpxRule, SapRule, IpFlag, IpxFlag, SapFlag):
    _cls.__module__ = "kr"

IpRule._layout = Layout("IpRule", "kr_ip_rule", "", None, IpRule, IpFlag)  # type: ignore[arg-type]
IpxRule._layout = Layout("IpxRule", "kr_ipx_rule", "", None, IpxRule, IpxFlag)  # type: ignore[arg-type]
SapRule._layout = Layout("SapRule", "kr_sap_rule", "", None, SapRule, SapFlag)  # type: ignore[arg-type]
