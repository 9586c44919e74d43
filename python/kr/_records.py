"""The device's records as Python values: frozen dataclasses made from libkr's structures, one
attribute per field of the structure under the structure's own field name (``gs_03``, ``pt_12``,
``lo_09``, ...; libkr's section-3 pages and krctl(1) say what each holds). Texts are ``str``
(bytes that are no UTF-8 kept as surrogate escapes), numbers ``int``."""

from __future__ import annotations

import dataclasses
from typing import Any, List

from ._kr import ffi, lib
from ._layout import Layout as _Layout
from ._rules import IpRule, IpxRule, SapRule


def _text(value: Any) -> str:
    return ffi.string(value).decode("utf-8", "surrogateescape")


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


def _layouts(*layouts: _Layout) -> Any:
    """The text fields' places of the parts of one table, for krpy_read_table."""
    array = ffi.new("krpy_layout[]", lib.KRPY_PARTS)
    for i, layout in enumerate(layouts):
        array[i] = layout.c_layout[0]
    return array


# A filter's name and its numbers of rules of each kind as krpy_read_table copies them.
_filter_head = _Layout("FilterHead", "kr_filter", "", lambda n, t: n == "name" or n.endswith("_count"))

LOCATION_LAYOUTS = _layouts(_location)
USER_LAYOUTS = _layouts(_user)
FILTER_LAYOUTS = _layouts(_filter_head, IpRule._layout, IpxRule._layout, SapRule._layout)


def locations(parts: Any) -> List[Any]:
    return _location.make_part(parts[0])


def users(parts: Any) -> List[Any]:
    return _user.make_part(parts[0])


def items(array: Any, count: int) -> List[Any]:
    return [_item.make(array + i) for i in range(count)]


def filters(parts: Any) -> List[Filter]:
    heads = _filter_head.make_part(parts[0])
    kinds = []
    # Each kind's rules of every filter one after another, as many for each as its count says.
    for part, layout, count_field in ((parts[1], IpRule._layout, "ip_count"), (parts[2], IpxRule._layout, "ipx_count"),
                                      (parts[3], SapRule._layout, "sap_count")):
        rules = layout.make_part(part)
        split, start = [], 0
        for head in heads:
            count = getattr(head, count_field)
            split.append(rules[start:start + count])
            start += count
        kinds.append(split)
    return [Filter(head.name, ip, ipx, sap) for head, ip, ipx, sap in zip(heads, *kinds)]
