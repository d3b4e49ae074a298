"""The servers' log: one record per event through the standard `logging` module, on stderr,
as a line of text or a JSON object (--log-format), from --log-level up.

    log = logs.get("rooms").bind(client="127.0.0.1:50412")
    log.info("game started", room="sala-1", depth=4, side="A")

gives, as text and as JSON:

    2026-12-18T16:30:00.123Z INFO kelmo.rooms server=rooms:7531 worker=1 room=sala-1
        client=127.0.0.1:50412 game started depth=4 side=A                    (on one line)
    {"time": "2026-12-18T16:30:00.123Z", "level": "INFO", "logger": "kelmo.rooms", "server":
     "rooms:7531", "worker": 1, "message": "game started", "client": "127.0.0.1:50412", ...}

Every record names its server, the command and the port it serves (so that the records of two
servers in one terminal can be told apart; none before the port is bound, nor in a server run
inside a test), and its worker: 1 to N under a supervisor, 0 for the supervisor itself and for
a server that runs alone. A connection's records name its client and, behind a trusted proxy,
the proxy it came through. An exception's traceback follows the text line, or is the JSON
object's "exception" field. stdout stays for what a caller waits for ("listening on ...").

A text value is quoted where a reader could not tell where it ends, and a character that a
terminal would act on rather than show (ESC, BS, NUL, a bidirectional override, a line
separator) is written as its escape, so that a value a client chose (a room code) cannot
rewrite the lines around it; so does the JSON form, beyond what json itself escapes.

The event loop writes the records, so a stderr that blocks (a pipe or socket nobody reads)
would stop every connection of the worker. On a pipe or a socket a record that does not fit at
once is dropped instead; the next record that fits is preceded by one that says how many were
dropped ("log records dropped: stderr was full" with dropped=N).
"""

from __future__ import annotations

import json
import logging
import os
import select
import socket
import stat
import sys
import time
import unicodedata
from typing import Any

ROOT = "kelmo"
# How long a record may wait for a full stderr before it is dropped: a reader that is there
# but busy (a burst from every worker at once) catches up in far less, and loses nothing. Once
# one is dropped the next do not wait, until one fits again, so a reader that is gone costs
# the loop this pause once.
GRACE = 1.0
FORMATS = ("text", "json")
# A value a client chose (a room name, a rejected request) may be as long as a request: a record
# shows its start only, so that records stay short enough for one write each (PIPE_BUF).
LONGEST_VALUE = 200

_worker = 0
_server: str | None = None
# Fields every record carries before its own.
HEAD_FIELDS = ("time", "level", "logger", "server", "worker", "message")
# A connection's fields, written before the message in text.
CONTEXT = ("room", "client", "proxy")


def set_worker(number: int) -> None:
    """Names the worker this process is, in every record it writes from now on."""
    global _worker
    _worker = number


def set_server(name: str) -> None:
    """Names the server this process belongs to ("web:8080"), in every record from now on."""
    global _server
    _server = name


def clip(value: Any) -> Any:
    if isinstance(value, str) and len(value) > LONGEST_VALUE:
        return f"{value[:LONGEST_VALUE]}... ({len(value)} characters)"
    return value


def fields_of(record: logging.LogRecord) -> dict[str, Any]:
    """The record's own fields, clipped; one named as a field every record carries is renamed
    with a trailing "_", so that neither hides the other."""
    fields: dict[str, Any] = getattr(record, "fields", {})
    return {(f"{k}_" if k in HEAD_FIELDS else k): clip(v) for k, v in fields.items()}


def timestamp(record: logging.LogRecord) -> str:
    seconds = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created))
    return f"{seconds}.{int(record.msecs):03d}Z"


def shown_as_is(character: str) -> bool:
    """Whether a terminal shows `character` rather than acting on it: not a control or format
    character, nor a line or paragraph separator."""
    return unicodedata.category(character) not in ("Cc", "Cf", "Zl", "Zp")


def text_value(value: Any) -> str:
    text = str(value)
    # Quoted only where a reader could not tell where the value ends, or where it holds a
    # character that must be escaped.
    if text and not any(c.isspace() or c in '"=' or not shown_as_is(c) for c in text):
        return text
    return escaped(json.dumps(text, ensure_ascii=False))


def escaped(dumped: str) -> str:
    """JSON text with every character a terminal would act on as its escape: json escapes the
    C0 controls only, not DEL, the C1 controls or the format characters."""
    return "".join(c if shown_as_is(c) else f"\\u{ord(c):04x}" for c in dumped)


class TextFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        fields = fields_of(record)
        context = {k: fields[k] for k in CONTEXT if k in fields}
        rest = {k: v for k, v in fields.items() if k not in context}
        words = [timestamp(record), record.levelname, record.name]
        if _server is not None:
            words.append(f"server={_server}")
        words.append(f"worker={_worker}")
        words += [f"{k}={text_value(v)}" for k, v in context.items()]
        words.append(record.getMessage())
        words += [f"{k}={text_value(v)}" for k, v in rest.items()]
        line = " ".join(words)
        if record.exc_info:
            line += "\n" + self.formatException(record.exc_info)
        return line


class JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        entry: dict[str, Any] = {
            "time": timestamp(record),
            "level": record.levelname,
            "logger": record.name,
            **({} if _server is None else {"server": _server}),
            "worker": _worker,
            "message": record.getMessage(),
        }
        entry.update(fields_of(record))
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        return escaped(json.dumps(entry, ensure_ascii=False, default=str))


class LineHandler(logging.StreamHandler):  # type: ignore[type-arg]
    """Writes each record with one system call, so that the records of processes sharing
    stderr (a supervisor's workers) never interleave; drops those that stderr cannot take at
    once, counting them."""

    def __init__(self, stream: Any) -> None:
        super().__init__(stream)
        self.dropped = 0
        self.fd, self.write = nonblocking_writer(stream.fileno())

    def emit(self, record: logging.LogRecord) -> None:
        try:
            line = (self.format(record) + "\n").encode()
            if self.dropped:
                note = logging.makeLogRecord(
                    {
                        "name": f"{ROOT}.logs",
                        "levelno": logging.WARNING,
                        "levelname": "WARNING",
                        "msg": DROPPED,
                        "fields": {"dropped": self.dropped},
                    }
                )
                if not self.put((self.format(note) + "\n").encode()):
                    self.dropped += 1
                    return
                self.dropped = 0
            if not self.put(line):
                self.dropped += 1
        except Exception:
            self.handleError(record)

    def put(self, line: bytes) -> bool:
        """False if none of `line` could be written now. A record longer than a pipe takes at
        once (PIPE_BUF) may be cut short; the rest is not waited for either."""
        written = 0
        waited = bool(self.dropped)
        while written < len(line):
            try:
                written += self.write(line[written:])
            except BlockingIOError:
                if waited:
                    return written > 0
                waited = True
                select.select([], [self.fd], [], GRACE)
        return True


DROPPED = "log records dropped: stderr was full"


def nonblocking_writer(fd: int) -> tuple[int, Any]:
    """A write of `fd` that never waits, with the descriptor to wait on: BlockingIOError when
    a pipe or socket is full. A file or terminal is written as it is; it does not fill up."""
    mode = os.fstat(fd).st_mode
    if stat.S_ISFIFO(mode):
        # A description of the pipe of our own, so that O_NONBLOCK is not forced on whoever
        # else writes to it (the shell, the process that started us).
        try:
            own = os.open(f"/proc/self/fd/{fd}", os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            own = fd
        return own, lambda data: os.write(own, data)
    if stat.S_ISSOCK(mode):
        sock = socket.socket(fileno=os.dup(fd))
        return fd, lambda data: sock.send(data, socket.MSG_DONTWAIT)
    return fd, lambda data: os.write(fd, data)


def setup(form: str = "text", level: str = "INFO") -> None:
    """Sends the servers' records from `level` up to stderr, one per line in form `form`."""
    sys.stderr.flush()
    handler = LineHandler(sys.stderr)
    handler.setFormatter(JsonFormatter() if form == "json" else TextFormatter())
    # The root logger's, so that what asyncio and aiohttp log comes out the same way.
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    root.addHandler(handler)
    root.setLevel(level)


class Log:
    """A logger with fields that every record it writes carries (a connection's peer, its
    room), and more given per call."""

    def __init__(self, logger: logging.Logger, **fields: Any) -> None:
        self.logger = logger
        self.fields = fields

    def bind(self, **fields: Any) -> Log:
        return Log(self.logger, **{**self.fields, **fields})

    def write(self, level: int, message: str, exc_info: bool = False, **fields: Any) -> None:
        if self.logger.isEnabledFor(level):
            merged = {**self.fields, **fields}
            self.logger.log(level, message, exc_info=exc_info, extra={"fields": merged})

    def debug(self, message: str, **fields: Any) -> None:
        self.write(logging.DEBUG, message, **fields)

    def info(self, message: str, **fields: Any) -> None:
        self.write(logging.INFO, message, **fields)

    def warning(self, message: str, **fields: Any) -> None:
        self.write(logging.WARNING, message, **fields)

    def error(self, message: str, **fields: Any) -> None:
        self.write(logging.ERROR, message, **fields)

    def exception(self, message: str, **fields: Any) -> None:
        """An error with the traceback of the exception being handled."""
        self.write(logging.ERROR, message, exc_info=True, **fields)


def get(name: str) -> Log:
    """The log of one part of the servers ("rooms", "web", "serving")."""
    return Log(logging.getLogger(f"{ROOT}.{name}"))
