"""What both servers do before a connection is served: how many they may hold, how one beyond
a limit is turned away, and how its refusal is logged.

    cap = admission.connection_cap(limits.max_connections)   # below the open-files limit
    refusals = admission.Refusals()
    refusals.refused(log, ops.SOURCE_RATE, message, source)  # counted always, logged rarely
    turnaway = admission.Turnaway()
    turnaway.refuse(sock, answer)                            # the answer, then the close

A refusal at the accept costs one write and one close; while a source is refused again and
again, its refusals are counted in the metrics each time but logged at most once every
LOG_EVERY seconds, with the number left out since, so one address reconnecting in a loop costs
neither CPU nor log space at the rate it connects. The HTTP side of admission (the web's
connections, origins and upgrades) is web_admission.py.
"""

from __future__ import annotations

import asyncio
import resource
import socket
import time
from collections import OrderedDict
from collections.abc import Callable

from kelmo_server import logs, metrics, ops, routing
from kelmo_server.events import Event, error
from kelmo_server.protocol import Code

# Descriptors a worker keeps for itself besides its connections: the listening socket, pipes,
# the event loop's, metrics files, a static file being sent, the refusals on their way out.
RESERVED_FDS = 64
# Connections refused that linger at once (see Turnaway); beyond them a refusal is closed at
# once. Well inside RESERVED_FDS.
TURNED_AWAY = 32
# How long a refused connection is read and ignored before it is closed.
LINGER = 2.0
# A source's refusals are logged at most once in this many seconds.
LOG_EVERY = 10.0
# Sources whose refusals are remembered for the log, the longest quiet forgotten first.
LOG_SOURCES = 4096
# The most a turned-away client's bytes are read at a time.
READ_SIZE = 65536


def refusal(code: str, message: str) -> Event:
    """The "error" event of a refusal: its stable `code` and its text."""
    return error(message, Code(code))


def connection_cap(max_connections: int) -> int:
    """How many connections a worker may hold: `max_connections`, or fewer when the open-files
    limit would not leave RESERVED_FDS descriptors beside them. At the limit an accept fails,
    and the connection waits unanswered in the queue; below it the worker can still accept a
    connection to say that it is full."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return max_connections
    # A supervised worker holds a channel to each worker, and its own to read, besides its
    # reserve; a server alone holds none.
    workers = routing.current().workers
    reserved = RESERVED_FDS + (workers + 1 if workers > 1 else 0)
    return max(1, min(max_connections, soft - reserved))


class Refusals:
    """Logs refusals, each source's at most once every LOG_EVERY seconds."""

    def __init__(self, clock: Callable[[], float] = time.monotonic) -> None:
        self.clock = clock
        # Source -> when it was last logged and how many refusals were not logged since.
        self.sources: OrderedDict[str, list[float]] = OrderedDict()

    def refused(self, log: logs.Log, limit: str, message: str, source: str) -> None:
        now = self.clock()
        seen = self.sources.get(source)
        if seen is not None and now - seen[0] < LOG_EVERY:
            seen[1] += 1
            metrics.get().refusals.labels(limit=limit).inc()
            return
        if seen is not None and seen[1]:
            log = log.bind(unlogged=int(seen[1]))
        ops.refused(log, limit, message)
        self.sources.pop(source, None)
        self.sources[source] = [now, 0]
        while len(self.sources) > LOG_SOURCES:
            self.sources.popitem(last=False)


class Turnaway:
    """Connections refused before they were served: each is sent its answer and closed once
    the client has closed its side, or after LINGER seconds; at most TURNED_AWAY at a time, the
    rest closed at once. Sending the answer on a socket of its own costs no transport, task or
    buffer; lingering keeps a request the client sent already from resetting the connection
    before the answer is read."""

    def __init__(self) -> None:
        self.waiting: dict[socket.socket, asyncio.TimerHandle] = {}

    def refuse(self, sock: socket.socket, answer: bytes) -> None:
        try:
            sock.setblocking(False)
            sock.send(answer)  # far less than an empty socket's buffer holds
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            sock.close()
            return
        if len(self.waiting) >= TURNED_AWAY:
            sock.close()
            return
        loop = asyncio.get_running_loop()
        self.waiting[sock] = loop.call_later(LINGER, self.close, sock)
        loop.add_reader(sock.fileno(), self.read, sock)

    def read(self, sock: socket.socket) -> None:
        try:
            if sock.recv(READ_SIZE):
                return
        except BlockingIOError:
            return
        except OSError:
            pass
        self.close(sock)

    def close(self, sock: socket.socket) -> None:
        handle = self.waiting.pop(sock, None)
        if handle is not None:
            handle.cancel()
            asyncio.get_running_loop().remove_reader(sock.fileno())
        sock.close()

    def close_all(self) -> None:
        for sock in list(self.waiting):
            self.close(sock)
