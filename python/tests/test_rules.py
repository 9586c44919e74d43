"""The rule codec: text to rule values and back through libkr's parsers and formatters."""

from __future__ import annotations

import dataclasses
import json
from pathlib import Path
from typing import Any, List

import pytest

import kr
from kr._kr import ffi

from conftest import EXAMPLES


def example_rules() -> List[str]:
    """Every rule of the example filters and of the example device's profile."""
    rules = []
    for path in sorted((EXAMPLES / "vantrel" / "filters").iterdir()):
        rules += [line.strip() for line in path.read_text().splitlines()
                  if line.strip() and not line.lstrip().startswith("#")]
    profile = json.loads((EXAMPLES / "krsim" / "profile.json").read_text())
    for texts in profile["filters"].values():
        rules += [t for t in texts if isinstance(t, str)]
    return rules


@pytest.mark.parametrize("text", example_rules())
def test_round_trip_of_the_example_filters(text: str) -> None:
    rule = kr.parse_rule(text)
    again = kr.parse_rule(str(rule))
    assert type(again) is type(rule)
    assert again == rule
    assert str(again) == str(rule)


@pytest.mark.parametrize("text, expected", [
    ("permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25",
     kr.IpRule(flags=kr.IpFlag.SRC_ADDR | kr.IpFlag.PROTO | kr.IpFlag.DST_PORT, src="192.168.10.0", src_bits=24,
               protocol=6, dst_port=25)),
    ("deny =guests 0.0.0.0/0 icmp log",
     kr.IpRule(flags=kr.IpFlag.DENY | kr.IpFlag.SRC_NAME | kr.IpFlag.PROTO | kr.IpFlag.LOG, src="=guests",
               protocol=1)),
    ("permit srcnet 0000C0A8 dstsocket eq 0451",
     kr.IpxRule(flags=kr.IpxFlag.SRC_NET | kr.IpxFlag.DST_SOCKET, src_net="0000C0A8", dst_socket=0x451)),
    ("permit service 4 server FS1 socket eq 0451",
     kr.SapRule(flags=kr.SapFlag.SERVICE | kr.SapFlag.SERVER | kr.SapFlag.SOCKET, server="FS1", service=4,
                socket=0x451)),
])
def test_parse_gives_the_fields(text: str, expected: Any) -> None:
    assert kr.parse_rule(text) == expected
    # libkr's text, which pads some empty columns with blanks.
    assert str(expected).split() == text.split()


@pytest.mark.parametrize("parser, text, words", [
    (kr.parse_ip_rule, "permit 10.0.0.0/8 0.0.0.0/0 tcp dst", "missing port number on line 7"),
    (kr.parse_ip_rule, "permit 10.0.0.0/8 0.0.0.0/0 src eq 25", "Unknown parameter on line 7"),
    (kr.parse_ipx_rule, "permit srcnet", "missing value on line 7"),
    (kr.parse_ip_rule, "permit 10.0.0.0/8 0.0.0.0/0 \0 log", "NUL"),
    (kr.parse_rule, "allow everything", "line 7"),
])
def test_refused_rules_raise_with_the_parsers_message(parser: Any, text: str, words: str) -> None:
    with pytest.raises(kr.RuleError) as caught:
        parser(text, 7)
    assert words in str(caught.value)
    assert isinstance(caught.value, ValueError)


def test_text_too_long_for_its_field_is_refused() -> None:
    with pytest.raises(kr.RuleError):
        str(kr.SapRule(server="S" * 48))
    assert str(kr.SapRule(flags=kr.SapFlag.SERVER, server="S" * 47)).endswith("S" * 47)


@pytest.mark.parametrize("cls, ctype", [(kr.IpRule, "kr_ip_rule"), (kr.IpxRule, "kr_ipx_rule"),
                                        (kr.SapRule, "kr_sap_rule")])
def test_rule_values_hold_every_field_of_the_record(cls: Any, ctype: str) -> None:
    assert sorted(f.name for f in dataclasses.fields(cls)) == sorted(
        name for name, _ in ffi.typeof(ctype).fields if name != "next")


def test_flags_are_the_librarys_constants() -> None:
    from kr._kr import lib
    assert kr.IpFlag.DENY == lib.IPF_DENY and kr.IpxFlag.DST_GT == lib.IPXF_DST_GT
    assert kr.SapFlag.SERVICE == lib.SAPF_SERVICE
