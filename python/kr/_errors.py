"""The exceptions of the kr package and the mapping from libkr's error codes to them."""

from __future__ import annotations

import errno as _errno
from typing import Optional

from ._kr import ffi, lib


class Error(Exception):
    """A libkr operation failed.

    Attributes:
        code: libkr's error code after the failure (``kr_errno``; 0 when the library left none,
            as for a time-out).
        cause: the cause of the failure, which is finer than the code where libkr keeps one
            (``kr_get_cause``): ``KR_EDENIED`` only for a refused password, ``KR_ETIMEDOUT`` for a
            reply that never came, ``KR_SYSERR | errno`` for a system error.
        text: libkr's text of the cause (of the code when the cause is 0).
    """

    def __init__(self, message: str, code: int = 0, cause: int = 0, text: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.cause = cause
        self.text = text

    @property
    def temporary(self) -> bool:
        """True when trying again later may help (a time-out, a closed or refused connection),
        False when it will not (a refused password, an unknown host): libkr's kr_is_temporary."""
        return bool(lib.kr_is_temporary(self.cause if self.cause != 0 else self.code))

    def __str__(self) -> str:
        if self.text and self.text not in self.message:
            return f"{self.message}: {self.text}"
        return self.message

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, code={self.code:#x}, cause={self.cause:#x})"


class LoginRefused(Error):
    """The device refused the login (the password, or the login as a whole)."""


class PlainLoginRefused(LoginRefused):
    """The challenge got no good answer and the session forbids sending the password in clear
    (``allow_plain_fallback=False``): nothing was sent in clear."""


class TimedOut(Error):
    """A reply did not come within the session's ``timeout``."""


class DeviceClosed(Error):
    """The device closed or reset the connection, or the session has no connection left."""


class ConnectionFailed(Error):
    """No connection to the device could be made (refused on every try, or no local port)."""


class UnknownHost(Error):
    """The device's host name does not resolve to an IPv4 address."""


class CommandRefused(Error):
    """The device answered a command with a refusal.

    Attributes:
        command: the command text as sent.
        status: the device's status byte, as a one-character text (``"f"`` for most refusals).

    ``code`` and ``cause`` are the session's after the refusal (0 when libkr saw nothing wrong:
    the command went out and its status came back).
    """

    def __init__(self, message: str, command: str, status: str, code: int = 0, cause: int = 0, text: str = "") -> None:
        super().__init__(message, code, cause, text)
        self.command = command
        self.status = status


class RuleError(ValueError):
    """A rule text that libkr's rule parser refuses, or a filter that cannot be sent.

    Attributes:
        message: the parser's message, naming the line.
        line: the line number given to the parser.
    """

    def __init__(self, message: str, line: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.line = line


for _cls in (Error, LoginRefused, PlainLoginRefused, TimedOut, DeviceClosed, ConnectionFailed, UnknownHost,
             CommandRefused, RuleError):
    _cls.__module__ = "kr"


def error_text(code: int) -> str:
    """libkr's text of an error code."""
    return ffi.string(lib.kr_error_text(code)).decode("utf-8", "replace")


def class_of(code: int, cause: int) -> type[Error]:
    """The exception class of a failure with this code and cause."""
    if cause == lib.KR_ECLEARTEXT:
        return PlainLoginRefused
    if cause == lib.KR_EDENIED:
        return LoginRefused
    if cause == lib.KR_ETIMEDOUT:
        return TimedOut
    if cause in (lib.KR_ECLOSED, lib.KR_ENOCONN):
        return DeviceClosed
    if cause in (lib.KR_EUNKNOWNHOST, lib.KR_EBADHOSTNAME):
        return UnknownHost
    if cause == lib.KR_ENOPORTS or cause == lib.KR_SYSERR | _errno.ECONNREFUSED:
        return ConnectionFailed
    return Error


def make_error(what: str, code: int, cause: int, kind: Optional[type[Error]] = None) -> Error:
    """The exception for a failed operation ``what`` with libkr's code and cause."""
    text = error_text(cause if cause != 0 else code)
    return (kind or class_of(code, cause))(what, code, cause, text)
