"""The device's records as Python values: frozen dataclasses made from libkr's structures, one
attribute per field of the structure under the structure's own field name (``gs_03``, ``pt_12``,
``lo_09``, ...; libkr's section-3 pages and krctl(1) say what each holds). Texts are ``str``
(bytes that are no UTF-8 kept as surrogate escapes), numbers ``int``."""

from __future__ import annotations

import dataclasses
import struct
from typing import Any, Callable, Iterable, List, Optional

from ._kr import ffi, lib
from ._rules import IpRule, IpxRule, SapRule


def _text(value: Any) -> str:
    return ffi.string(value).decode("utf-8", "surrogateescape")


# struct codes of the integer fields the records hold.
_INTEGER_CODES = {"int32_t": "i", "uint32_t": "I", "int": "i", "unsigned int": "I", "int16_t": "h",
                  "uint16_t": "H", "int8_t": "b", "uint8_t": "B", "char": "b", "int64_t": "q", "uint64_t": "Q"}


class _Layout:
    """One record class and how to fill it from the structure: one struct.unpack of the record's
    bytes (the layout from cffi's view of the structure, so it follows libkr's header), the texts
    cut at their terminator."""

    def __init__(self, name: str, ctype: str, doc: str, keep: Callable[[str, Any], bool]) -> None:
        self.ctype = ffi.typeof(ctype)
        self.size = ffi.sizeof(self.ctype)
        codes = ["="]
        position = 0
        names: List[str] = []
        texts: List[int] = []
        for field_name, f in self.ctype.fields:
            if not keep(field_name, f.type):
                continue
            if f.offset > position:
                codes.append(f"{f.offset - position}x")
            if f.type.kind == "array":
                codes.append(f"{f.type.length}s")
                texts.append(len(names))
            else:
                codes.append(_INTEGER_CODES[f.type.cname])
            names.append(field_name)
            position = f.offset + ffi.sizeof(f.type)
        if position < self.size:
            codes.append(f"{self.size - position}x")
        self.struct = struct.Struct("".join(codes))
        self.names = names
        self.texts = texts
        # For lists: the integers by one unpack with the texts skipped, the texts by one call.
        number_codes = ["="]
        position = 0
        offsets, widths = [], []
        for field_name, f in self.ctype.fields:
            if field_name not in names:
                continue
            if f.type.kind == "array":
                offsets.append(f.offset)
                widths.append(f.type.length)
                continue
            if f.offset > position:
                number_codes.append(f"{f.offset - position}x")
            number_codes.append(_INTEGER_CODES[f.type.cname])
            position = f.offset + ffi.sizeof(f.type)
        if position < self.size:
            number_codes.append(f"{self.size - position}x")
        self.numbers = struct.Struct("".join(number_codes))
        self.order = [n for i, n in enumerate(names) if i not in texts] + [names[i] for i in texts]
        self.offsets = ffi.new("size_t[]", offsets)
        self.widths = ffi.new("size_t[]", widths)
        self.text_room = sum(widths) + len(widths)
        self.cls = dataclasses.make_dataclass(
            name, [(n, str if i in texts else int) for i, n in enumerate(names)], frozen=True)
        self.cls.__module__ = "kr"
        self.cls.__doc__ = doc

    def make_list(self, first: Any) -> List[Any]:
        """The records of a linked list, copied out in one call, then unpacked."""
        if first == ffi.NULL:
            return []
        next_offset = ffi.offsetof(self.ctype, "next")
        count = lib.krpy_copy_list(first, self.size, next_offset, ffi.NULL, 0)
        area = ffi.new("char[]", count * self.size)
        lib.krpy_copy_list(first, self.size, next_offset, area, count)
        room = count * self.text_room
        blob = ffi.new("char[]", max(1, room))
        used = lib.krpy_texts(area, count, self.size, self.offsets, self.widths, len(self.texts), blob, room)
        texts = ffi.unpack(blob, used).decode("utf-8", "surrogateescape").split("\0")
        width = len(self.texts)
        cls, order = self.cls, self.order
        made = []
        start = 0
        for numbers in self.numbers.iter_unpack(ffi.buffer(area)):
            one = _new(cls)
            one.__dict__.update(zip(order, numbers + tuple(texts[start:start + width])))
            start += width
            made.append(one)
        return made

    def make(self, record: Any) -> Any:
        values = list(self.struct.unpack_from(ffi.buffer(record, self.size)))
        for i in self.texts:
            values[i] = values[i].split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
        # The frozen class's fields set as its __init__ would, without a call per field.
        made = _new(self.cls)
        made.__dict__.update(zip(self.names, values))
        return made


_new = object.__new__


def _plain(name: str, ctype: Any) -> bool:
    return ctype.kind in ("primitive",) or (ctype.kind == "array" and ctype.item.cname == "char")


def _description_field(name: str, ctype: Any) -> bool:
    return _plain(name, ctype) and (name.startswith("gs") or name in _DESCRIPTION_EXTRA)


# The session's description fields besides the numbered ones of the global settings reply.
_DESCRIPTION_EXTRA = ("version", "port_count", "ether_count", "caps")

_global = _Layout("GlobalSettings", "kr_session",
                  "The device's global settings (fields gs_NN), its version, the numbers of ports "
                  "and interfaces it reports, and the capability word libkr derived (caps).",
                  _description_field)
_ether = _Layout("Ether", "kr_ether", "One Ethernet interface (fields if_NN, name).", _plain)
_port = _Layout("Port", "kr_port", "One port of the device (fields pt_NN, name, prompt, kind).", _plain)
_location = _Layout("Location", "kr_location", "One location (fields lo_NN, name, part_1 to part_4).",
                    lambda n, t: _plain(n, t))
_user = _Layout("User", "kr_user", "One user (fields ipin_NN, user_NN, ipback_NN, name, user_kind).",
                lambda n, t: _plain(n, t))
_item = _Layout("Item", "kr_item", "One item of the item list (fields it_NN, name).", _plain)

GlobalSettings = _global.cls
Ether = _ether.cls
Port = _port.cls
Location = _location.cls
User = _user.cls
Item = _item.cls


@dataclasses.dataclass(frozen=True)
class Filter:
    """One named filter of the device with its rules in the device's order."""

    name: str
    ip_rules: List[IpRule] = dataclasses.field(default_factory=list)
    ipx_rules: List[IpxRule] = dataclasses.field(default_factory=list)
    sap_rules: List[SapRule] = dataclasses.field(default_factory=list)

    @property
    def rules(self) -> List[Any]:
        """Every rule: the IP rules, then the IPX, then the SAP ones."""
        return [*self.ip_rules, *self.ipx_rules, *self.sap_rules]


@dataclasses.dataclass(frozen=True)
class Description:
    """What a configuration refresh reads: the global settings, the interfaces and the ports."""

    settings: Any
    ethers: List[Any]
    ports: List[Any]


def _linked(first: Any) -> Iterable[Any]:
    node = first
    while node != ffi.NULL:
        yield node
        node = node.next


def global_settings(session: Any) -> Any:
    return _global.make(session)


def ethers(session: Any) -> List[Any]:
    count = max(0, min(session.ether_count, lib.KR_MAX_ETHERS))
    return [_ether.make(ffi.addressof(session.ethers, i)) for i in range(count)]


def ports(session: Any) -> List[Any]:
    if session.ports == ffi.NULL:
        return []
    count = max(0, min(session.port_count, session.port_capacity))
    return [_port.make(session.ports + i) for i in range(count)]


def locations(first: Any) -> List[Any]:
    return _location.make_list(first)


def users(first: Any) -> List[Any]:
    return _user.make_list(first)


def items(array: Any, count: int) -> List[Any]:
    return [_item.make(array + i) for i in range(count)]


def filters(first: Any) -> List[Filter]:
    return [Filter(name=_text(f.name),
                   ip_rules=[IpRule._from_c(r) for r in _linked(f.ip_rules)],
                   ipx_rules=[IpxRule._from_c(r) for r in _linked(f.ipx_rules)],
                   sap_rules=[SapRule._from_c(r) for r in _linked(f.sap_rules)])
            for f in _linked(first)]


Filter.__module__ = "kr"
Description.__module__ = "kr"
