"""Which worker a room lives in, and how a connection for it gets there.

A board lives in the process that made it (serving.py), so every connection of a room must be
served by one worker: the room's owner, picked by a hash of its code that every process of
every run computes alike. A connection for a room owned elsewhere is handed to the owner, the
open TCP connection itself, over a Unix socket:

    router = routing.current()          # alone: workers 1, number 1, every room is mine
    if not router.mine(code):
        try:
            await router.hand_off(sock, router.owner(code), routing.Handed(data, client, peer))
        except OSError:
            ...                         # not sent: serve or refuse the connection here
        else:
            sock.close()                # the owner holds its own descriptor of it now

    router.listen(take)                 # in the running loop: take(sock, handed) for each
                                        # connection handed to this worker

`Handed` says what the owner cannot learn from the socket: the bytes the sender already read
from it (the join line and whatever followed it), the client's address the sender read from a
PROXY header, and the TCP peer.

The channels: before it forks, the supervisor makes one AF_UNIX SOCK_SEQPACKET socket pair per
worker slot (`Channels`). The worker of slot i reads the receiving end of pair i; every worker
holds the sending end of every pair. A record (one `Handed` and one descriptor) is sent and
received whole; a full channel makes the sender wait, up to SEND_TIMEOUT, rather than drop it.
The supervisor keeps both ends of every pair open, so what waits in a slot's channel while its
worker dies is taken by the worker that replaces it, and a connection handed to a worker as it
stops is served by its successor. Connections still waiting when the server stops are closed
with the channels.

`http_room` reads a room code from an HTTP request line without taking it from the connection,
so that whoever serves it next reads the request whole.
"""

from __future__ import annotations

import array
import asyncio
import errno
import hashlib
import inspect
import json
import socket
import struct
import unicodedata
from collections.abc import Callable
from dataclasses import dataclass, field
from urllib.parse import parse_qsl, unquote, urlsplit

from kelmo_server import logs

Address = tuple[str, int]

# The longest record: a join line at the longest --message-limit, what a reader buffered past
# it, and the addresses. Well inside a Unix socket's default send buffer (about 200 KiB).
RECORD_LIMIT = 1 << 17
# How long a hand-off waits for room in a channel whose worker is not taking its connections
# (busy in a search, or being restarted).
SEND_TIMEOUT = 2.0
# The longest HTTP request line `http_room` waits for, and the path it reads a code from.
REQUEST_LINE_LIMIT = 8192
ROOM_PATH = "/ws"
ROOM_PARAMETER = "room"

# A record: the length of its JSON part, that part, then the bytes already read.
LENGTH = struct.Struct("!I")

log = logs.get("routing")


@dataclass(frozen=True)
class Handed:
    """What comes with a handed connection. `data`: bytes already read from it, to be taken as
    its first; `client`: the client's address read from a PROXY header (None: the peer is the
    client); `peer`: the TCP peer."""

    data: bytes = b""
    client: Address | None = None
    peer: Address | None = None

    def encode(self) -> bytes:
        addresses = json.dumps([address_list(self.client), address_list(self.peer)])
        head = addresses.encode()
        return LENGTH.pack(len(head)) + head + self.data

    @classmethod
    def decode(cls, record: bytes) -> Handed:
        """Raises ValueError on a record `encode` did not make."""
        if len(record) < LENGTH.size:
            raise ValueError("record too short")
        (length,) = LENGTH.unpack_from(record)
        end = LENGTH.size + length
        if end > len(record):
            raise ValueError("record shorter than its header says")
        client, peer = json.loads(record[LENGTH.size : end])
        return cls(record[end:], address_tuple(client), address_tuple(peer))


def address_list(address: Address | None) -> list[object] | None:
    return None if address is None else [str(address[0]), int(address[1])]


def address_tuple(value: object) -> Address | None:
    if value is None:
        return None
    if (
        isinstance(value, list)
        and len(value) == 2
        and isinstance(value[0], str)
        and isinstance(value[1], int)
    ):
        return value[0], value[1]
    raise ValueError(f"not an address: {value!r}")


def owner_of(code: str, workers: int) -> int:
    """The worker (1..workers) that owns room `code`: the same in every process and every run,
    which Python's own hash() of a str is not."""
    # Every spelling of a code is one room (protocol.check_room), so it has one owner.
    code = unicodedata.normalize("NFC", code)
    digest = hashlib.blake2b(code.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % workers + 1


@dataclass
class Channels:
    """One socket pair per worker slot, made before the workers are forked: `sending[i]`
    reaches the worker of slot i + 1, which reads `receiving[i]`."""

    sending: list[socket.socket] = field(default_factory=list)
    receiving: list[socket.socket] = field(default_factory=list)

    @classmethod
    def make(cls, workers: int) -> Channels:
        channels = cls()
        try:
            for _ in range(workers):
                send, receive = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                channels.sending.append(send)
                channels.receiving.append(receive)
                # Each end goes one way only.
                send.shutdown(socket.SHUT_RD)
                receive.shutdown(socket.SHUT_WR)
        except BaseException:
            channels.close()
            raise
        return channels

    def keep_for(self, number: int) -> None:
        """In the worker of slot `number`: closes the other slots' receiving ends (this
        process's copies only; the supervisor keeps its own)."""
        for index, receive in enumerate(self.receiving):
            if index != number - 1:
                receive.close()

    def close(self) -> None:
        for sock in (*self.sending, *self.receiving):
            sock.close()


class Router:
    """This process's place among the workers: `workers` of them, this one `number`."""

    def __init__(self, workers: int = 1, number: int = 1, channels: Channels | None = None) -> None:
        if not 1 <= number <= workers:
            raise ValueError(f"worker {number} of {workers}")
        if workers > 1 and (channels is None or len(channels.sending) != workers):
            raise ValueError(f"{workers} workers need {workers} channels")
        self.workers = workers
        self.number = number
        self.channels = channels
        # Hand-offs waiting for room in a channel, by channel: one writer callback for them all.
        self.waiting: dict[int, list[asyncio.Future[None]]] = {}
        self.listening: asyncio.AbstractEventLoop | None = None
        self.tasks: set[asyncio.Task[object]] = set()

    def owner(self, code: str) -> int:
        return owner_of(code, self.workers)

    def mine(self, code: str) -> bool:
        return self.owner(code) == self.number

    async def hand_off(self, sock: socket.socket, to: int, handed: Handed) -> None:
        """Sends the connection `sock` with `handed` to worker `to`. The caller still holds
        `sock` and closes it once this returns, which leaves the connection open for worker
        `to`. OSError if it could not be sent: the record is too long, or the channel stayed
        full for SEND_TIMEOUT."""
        if self.channels is None or not 1 <= to <= self.workers or to == self.number:
            raise ValueError(f"worker {self.number} of {self.workers} cannot hand off to {to}")
        record = handed.encode()
        if len(record) > RECORD_LIMIT:
            raise OSError(errno.EMSGSIZE, f"a record of {len(record)} bytes is too long")
        channel = self.channels.sending[to - 1]
        loop = asyncio.get_running_loop()
        try:
            async with asyncio.timeout(SEND_TIMEOUT):
                while True:
                    try:
                        send_record(channel, record, sock.fileno())
                        return
                    except BlockingIOError:
                        await self.writable(loop, channel)
        except TimeoutError:
            raise OSError(
                errno.ETIMEDOUT, f"worker {to} took no connection for {SEND_TIMEOUT:g} s"
            ) from None

    async def writable(self, loop: asyncio.AbstractEventLoop, channel: socket.socket) -> None:
        fd = channel.fileno()
        waiting = self.waiting.get(fd)
        if waiting is None:
            waiting = self.waiting[fd] = []

            def wake() -> None:
                loop.remove_writer(fd)
                for future in self.waiting.pop(fd, []):
                    if not future.done():
                        future.set_result(None)

            loop.add_writer(fd, wake)
        future = loop.create_future()
        waiting.append(future)
        await future

    def listen(self, take: Callable[[socket.socket, Handed], object]) -> None:
        """Calls take(sock, handed), in the running loop, for each connection handed to this
        worker; a coroutine it returns runs as a task. `sock` is non-blocking, and take owns
        it. Alone, nothing is ever handed here."""
        if self.channels is None:
            return
        loop = asyncio.get_running_loop()
        receive = self.channels.receiving[self.number - 1]
        receive.setblocking(False)
        loop.add_reader(receive.fileno(), self.take_all, receive, take)
        self.listening = loop

    def take_all(
        self, receive: socket.socket, take: Callable[[socket.socket, Handed], object]
    ) -> None:
        while True:
            try:
                record, fds, flags, _ = socket.recv_fds(receive, RECORD_LIMIT, 1)
            except (BlockingIOError, InterruptedError):
                return
            if not fds:
                if not record:
                    self.stop()  # every sending end is closed: nothing more will come
                    return
                log.error("a handed record came without its connection", length=len(record))
                continue
            sock = socket.socket(fileno=fds[0])
            try:
                if flags & (socket.MSG_TRUNC | socket.MSG_CTRUNC):
                    raise ValueError("record truncated")
                handed = Handed.decode(record)
            except ValueError as problem:
                log.error("a handed connection came with a broken record", problem=str(problem))
                sock.close()
                continue
            sock.setblocking(False)
            try:
                result = take(sock, handed)
            except Exception:
                log.exception("a handed connection could not be taken")
                sock.close()
                continue
            if inspect.isawaitable(result):
                task = asyncio.ensure_future(result)
                self.tasks.add(task)
                task.add_done_callback(self.tasks.discard)

    def stop(self) -> None:
        """Takes no more connections; those still on their way wait for this slot's next
        worker."""
        if self.listening is not None and self.channels is not None:
            self.listening.remove_reader(self.channels.receiving[self.number - 1].fileno())
            self.listening = None


def send_record(channel: socket.socket, record: bytes, fd: int) -> None:
    """Sends `record` with a descriptor of `fd`, or raises BlockingIOError on a full channel.
    The channels are blocking in the supervisor, and socket.send_fds drops its flags (CPython
    3.11 and 3.12), so this asks for a non-blocking send itself."""
    rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))]
    channel.sendmsg([record], rights, socket.MSG_DONTWAIT)


_current = Router()


def current() -> Router:
    """This process's Router: a supervised worker's since serving started it, else alone."""
    return _current


def install(router: Router) -> None:
    global _current
    _current = router


# -- reading a room code from HTTP ----------------------------------------------------------


async def http_room(sock: socket.socket, timeout: float) -> str | None:
    """The room code a fresh HTTP connection asks for, `GET /ws?room=CODE HTTP/1.1`, with
    nothing taken from the connection: its "room" query value, percent-decoded. None for any
    other request, one whose request line is longer than REQUEST_LINE_LIMIT, or not all in
    within `timeout` seconds, or a connection that ends or fails first."""
    loop = asyncio.get_running_loop()
    fd = sock.fileno()
    seen = 0
    try:
        async with asyncio.timeout(timeout):
            while True:
                ready = loop.create_future()
                loop.add_reader(fd, ready.set_result, None)
                try:
                    await ready
                finally:
                    loop.remove_reader(fd)
                peeked = sock.recv(REQUEST_LINE_LIMIT, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                end = peeked.find(b"\n")
                if end >= 0:
                    return room_of_request_line(peeked[:end])
                if not peeked or len(peeked) >= REQUEST_LINE_LIMIT or len(peeked) == seen:
                    return None
                # What is peeked stays readable: wait until more than that is in.
                seen = len(peeked)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, seen + 1)
    except (TimeoutError, OSError):
        return None
    finally:
        if seen:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 1)
            except OSError:
                pass


def room_of_request_line(line: bytes) -> str | None:
    """The room code of a request line (without its line end), or None."""
    parts = line.rstrip(b"\r").split(b" ")
    if len(parts) != 3 or parts[0] != b"GET" or not parts[2].startswith(b"HTTP/"):
        return None
    try:
        target = urlsplit(parts[1].decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        return None
    # The web's router matches the decoded path.
    if unquote(target.path) != ROOM_PATH:
        return None
    for name, value in parse_qsl(target.query, keep_blank_values=True):
        if name == ROOM_PARAMETER:
            return value or None
    return None
