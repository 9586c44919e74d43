"""How libkr's records become Python values: one struct unpack per record from the layout that
cffi knows of the structure (so it follows libkr's header), texts cut at their terminator, the
values set on a frozen dataclass as its __init__ would."""

from __future__ import annotations

import dataclasses
import struct
from typing import Any, Callable, List, Optional

from ._kr import ffi, lib

# struct codes of the integer fields the records hold.
_INTEGER_CODES = {"int32_t": "i", "uint32_t": "I", "int": "i", "unsigned int": "I", "int16_t": "h",
                  "uint16_t": "H", "int8_t": "b", "uint8_t": "B", "char": "b", "int64_t": "q", "uint64_t": "Q"}


class Layout:
    """One record class and how to fill it from the structure: one struct.unpack of the record's
    bytes (the layout from cffi's view of the structure, so it follows libkr's header), the texts
    cut at their terminator."""

    def __init__(self, name: str, ctype: str, doc: str, keep: Callable[[str, Any], bool],
                 cls: Optional[type] = None, flags: Optional[Any] = None) -> None:
        """A record class made from the structure ctype's fields that keep accepts, or, with cls,
        the fields of that dataclass; flags, when given, is the enumeration of the field flags."""
        self.ctype = ffi.typeof(ctype)
        if cls is not None:
            wanted = {f.name for f in dataclasses.fields(cls)}
            keep = lambda n, t: n in wanted  # noqa: E731
        self.flags = flags
        self._flag_cache: dict = {}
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
        if cls is None:
            cls = dataclasses.make_dataclass(
                name, [(n, str if i in texts else int) for i, n in enumerate(names)], frozen=True)
            cls.__module__ = "kr"
            cls.__doc__ = doc
        self.cls = cls

    def make_list(self, first: Any, count: int = -1) -> List[Any]:
        """The records of a linked list (count of them when the caller knows), copied out in one
        call, then unpacked."""
        if first == ffi.NULL:
            return []
        next_offset = ffi.offsetof(self.ctype, "next")
        if count < 0:
            count = lib.krpy_copy_list(first, self.size, next_offset, ffi.NULL, 0)
        area = ffi.new("char[]", max(1, count * self.size))
        count = min(count, lib.krpy_copy_list(first, self.size, next_offset, area, count))
        return self.make_area(area, count)

    def make_area(self, area: Any, count: int) -> List[Any]:
        """The records of an array of count records."""
        if count <= 0:
            return []
        room = count * self.text_room
        blob = ffi.new("char[]", max(1, room))
        used = lib.krpy_texts(area, count, self.size, self.offsets, self.widths, len(self.texts), blob, room)
        texts = ffi.unpack(blob, used).decode("utf-8", "surrogateescape").split("\0")
        width = len(self.texts)
        cls, order = self.cls, self.order
        made: List[Any] = []
        start = 0
        for numbers in self.numbers.iter_unpack(ffi.buffer(area, count * self.size)):
            one: Any = _new(cls)
            one.__dict__.update(zip(order, numbers + tuple(texts[start:start + width])))
            start += width
            made.append(one)
        if self.flags is not None:
            for one in made:
                one.__dict__["flags"] = self._flag(one.__dict__["flags"])
        return made

    def _flag(self, value: int) -> Any:
        flag = self._flag_cache.get(value)
        if flag is None and self.flags is not None:
            flag = self._flag_cache[value] = self.flags(value)
        return flag

    def make(self, record: Any) -> Any:
        values = list(self.struct.unpack_from(ffi.buffer(record, self.size)))
        for i in self.texts:
            values[i] = values[i].split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
        # The frozen class's fields set as its __init__ would, without a call per field.
        made: Any = _new(self.cls)
        made.__dict__.update(zip(self.names, values))
        if self.flags is not None:
            made.__dict__["flags"] = self._flag(made.__dict__["flags"])
        return made


_new = object.__new__


