"""kr.Session: one logged-in connection to one access server."""

from __future__ import annotations

import math
import threading
from typing import Any, Iterable, List, Optional, Union

from . import _records
from ._records import Description, Ether, Filter, GlobalSettings, Item, Location, Port, User
from ._errors import CommandRefused, DeviceClosed, Error, RuleError, error_text, make_error
from ._kr import ffi, lib
from ._rules import IpRule, IpxRule, SapRule, parse_rule

RuleLike = Union[str, IpRule, IpxRule, SapRule]

def _encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


_MESSAGE_SIZE = 512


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
        allow_plain_fallback: with ``challenge``, when the challenge gets no good answer (no
            reply in time, or a device that does not know it), send the password in clear after
            all. Off by default, unlike libkr's own default: whoever can delay one reply would
            otherwise get the password, and the login fails with :class:`kr.PlainLoginRefused`
            instead. Turn it on only for devices known to lack the challenge, or better use
            ``challenge=False`` for them.
        timeout: seconds to wait for each reply (libkr's default: 120).
        connect_tries: tries of a refused connection (libkr's default: 11).
        connect_pause: seconds between two tries (libkr's default: 2).

    Every failure raises a subclass of :class:`kr.Error`: :class:`kr.LoginRefused`,
    :class:`kr.TimedOut`, :class:`kr.DeviceClosed`, :class:`kr.ConnectionFailed`,
    :class:`kr.UnknownHost`, :class:`kr.CommandRefused`. After a failed read or send libkr has
    closed the connection: open the session again to go on. A login whose reply never comes
    counts as logged in, as libkr has it (devices that answer no login exist); the first command
    then shows whether the device listens.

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
        # The records of the last table read, copied out of libkr's lists; freed with the
        # connection.
        self._parts = ffi.new("krpy_part[]", lib.KRPY_PARTS)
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
            password = ffi.new("char[]", self._password)
            try:
                # The session made (or the open one closed), the settings and the login in one call.
                result = lib.krpy_open(self._slot, _encode(self.host), password, self._options(), self.port,
                                       -1 if self.timeout is None else max(1, round(self.timeout * 1000)),
                                       -1 if self.connect_tries is None else self.connect_tries,
                                       -1 if self.connect_pause is None else round(self.connect_pause * 1000))
            finally:
                ffi.memmove(password, b"\0" * len(self._password), len(self._password))
            if result == lib.KRPY_NO_MEMORY:
                raise MemoryError("kr_init_session")
            self._record = self._slot[0]
            if result == -2:
                raise ValueError(f"{self.host}: libkr refused a setting "
                                 f"({error_text(lib.kr_session_error(self._record))})")
            if result != 0:
                raise self._error(f"login to {self.host}:{self.port}")
        return self

    def close(self) -> None:
        """Closes the connection; closing a closed session does nothing."""
        with self._lock:
            self._free()

    def _free(self) -> None:
        # libkr's session goes with the connection (open makes a new one): one call, and none
        # left for the object's end.
        if self._record is not None:
            lib.krpy_close(self._record, self._parts, lib.KRPY_PARTS)
            self._record = None
            self._slot[0] = ffi.NULL

    def _options(self) -> int:
        """The session's login options: plain when asked, else the challenge with the clear-text
        fallback forbidden unless allowed."""
        options = 0
        if not self.challenge:
            options |= lib.KR_PLAIN_LOGIN
        elif not self.allow_plain_fallback:
            options |= lib.KR_NO_CLEAR_TEXT
        return options

    def _error(self, what: str) -> Error:
        record = self._record
        return make_error(what, lib.kr_session_error(record), lib.kr_session_cause(record))

    def _connected(self) -> Any:
        if not self.is_open:
            raise DeviceClosed(f"{self.host}:{self.port}: the session is not open", lib.KR_ENOCONN,
                               lib.KR_ENOCONN, "not connected")
        return self._record

    # ---- the device's description ----

    def read_global(self) -> GlobalSettings:
        """Reads the global settings (a :class:`kr.GlobalSettings`)."""
        with self._lock:
            record = self._connected()
            if lib.kr_read_global(record) != 0:
                raise self._error("reading the global settings")
            return _records.global_settings(record)

    def read_ethers(self) -> List[Ether]:
        """Reads the Ethernet interfaces (:class:`kr.Ether`); the global settings first, since
        they say how many there are."""
        with self._lock:
            record = self._connected()
            if lib.kr_read_global(record) != 0:
                raise self._error("reading the global settings")
            if lib.kr_read_ethers(record) != 0:
                raise self._error("reading the Ethernet interfaces")
            return _records.ethers(record)

    def read_ports(self) -> List[Port]:
        """Reads every port (:class:`kr.Port`); the global settings first, since they say how
        many there are."""
        with self._lock:
            record = self._connected()
            if lib.kr_read_global(record) != 0:
                raise self._error("reading the global settings")
            if lib.kr_read_ports(record) != 0:
                raise self._error("reading the ports")
            return _records.ports(record)

    def refresh(self) -> Description:
        """The whole configuration refresh: global settings, interfaces and ports. On devices of
        one generation libkr finds out whether locations take CHAP by adding a probe location
        (``__xy__``), trying ``set loc NAME chap on`` and deleting it again."""
        with self._lock:
            record = self._connected()
            if lib.kr_refresh(record) != 0:
                raise self._error("refreshing the description")
            return Description(_records.global_settings(record), _records.ethers(record),
                                        _records.ports(record))

    # ---- tables ----

    def _table(self, table: int, layouts: Any, convert: Any, what: str) -> List[Any]:
        with self._lock:
            record = self._connected()
            # The read, the copy of its records and the free of libkr's list in one call; the
            # records are then made in one go, without another call into libkr.
            count = lib.krpy_read_table(record, table, layouts, self._parts)
            if count == lib.KRPY_NO_MEMORY:
                raise MemoryError(f"{self.host}: no memory for {what}")
            if count < 0:
                raise self._error(f"reading {what}")
            return convert(self._parts)

    def read_locations(self) -> List[Location]:
        """The location table (:class:`kr.Location`), sorted by name."""
        return self._table(lib.KRPY_LOCATIONS, _records.LOCATION_LAYOUTS, _records.locations, "the locations")

    def read_location_names(self) -> List[Location]:
        """The locations with their first 16 fields only (a quicker listing)."""
        return self._table(lib.KRPY_LOCATION_NAMES, _records.LOCATION_LAYOUTS, _records.locations,
                           "the location names")

    def read_users(self) -> List[User]:
        """The user table (:class:`kr.User`), sorted by name."""
        return self._table(lib.KRPY_USERS, _records.USER_LAYOUTS, _records.users, "the users")

    def read_filters(self) -> List[Filter]:
        """The device's filters (:class:`kr.Filter`) with their IP, IPX and SAP rules, sorted by
        name."""
        return self._table(lib.KRPY_FILTERS, _records.FILTER_LAYOUTS, _records.filters, "the filters")

    def read_items(self) -> List[Item]:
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

    def _status(self, result: int, status: Any, command: str) -> None:
        """Raises for a command that got no status (-1) or a refusal (1)."""
        if result < 0:
            raise self._error(f"command {command!r}")
        if result > 0:
            byte = chr(status[0]) if 0 <= status[0] < 256 else ""
            code, cause = lib.kr_session_error(self._record), lib.kr_session_cause(self._record)
            raise CommandRefused(f"{self.host}: the device refused {command!r} (status {byte!r})", command, byte,
                                 code, cause, error_text(cause or code) if cause or code else "")

    def command(self, command: str) -> None:
        """Sends one command and waits for its status; raises :class:`kr.CommandRefused` when the
        device refuses it."""
        data = _encode(command)
        if len(data) > lib.KR_COMMAND_TEXT_MAX or b"\0" in data or b"\n" in data:
            raise RuleError(f"a command is one line of at most {lib.KR_COMMAND_TEXT_MAX} bytes: {command[:40]!r}")
        with self._lock:
            record = self._connected()
            status = ffi.new("int *")
            self._status(lib.kr_run_command(record, data, status), status, command)

    def send_filter(self, name: str, rules: Iterable[RuleLike], *, check: bool = True) -> int:
        """Installs a filter: each rule as ``set filter NAME N RULE`` (N from 1), then
        ``filter-sync NAME``, one command and its status at a time.

        Rules are texts or rule values (sent as ``str(rule)``). Before anything is sent, libkr
        checks the name and every command line, and with ``check`` (the default) libkr's rule
        parser reads every rule: a bad name or rule raises :class:`kr.RuleError` and the device is
        not touched. A refused rule or sync raises :class:`kr.CommandRefused` (the filter is then
        not synchronised: the device keeps the filter it had). Returns the number of rules sent.
        """
        encoded_name = _encode(name)
        if b"\0" in encoded_name:
            raise RuleError(f"bad filter name {name!r}: one word without blanks or control characters")
        texts = [_encode(rule if isinstance(rule, str) else str(rule)) for rule in rules]
        # Every rule in one buffer, each followed by a zero byte.
        joined = b"\0".join(texts)
        if joined.count(b"\0") > max(0, len(texts) - 1):
            for number, data in enumerate(texts, start=1):
                if b"\0" in data:
                    raise RuleError(f"rule {number}: a rule holds no NUL byte", number)
        rules_buffer = joined + b"\0"
        failed = ffi.new("int *")
        status = ffi.new("int *")
        message = ffi.new("char[]", _MESSAGE_SIZE)
        with self._lock:
            record = self._connected()
            # One call for the whole filter: the checks, every rule and the sync.
            result = lib.krpy_send_filter(record, encoded_name, rules_buffer, len(texts), 1 if check else 0, failed,
                                          status, message, _MESSAGE_SIZE)
        if result == 0:
            return len(texts)
        index = failed[0]
        if result == lib.KRPY_BAD_NAME:
            raise RuleError(f"bad filter name {name!r}: one word without blanks or control characters")
        if result == lib.KRPY_BAD_COMMAND:
            raise RuleError(f"rule {index + 1}: one line of at most {lib.KR_COMMAND_TEXT_MAX} bytes with its command",
                            index + 1)
        if result == lib.KRPY_BAD_RULE:
            raise RuleError(ffi.string(message).decode("utf-8", "replace"), index + 1)
        if index < len(texts):
            command = f"set filter {name} {index + 1} {texts[index].decode('utf-8', 'surrogateescape')}"
        else:
            command = f"filter-sync {name}"
        self._status(result, status, command)
        return len(texts)

Session.__module__ = "kr"
