"""kr: drive access servers' command interface from Python, over libkr.

A :class:`Session` logs in to one device (TCP port 1643), reads its description and tables as
lists of dataclasses, sends commands and installs filters. The rule codec turns the device's rule
texts into values and back: ``kr.parse_ip_rule(text)`` gives an :class:`IpRule`, ``str(rule)``
gives libkr's text.

    import kr
    with kr.Session("192.0.2.7", password, timeout=10) as device:
        for f in device.read_filters():
            print(f.name, [str(r) for r in f.ip_rules])

Failures raise :class:`Error` or one of its subclasses, each carrying libkr's ``code``,
``cause`` and ``text``. Sessions are independent of each other: one per thread, any number per
process.

The package is compiled against the installed libkr (libkr3) with cffi; see its README for what
it needs.
"""

from ._errors import (CommandRefused, ConnectionFailed, DeviceClosed, Error, LoginRefused, PlainLoginRefused,
                      RuleError, TimedOut, UnknownHost, error_text)
from ._records import Description, Ether, Filter, GlobalSettings, Item, Location, Port, User
from ._rules import (IpFlag, IpRule, IpxFlag, IpxRule, Rule, SapFlag, SapRule, parse_ip_rule, parse_ipx_rule,
                     parse_rule, parse_sap_rule)
from ._session import Session

from ._kr import ffi as _ffi, lib as _lib

DEFAULT_PORT: int = _lib.KR_PORT
"""The device's TCP command port."""


def libkr_version() -> str:
    """The version of the libkr in use (its kr_library_version), such as "1.1.0"."""
    return _ffi.string(_lib.kr_library_version()).decode()

__all__ = [
    "Session", "Error", "LoginRefused", "PlainLoginRefused", "TimedOut", "DeviceClosed", "ConnectionFailed",
    "UnknownHost", "CommandRefused", "RuleError", "error_text",
    "Description", "GlobalSettings", "Ether", "Port", "Location", "User", "Item", "Filter",
    "IpRule", "IpxRule", "SapRule", "Rule", "IpFlag", "IpxFlag", "SapFlag",
    "parse_ip_rule", "parse_ipx_rule", "parse_sap_rule", "parse_rule", "DEFAULT_PORT",
]
