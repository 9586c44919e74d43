"""How libkr's records become Python values: one struct unpack per record from the layout that
cffi knows of the structure (so it follows libkr's header), texts cut at their terminator, the
values set on a frozen dataclass as its __init__ would."""

from __future__ import annotations

import dataclasses
import itertools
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
        self._flag_cache: Any = _Flags(flags) if flags is not None else None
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
        # For tables: the numbers packed one after another by krpy_read_table, read by one
        # iter_unpack; the texts by one decode.
        number_codes = ["="]
        offsets, widths, number_offsets, number_sizes = [], [], [], []
        for field_name, f in self.ctype.fields:
            if field_name not in names:
                continue
            if f.type.kind == "array":
                offsets.append(f.offset)
                widths.append(f.type.length)
                continue
            number_codes.append(_INTEGER_CODES[f.type.cname])
            number_offsets.append(f.offset)
            number_sizes.append(ffi.sizeof(f.type))
        self.numbers = struct.Struct("".join(number_codes))
        if self.numbers.size != sum(number_sizes):
            raise RuntimeError(f"{ctype}: the number fields' struct codes do not match their sizes")
        self.order = [n for i, n in enumerate(names) if i not in texts] + [names[i] for i in texts]
        self.offsets = ffi.new("size_t[]", offsets)
        self.widths = ffi.new("size_t[]", widths)
        self.text_room = sum(widths) + len(widths)
        # The text fields' places as krpy_read_table takes them.
        self.number_offsets = ffi.new("size_t[]", number_offsets)
        self.number_sizes = ffi.new("size_t[]", number_sizes)
        self.c_layout = ffi.new("krpy_layout *", {
            "size": self.size, "offsets": self.offsets, "widths": self.widths, "fields": len(widths),
            "number_offsets": self.number_offsets, "number_sizes": self.number_sizes,
            "numbers": len(number_offsets), "packed_size": self.numbers.size})
        if cls is None:
            cls = dataclasses.make_dataclass(
                name, [(n, str if i in texts else int) for i, n in enumerate(names)], frozen=True)
            cls.__module__ = "kr"
            cls.__doc__ = doc
        self.cls = cls
        self._plain = type(f"_{name}", (), {"__module__": __name__})
        self._fill = _filler(self.order[:len(self.order) - len(texts)], self.order[len(self.order) - len(texts):],
                             flags is not None, cls.__dataclass_params__.frozen)  # type: ignore[attr-defined]

    def make_part(self, part: Any) -> List[Any]:
        """The records of a part that krpy_read_table filled."""
        count = part.count
        if count <= 0:
            return []
        numbers = ffi.buffer(part.numbers, count * self.numbers.size)
        width = len(self.texts)
        if width:
            # The texts decoded at once, field after field: a field that every record holds
            # alike comes once, and the records share its value.
            strings = ffi.unpack(part.texts, part.texts_used).decode("utf-8", "surrogateescape").split("\0")
            columns: List[Any] = []
            at = 0
            constant = part.constant
            for field in range(width):
                if constant >> field & 1:
                    columns.append(itertools.repeat(strings[at]))
                    at += 1
                else:
                    columns.append(strings[at:at + count])
                    at += count
            groups: Any = zip(*columns)
        else:
            groups = itertools.repeat(())
        # The numbers by one iter_unpack, each record's fields stored by the function made for
        # the class, the interpreter lock held throughout.
        return self._fill(self.numbers.iter_unpack(numbers), groups, _new, self.cls, self._flag_cache, self._plain)

    def _flag(self, value: int) -> Any:
        return self._flag_cache[value]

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


def _filler(numbers: List[str], texts: List[str], flags: bool, frozen: bool) -> Callable[..., List[Any]]:
    """A function that makes the records of a class from the pairs of (numbers, texts) tuples it
    is given, each record's fields set in one unpacking assignment to its attributes (the
    interpreter's quickest stores, where a frozen class's own __init__ makes a call per field).
    A frozen class's records are made as instances of a plain class of the same shape and then
    given their own class. The field flags, when flags, is stored as its enumeration value."""

    def targets(names: List[str]) -> str:
        return "".join("flags, " if flags and name == "flags" else f"one.{name}, " for name in names)

    lines = ["def fill(rows, groups, new, cls, flag, plain):",
             "    made = []",
             "    append = made.append",
             "    for numbers, words in zip(rows, groups):",
             f"        one = new({'plain' if frozen else 'cls'})"]
    if numbers:
        lines.append(f"        {targets(numbers)}= numbers")
    if texts:
        lines.append(f"        {targets(texts)}= words")
    if flags:
        lines.append("        one.flags = flag[flags]")
    if frozen:
        lines.append("        one.__class__ = cls")
    lines += ["        append(one)", "    return made"]
    scope: dict = {}
    exec("\n".join(lines), scope)  # the names are the structure's field names, C identifiers
    return scope["fill"]


class _Flags(dict):
    """The flag enumeration's value of each number, made once per number."""

    def __init__(self, flags: Any) -> None:
        super().__init__()
        self.flags = flags

    def __missing__(self, value: int) -> Any:
        flag = self[value] = self.flags(value)
        return flag


