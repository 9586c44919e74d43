"""kr.Session: one logged-in connection to one access server."""

from __future__ import annotations

import math
import threading
from typing import Any, Iterable, List, Optional, Union

from . import _records
from ._errors import CommandRefused, DeviceClosed, Error, RuleError, make_error
from ._kr import ffi, lib
from ._rules import IpRule, IpxRule, SapRule, parse_rule

RuleLike = Union[str, IpRule, IpxRule, SapRule]

# The most one command may hold: one queued payload with its terminator.
_MAX_COMMAND = lib.KR_QUEUED_PAYLOAD_MAX - 1


def _encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _check_name(name: str) -> None:
    """A filter name is one word of the commands: not empty, no blank, no control byte, no "/"."""
    if not name or name in (".", "..") or any(c.isspace() or ord(c) < 0x20 or c in "/\x7f" for c in name):
        raise RuleError(f"bad filter name {name!r}: one word without blanks, control characters or '/'")


def _check_rule(text: str) -> None:
    if not text or any(ord(c) < 0x20 or c == "\x7f" for c in text):
        raise RuleError(f"bad rule {text!r}: one line without control characters")


class Session:
    """One logged-in connection to one access server's command port.

    ``Session(host, password)`` makes the object; :meth:`open` (or ``with``) connects and logs
    in, :meth:`close` (or the end of the ``with`` block) closes the connection. One object per
    device: a session is used by one thread at a time, and sessions in different threads are
    independent of each other, so many devices can be driven at once from a thread pool or from
    asyncio through ``asyncio.to_thread``. libkr releases the interpreter's lock while it waits on
    the network.

    Keyword arguments:
        port: the device's TCP command port (1643).
        challenge: log in with the challenge (the password never crosses the wire); False sends
            the password itself, as devices without the challenge need.
        allow_plain_fallback: when the challenge gets no good answer (no reply in time, or a
            device that does not know it), send the password in clear after all. Off by default:
            whoever can delay one reply would otherwise get the password. Turn it on only for
            devices known to lack the challenge, or use ``challenge=False`` for them.
        timeout: seconds to wait for each reply (libkr's default: 120).
        connect_tries: tries of a refused connection (libkr's default: 11).
        connect_pause: seconds between two tries (libkr's default: 2).

    Every failure raises a subclass of :class:`kr.Error`: :class:`kr.LoginRefused`,
    :class:`kr.TimedOut`, :class:`kr.DeviceClosed`, :class:`kr.ConnectionFailed`,
    :class:`kr.UnknownHost`, :class:`kr.CommandRefused`. After a failed read or send libkr has
    closed the connection: open the session again to go on.

        with kr.Session("10.0.0.1", password) as s:
            for f in s.read_filters():
                print(f.name, [str(r) for r in f.rules])
            s.send_filter("office", ["permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 25"])
    """

    def __init__(self, host: str, password: str, *, port: int = lib.KR_PORT, challenge: bool = True,
                 allow_plain_fallback: bool = False, timeout: Optional[float] = None,
                 connect_tries: Optional[int] = None, connect_pause: Optional[float] = None) -> None:
        if not 0 < port < 65536:
            raise ValueError(f"port {port}: 1 to 65535")
        if timeout is not None and not (timeout > 0 and math.isfinite(timeout)):
            raise ValueError(f"timeout {timeout}: a positive number of seconds")
        if connect_tries is not None and connect_tries < 1:
            raise ValueError(f"connect_tries {connect_tries}: at least 1")
        if connect_pause is not None and not (connect_pause >= 0 and math.isfinite(connect_pause)):
            raise ValueError(f"connect_pause {connect_pause}: 0 or more seconds")
        self.host = host
        self.port = port
        self.challenge = challenge
        self.allow_plain_fallback = allow_plain_fallback
        self.timeout = timeout
        self.connect_tries = connect_tries
        self.connect_pause = connect_pause
        self._password = _encode(password)
        self._slot = ffi.new("kr_session **")
        self._record: Any = None
        # Guards against two threads using one session: libkr's session is not shared.
        self._lock = threading.Lock()

    # ---- life cycle ----

    def __enter__(self) -> "Session":
        self.open()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self._free()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<kr.Session {self.host}:{self.port} {state}>"

    @property
    def is_open(self) -> bool:
        """True while the session has its connection."""
        return self._record is not None and self._record.fd >= 0

    def open(self) -> "Session":
        """Connects and logs in; returns the session. Opening an open session closes it first."""
        with self._lock:
            if self._record is None:
                if lib.kr_init_session(self._slot, 0) != 0:
                    raise MemoryError("kr_init_session")
                self._record = self._slot[0]
            else:
                lib.kr_close(self._record)
            self._configure()
            password = ffi.new("char[]", self._password)
            try:
                result = lib.kr_open(_encode(self.host), password, self._record)
            finally:
                ffi.memmove(password, b"\0" * len(self._password), len(self._password))
            if result != 0:
                raise self._error(f"login to {self.host}:{self.port}")
        return self

    def close(self) -> None:
        """Closes the connection; closing a closed session does nothing."""
        with self._lock:
            if self._record is not None:
                lib.kr_close(self._record)

    def _free(self) -> None:
        if self._record is not None:
            lib.kr_close(self._record)
            lib.kr_free_session(self._record)
            self._record = None

    def _configure(self) -> None:
        record = self._record
        if self.challenge:
            record.options &= ~lib.KR_PLAIN_LOGIN
        else:
            record.options |= lib.KR_PLAIN_LOGIN
        timing = lib.kr_timing_of_process()
        if self.timeout is not None:
            timing.reply_wait_ms = max(1, int(self.timeout * 1000))
        if self.connect_tries is not None:
            timing.connect_tries = self.connect_tries
        if self.connect_pause is not None:
            timing.connect_pause_ms = int(self.connect_pause * 1000)
        if not self.allow_plain_fallback and self.challenge:
            if not hasattr(lib, "KR_NO_PLAIN_FALLBACK"):
                raise NotImplementedError("this libkr cannot forbid the password in clear; "
                                          "pass allow_plain_fallback=True")

    def _error(self, what: str) -> Error:
        return make_error(what, lib.kr_get_error(), lib.kr_get_cause())

    def _connected(self) -> Any:
        if not self.is_open:
            raise DeviceClosed(f"{self.host}:{self.port}: the session is not open", lib.KR_ENOCONN,
                               lib.KR_ENOCONN, "not connected")
        return self._record

    # ---- the device's description ----

    def read_global(self) -> Any:
        """Reads the global settings (a :class:`kr.GlobalSettings`)."""
        with self._lock:
            record = self._connected()
            if lib.kr_read_global(record) != 0:
                raise self._error("reading the global settings")
            return _records.global_settings(record)

    def read_ethers(self) -> List[Any]:
        """Reads the Ethernet interfaces (:class:`kr.Ether`); the global settings first, since
        they say how many there are."""
        with self._lock:
            record = self._connected()
            if lib.kr_read_global(record) != 0:
                raise self._error("reading the global settings")
            if lib.kr_read_ethers(record) != 0:
                raise self._error("reading the Ethernet interfaces")
            return _records.ethers(record)

    def read_ports(self) -> List[Any]:
        """Reads every port (:class:`kr.Port`); the global settings first, since they say how
        many there are."""
        with self._lock:
            record = self._connected()
            if lib.kr_read_global(record) != 0:
                raise self._error("reading the global settings")
            if lib.kr_read_ports(record) != 0:
                raise self._error("reading the ports")
            return _records.ports(record)

    def refresh(self) -> "_records.Description":
        """The whole configuration refresh: global settings, interfaces and ports. On devices of
        one generation libkr finds out whether locations take CHAP by adding a probe location
        (``__xy__``), trying ``set loc NAME chap on`` and deleting it again."""
        with self._lock:
            record = self._connected()
            if lib.kr_refresh(record) != 0:
                raise self._error("refreshing the description")
            return _records.Description(_records.global_settings(record), _records.ethers(record),
                                        _records.ports(record))

    # ---- tables ----

    def _table(self, reader: Any, ctype: str, free: Any, convert: Any, what: str) -> List[Any]:
        with self._lock:
            record = self._connected()
            head = ffi.new(ctype + " **")
            count = reader(record, head)
            if count < 0:
                raise self._error(f"reading {what}")
            first = head[0]
            try:
                return convert(first)
            finally:
                free(first)

    def read_locations(self) -> List[Any]:
        """The location table (:class:`kr.Location`), sorted by name."""
        return self._table(lib.kr_get_locations, "kr_location", lib.kr_free_locations, _records.locations, "the locations")

    def read_location_names(self) -> List[Any]:
        """The locations with their first 16 fields only (a quicker listing)."""
        return self._table(lib.kr_get_location_names, "kr_location", lib.kr_free_locations, _records.locations,
                           "the location names")

    def read_users(self) -> List[Any]:
        """The user table (:class:`kr.User`), sorted by name."""
        return self._table(lib.kr_get_users, "kr_user", lib.kr_free_users, _records.users, "the users")

    def read_filters(self) -> List["_records.Filter"]:
        """The device's filters (:class:`kr.Filter`) with their IP, IPX and SAP rules, sorted by
        name."""
        return self._table(lib.kr_get_filters, "kr_filter", lib.kr_free_filters, _records.filters, "the filters")

    def read_items(self) -> List[Any]:
        """The item list (:class:`kr.Item`), in the device's order."""
        with self._lock:
            record = self._connected()
            count = lib.kr_read_items(record, ffi.NULL, 0)
            if count < 0:
                raise self._error("reading the item names")
            if count == 0:
                return []
            array = ffi.new("kr_item[]", count)
            got = lib.kr_read_items(record, array, count)
            if got < 0:
                raise self._error("reading the items")
            return _records.items(array, min(got, count))

    def read_text(self) -> bytes:
        """The device's text query (its reply as it stands; a text may hold any byte)."""
        with self._lock:
            record = self._connected()
            size = lib.KR_TEXT_SIZE
            buffer = ffi.new("char[]", size)
            length = ffi.new("size_t *")
            if lib.kr_get_text(record, buffer, size, length) != 0:
                raise self._error("reading the text")
            return ffi.unpack(buffer, length[0])

    # ---- commands ----

    def _run(self, record: Any, command: str) -> None:
        data = _encode(command)
        if len(data) > _MAX_COMMAND or b"\0" in data:
            raise RuleError(f"a command holds at most {_MAX_COMMAND} bytes and no NUL: {command[:40]!r}...")
        status = ffi.new("int *")
        result = lib.kr_run_command(record, data, status)
        if result < 0:
            raise self._error(f"command {command!r}")
        if result > 0:
            byte = chr(status[0]) if status[0] >= 0 else ""
            raise CommandRefused(f"{self.host}: the device refused {command!r} (status {byte!r})", command, byte)

    def command(self, command: str) -> None:
        """Sends one command and waits for its status; raises :class:`kr.CommandRefused` when the
        device refuses it."""
        with self._lock:
            self._run(self._connected(), command)

    def send_filter(self, name: str, rules: Iterable[RuleLike]) -> int:
        """Installs a filter: each rule as ``set filter NAME N RULE`` (N from 1), then
        ``filter-sync NAME``. Rules are texts or rule values; each is checked with libkr's rule
        parser before anything is sent, so a bad rule raises :class:`kr.RuleError` and the
        device's filter stays as it was. A refused rule or sync raises :class:`kr.CommandRefused`
        and the filter is not synchronised. Returns the number of rules sent."""
        _check_name(name)
        texts = []
        for line, rule in enumerate(rules, start=1):
            text = rule if isinstance(rule, str) else str(rule)
            _check_rule(text)
            parse_rule(text, line)
            texts.append(text)
        commands = [f"set filter {name} {n} {text}" for n, text in enumerate(texts, start=1)]
        commands.append(f"filter-sync {name}")
        for command in commands:
            if len(_encode(command)) > _MAX_COMMAND:
                raise RuleError(f"the command for {command[:60]!r}... is longer than {_MAX_COMMAND} bytes")
        with self._lock:
            record = self._connected()
            for command in commands:
                self._run(record, command)
        return len(texts)


Session.__module__ = "kr"
