"""kr.Session against krsim over loopback TCP: the logins, every reader, a filter sent and
installed, the faults mapped to their exceptions, and many sessions in threads at once."""

from __future__ import annotations

import dataclasses
import errno
import inspect
import threading
from typing import Any

import pytest

import kr
from kr._kr import ffi, lib

from conftest import PASSWORD, Device, example_profile

# Short waits: no test waits out libkr's defaults.
FAST = dict(timeout=2.0, connect_tries=1, connect_pause=0.0)


def session(device: Device, password: str = PASSWORD, **options: Any) -> kr.Session:
    return kr.Session(device.address, password, **{"port": device.port, **FAST, **options})


@pytest.mark.parametrize("challenge, expect", [
    (True, "challenge response of 16 bytes: accepted"),
    (False, "login, password of 12 characters: accepted"),
])
def test_login_both_ways(device: Device, challenge: bool, expect: str) -> None:
    with session(device, challenge=challenge) as s:
        assert s.is_open
        s.command("#")
    assert not s.is_open
    lines = device.lines()
    assert any(expect in line for line in lines), lines
    # A challenge login never sends the password itself.
    if challenge:
        assert not any("login," in line for line in lines), lines


def test_wrong_password_is_refused(device: Device) -> None:
    with pytest.raises(kr.LoginRefused) as caught:
        session(device, password="not-it").open()
    assert caught.value.cause == lib.KR_EDENIED
    assert caught.value.code != 0 and caught.value.text


def test_open_close_open_again(device: Device) -> None:
    s = session(device)
    s.open()
    s.close()
    s.close()
    with pytest.raises(kr.DeviceClosed):
        s.read_global()
    s.open()
    assert s.read_global().version == example_profile()["global"]["version"]
    s.close()


def test_readers_give_the_profile(device: Device) -> None:
    profile = example_profile()
    with session(device) as s:
        settings = s.read_global()
        assert isinstance(settings, kr.GlobalSettings)
        assert (settings.gs_02, settings.gs_03, settings.version) == (
            profile["global"]["gs_02"], profile["global"]["gs_03"], profile["global"]["version"])
        assert settings.port_count == len(profile["ports"])

        ethers = s.read_ethers()
        assert [e.if_02 for e in ethers] == [e["if_02"] for e in profile["ethers"]][:lib.KR_MAX_ETHERS]

        ports = s.read_ports()
        assert [p.name for p in ports] == [p["name"] for p in profile["ports"]]
        description = s.refresh()
        assert description.ports == ports and description.settings.version == settings.version

        by_name = {entry["name"] if isinstance(entry, dict) else entry.split()[0]: entry
                   for entry in profile["locations"]}
        locations = s.read_locations()
        assert [l.name for l in locations] == sorted(by_name)
        head = next(l for l in locations if l.name == "head-office")
        assert (head.lo_02, head.lo_09, head.part_2) == ("192.168.10.1", "0 555 0100", "backup")
        assert [l.name for l in s.read_location_names()] == sorted(by_name)

        users = s.read_users()
        assert [u.name for u in users] == sorted(line.split()[0] for line in profile["users"])
        assert next(u for u in users if u.name == "bob").user_kind == lib.KR_USER_IPIN

        items = s.read_items()
        assert [i.name for i in items] == [line.split()[0] for line in profile["items"]]
        assert s.read_text() == profile["texts"][""].encode()

        filters = s.read_filters()
        assert [f.name for f in filters] == sorted(profile["filters"])
        office = next(f for f in filters if f.name == "office")
        assert [r.src_bits for r in office.ip_rules] == [24, 24, 24, 24, 0, 0]
        assert office.ip_rules[0].dst_port == 25 and office.ip_rules[0].protocol == lib.KR_PROTO_TCP


def test_older_listings_give_ipx_and_sap_rules(krsim: Any) -> None:
    profile = dict(example_profile(), bigfilt=False)
    device = krsim(profile=profile)
    with session(device) as s:
        novell = next(f for f in s.read_filters() if f.name == "novell")
    assert [str(r) for r in novell.rules] == [str(kr.parse_rule(text)) for text in profile["filters"]["novell"]]
    assert len(novell.ipx_rules) == 2 and len(novell.sap_rules) == 2


def test_records_are_frozen_dataclasses(device: Device) -> None:
    with session(device) as s:
        location = s.read_locations()[0]
        users = s.read_users()
        office = next(f for f in s.read_filters() if f.name == "office")
    assert dataclasses.is_dataclass(location)
    with pytest.raises(dataclasses.FrozenInstanceError):
        location.name = "x"  # type: ignore[misc]
    # One attribute per field of libkr's record, under its name, the link left out.
    assert [f.name for f in dataclasses.fields(kr.Location)] == [
        name for name, _ in ffi.typeof("kr_location").fields if name != "next"]
    # Made as the class's own constructor makes them: the same class, the fields and nothing
    # else in the instance, each field of its declared type, equal and hashing alike.
    for record in (location, users[0]):
        cls = type(record)
        values = {f.name: getattr(record, f.name) for f in dataclasses.fields(cls)}
        assert vars(record) == values
        assert all(isinstance(values[f.name], f.type) for f in dataclasses.fields(cls)), values
        again = cls(**values)
        assert again == record and hash(again) == hash(record) and repr(again) == repr(record)
    rule = office.ip_rules[0]
    assert type(rule) is kr.IpRule and type(rule.flags) is kr.IpFlag
    assert vars(rule) == {f.name: getattr(rule, f.name) for f in dataclasses.fields(kr.IpRule)}
    assert kr.IpRule(**vars(rule)) == rule


@pytest.mark.parametrize("count", [1, 2, 5])
def test_texts_alike_and_apart_land_in_their_records(krsim: Any, count: int) -> None:
    # Texts every entry holds alike, texts that differ, empty ones and numbers, each back in its
    # own entry's own field.
    keys = ("name", "lo_02", "lo_03", "lo_12", "lo_14", "lo_15", "lo_19", "lo_20", "lo_08")
    entries = [dict(zip(keys, (f"site-{n}", f"10.1.{n}.1", "255.255.255.0", f"lan {n}", "ppp", "",
                               "hub" if n % 2 else "site", "-", 32 + n))) for n in range(count)]
    device = krsim(profile=dict(example_profile(), locations=entries))
    with session(device) as s:
        got = s.read_locations()
    assert [tuple(getattr(l, k) for k in keys) for l in got] == [tuple(e.values()) for e in entries]


RULES = ["permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25", "permit 0.0.0.0/0 192.168.10.0/24 tcp estab",
         "deny 0.0.0.0/0 0.0.0.0/0 log"]


def test_send_filter_installs_it(device: Device) -> None:
    with session(device) as s:
        sent = s.send_filter("mail", [RULES[0], kr.parse_ip_rule(RULES[1]), RULES[2]])
        assert sent == 3
        mail = next(f for f in s.read_filters() if f.name == "mail")
    assert [str(r) for r in mail.ip_rules] == [str(kr.parse_ip_rule(r)) for r in RULES]
    assert device.installed()["mail"] == [str(kr.parse_ip_rule(r)) if i == 1 else r for i, r in enumerate(RULES)]
    commands = [line for line in device.lines() if 'command "' in line]
    assert [c.split('"')[1] for c in commands] == [
        f"set filter mail {n} {r}" for n, r in enumerate([RULES[0], str(kr.parse_ip_rule(RULES[1])), RULES[2]], 1)
    ] + ["filter-sync mail"]


@pytest.mark.parametrize("name, rules", [
    ("two words", RULES),
    ("", RULES),
    ("mail", ["permit 10.0.0.0/8 0.0.0.0/0 tcp dst"]),  # the parser refuses it
    ("mail", ["permit 10.0.0.0/8 0.0.0.0/0\nfilter-sync mail"]),
    ("mail", ["permit 10.0.0.0/8 0.0.0.0/0 " + "log " * 300]),  # longer than a command
    ("mail", [RULES[0], "permit 10.0.0.0/8\0 0.0.0.0/0", RULES[2]]),  # a NUL would cut it short
])
def test_send_filter_refuses_before_sending(device: Device, name: str, rules: list) -> None:
    with session(device) as s:
        with pytest.raises(kr.RuleError):
            s.send_filter(name, rules)
        s.command("#")  # the session is still usable
    assert not any("set filter" in line or "filter-sync" in line for line in device.lines())


@pytest.mark.parametrize("fault, refused", [
    (["--refuse-rule", "2:always"], "set filter mail 2 "),
    (["--refuse-sync"], "filter-sync mail"),
])
def test_send_filter_reports_a_refusal(krsim: Any, fault: list, refused: str) -> None:
    device = krsim(*fault)
    with session(device) as s:
        with pytest.raises(kr.CommandRefused) as caught:
            s.send_filter("mail", RULES)
    assert caught.value.command.startswith(refused)
    assert caught.value.status == "f"
    assert "mail" not in device.installed()


# Each fault of krsim, where it strikes, what the caller gets, and whether trying again may help.
@pytest.mark.parametrize("fault, options, step, error, cause, temporary", [
    (["--refuse-login"], {}, "open", kr.LoginRefused, lambda: lib.KR_EDENIED, False),
    (["--refuse-login"], {"challenge": False}, "open", kr.LoginRefused, lambda: lib.KR_EDENIED, False),
    (["--close-after", "1"], {}, "open", kr.DeviceClosed, lambda: lib.KR_ECLOSED, True),
    # The plain login is the one message served: its reply comes, the next read finds the close.
    (["--close-after", "1"], {"challenge": False}, "read", kr.DeviceClosed, lambda: lib.KR_ECLOSED, True),
    (["--no-reply"], {"timeout": 0.2}, "open", kr.PlainLoginRefused, lambda: lib.KR_ECLEARTEXT, False),
    (["--delay", "500"], {"timeout": 0.1}, "open", kr.PlainLoginRefused, lambda: lib.KR_ECLEARTEXT, False),
    (["--close-after", "3"], {}, "read", kr.DeviceClosed, lambda: lib.KR_ECLOSED, True),
    (["--delay", "500"], {"timeout": 0.1, "challenge": False}, "read", kr.TimedOut, lambda: lib.KR_ETIMEDOUT, True),
    (["--no-reply"], {"timeout": 0.2, "challenge": False}, "read", kr.TimedOut, lambda: lib.KR_ETIMEDOUT, True),
    (["--reply-length", "4000"], {}, "read", kr.Error, lambda: lib.KR_SYSERR | errno.EMSGSIZE, None),
])
def test_faults_raise_their_exception(krsim: Any, fault: list, options: dict, step: str, error: type,
                                      cause: Any, temporary: Any) -> None:
    device = krsim(*fault)
    s = session(device, **options)
    with pytest.raises(error) as caught:
        s.open()
        assert step == "read", "the login should have failed"
        s.read_filters()
    assert type(caught.value) is error
    assert caught.value.cause == cause()
    assert caught.value.code != 0 and caught.value.text
    if temporary is not None:
        assert caught.value.temporary is temporary
    s.close()


@pytest.mark.parametrize("allow, sent_in_clear", [(False, False), (True, True)])
def test_password_in_clear_only_when_allowed(krsim: Any, allow: bool, sent_in_clear: bool) -> None:
    """A challenge that gets no reply: the password goes out in clear only with the fallback."""
    device = krsim("--no-reply")
    s = session(device, timeout=0.2, allow_plain_fallback=allow)
    if sent_in_clear:
        s.open()  # the login's own reply never comes either: libkr counts that as logged in
        s.close()
    else:
        with pytest.raises(kr.PlainLoginRefused):
            s.open()
    logins = [line for line in device.lines() if "login, password" in line]
    assert bool(logins) is sent_in_clear, device.lines()


def test_device_on_another_port(krsim: Any) -> None:
    device = krsim("--port", "1700")
    with session(device) as s:
        assert s.read_global().version
    with pytest.raises(kr.ConnectionFailed):
        session(device, port=1643).open()


def test_nothing_listening_is_a_failed_connection(device: Device) -> None:
    device.stop()
    with pytest.raises(kr.ConnectionFailed):
        session(device).open()


def test_unknown_host(device: Device) -> None:
    # A resolver that knows no name, so that no lookup leaves the process.
    addr_of_type = dict(ffi.typeof("kr_resolver").fields)["addr_of"].type

    @ffi.callback(addr_of_type)
    def addr_of(host: Any, addr: Any) -> int:
        return -1

    resolver = ffi.new("kr_resolver *", {"addr_of": addr_of})
    lib.kr_set_resolver(resolver)
    try:
        with pytest.raises(kr.UnknownHost) as caught:
            kr.Session("device.example", PASSWORD, **FAST).open()
        assert caught.value.cause == lib.KR_EUNKNOWNHOST and caught.value.temporary is False
    finally:
        lib.kr_set_resolver(ffi.NULL)


@pytest.mark.parametrize("options", [{"port": 0}, {"port": 65536}, {"timeout": 0}, {"timeout": float("nan")},
                                     {"connect_tries": 0}, {"connect_pause": -1}])
def test_bad_settings(options: dict) -> None:
    with pytest.raises(ValueError):
        kr.Session("127.0.0.1", PASSWORD, **options)


def test_threads_each_with_its_own_device(krsim: Any) -> None:
    """20 threads, each driving its own krsim: every device gets its own commands only."""
    devices = [krsim(profile=None) for _ in range(20)]
    commands = 40
    failures: list = []
    barrier = threading.Barrier(len(devices))

    def drive(index: int, device: Device) -> None:
        try:
            with session(device) as s:
                barrier.wait()
                for n in range(commands):
                    s.command(f"set filter t{index} {n + 1} permit 10.{index}.0.0/16 0.0.0.0/0")
                s.command(f"filter-sync t{index}")
        except Exception as e:  # reported below, with the thread's index
            failures.append((index, e))

    threads = [threading.Thread(target=drive, args=(i, d)) for i, d in enumerate(devices)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for index, device in enumerate(devices):
        seen = [line.split('"')[1] for line in device.lines() if 'command "' in line]
        assert len(seen) == commands + 1
        assert all(f" t{index} " in c or c.endswith(f" t{index}") for c in seen), (index, seen[:3])
        assert len(device.installed()[f"t{index}"]) == commands


def test_public_interface_is_documented() -> None:
    for name in kr.__all__:
        value = getattr(kr, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            assert value.__doc__, name
    for name, member in vars(kr.Session).items():
        if callable(member) and not name.startswith("_"):
            assert member.__doc__, f"Session.{name}"
