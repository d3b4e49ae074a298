"""Which HTTP connections and requests the web game (web.py) serves, and how the others are
refused, at the least cost the transport allows.

At the accept, before anything of a connection is read:
- one beyond the worker's cap (--max-connections, below the open-files limit) is answered 503
  and closed;
- one straight from its client holds one of its source's connections (shares.py) from here to
  its close, whether it ever sends a request or is only kept alive, so one address cannot fill
  the cap with silent connections. A source whose bucket is empty is answered 429 and closed;
  one that holds its share of connections is served only to be told why (upgraded and refused,
  so that a page learns the reason), within LINGER seconds, at most admission.TURNED_AWAY at a
  time, the rest answered 503 at once. A connection from a trusted proxy holds no share of the
  proxy's: its requests name their client (X-Forwarded-For), whose share its WebSocket holds.

Each request, of any kind (a page, a file, /healthz, /metrics, a handshake), is paced: at most
--rate a second on its connection (in bursts of as many) and --per-source-rate over all of its
source's, or it is answered 429 and the connection closed; and the loop is given back before
each one, so that requests pipelined on one connection never hold the worker (nor its
heartbeat) while players wait. A connection must send a whole header within HEADER_TIMEOUT of
its accept, and may idle KEEPALIVE_TIMEOUT between requests.

A handshake (`upgrade_refusal`) is refused before the upgrade when it is not HTTP/1.1 or later
or not WebSocket version 13 (426), or when its page may not open games here (403, origins.py):
an Origin header that is not the page's own nor allowed, or more than one. Refusals are logged
at most once every admission.LOG_EVERY seconds per source. Once upgraded, every frame of the
client's must be masked (RFC 6455 5.1), which aiohttp does not check: the connection reads
each frame's header as its bytes arrive (`MaskedFrames`) and is failed with 1002 at the first
one that is not.
"""

from __future__ import annotations

import asyncio
import socket
from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

from aiohttp import web
from aiohttp.web_request import BaseRequest

from kelmo_server import admission, logs, ops, origins, proxy, routing, serving, shares

# Says what answers, not which versions of what: those only help an attacker pick an exploit.
SERVER_NAME = "kelmo"
# The page fetches nothing from anywhere but this server.
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; object-src 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}
# A connection must have sent its first request's whole header this long after it opened, so a
# client trickling a header byte by byte cannot hold a file descriptor; a browser sends it at
# once. Between requests a kept-alive connection may idle KEEPALIVE_TIMEOUT seconds (also the
# time a later request's header has): enough for a page to fetch its files over one connection.
HEADER_TIMEOUT = 10.0
KEEPALIVE_TIMEOUT = 15.0
# What every HTTP connection is made with (aiohttp's RequestHandler).
HANDLER_ARGS: dict[str, Any] = {"access_log": None, "keepalive_timeout": KEEPALIVE_TIMEOUT}
ROOM_PATH = routing.ROOM_PATH
WEBSOCKET_VERSION = "13"
SERVER_FULL = "server full: try again later"

log = logs.get("web")
Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


def add_headers(headers: MutableMapping[str, str]) -> None:
    headers.update(SECURITY_HEADERS)
    headers["Server"] = SERVER_NAME


def answer(status: str, text: str) -> bytes:
    """A whole HTTP answer of `status` ("503 Service Unavailable") with `text`, that closes
    the connection: what a connection refused at the accept is sent in one write."""
    body = f"{text}\n".encode()
    headers = {
        "Content-Type": "text/plain; charset=utf-8",
        "Content-Length": str(len(body)),
        "Connection": "close",
    }
    add_headers(headers)
    lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
    return f"HTTP/1.1 {status}\r\n{lines}\r\n".encode() + body


FULL_ANSWER = answer("503 Service Unavailable", SERVER_FULL)
STOPPING_ANSWER = answer("503 Service Unavailable", serving.SHUTTING_DOWN)


def refusal_answer(refused: shares.Refusal) -> bytes:
    status = (
        "429 Too Many Requests" if refused.limit == ops.SOURCE_RATE else "503 Service Unavailable"
    )
    return answer(status, refused.message)


class Gate:
    """One worker's HTTP admission: its connections' cap, its sources' shares, its trusted
    proxies and allowed origins."""

    def __init__(self, limits: serving.Limits, allowed_origins: frozenset[str]) -> None:
        self.limits = limits
        self.shares = shares.Shares(limits.shares)
        self.proxies = proxy.Proxies(limits.trusted_proxies)
        self.allowed_origins = allowed_origins
        self.refusals = admission.Refusals()
        self.turnaway = admission.Turnaway()

    def refused(self, connection: logs.Log, limit: str, message: str, host: str) -> None:
        self.refusals.refused(connection, limit, message, shares.source_of(host))

    def client_of(self, request: web.BaseRequest) -> tuple[str, str, logs.Log]:
        """The peer's address, the client's (the peer's, or the one a trusted proxy names) and
        the log of the connection."""
        peername = request.transport and request.transport.get_extra_info("peername")
        peer = peername[0] if isinstance(peername, tuple) else ""
        connection = log.bind(client=serving.peer_name(peername))
        client = proxy.forwarded_for(
            peer, request.headers.getall("X-Forwarded-For", ()), self.proxies
        )
        if client != peer:
            connection = log.bind(client=client, proxy=serving.peer_name(peername))
        return peer, client, connection

    @web.middleware
    async def pace(self, request: web.Request, handler: Handler) -> web.StreamResponse:
        """Every request: its header is in; it is within its connection's and its source's
        rate, and the loop is given back before it is answered."""
        connection = request.protocol
        if not isinstance(connection, Connection):
            return await handler(request)
        connection.header_complete()
        _, client, connection_log = self.client_of(request)
        over: shares.Refusal | None = None
        if not connection.requests.take():
            rate = self.limits.rate
            message = f"more than {rate:g} requests a second: closing"
            over = shares.Refusal(message, ops.RATE)
        elif isinstance(connection.ticket, shares.Ticket):
            over = connection.ticket.request()
        elif connection.ticket is None:
            over = self.shares.request(client)
        elif request.path != ROOM_PATH:
            # Refused at the accept, served only to be told: a WebSocket after its upgrade.
            over = connection.ticket
        if over is not None:
            self.refused(connection_log, over.limit, over.message, client)
            status = web.HTTPTooManyRequests if over.limit in (ops.RATE, ops.SOURCE_RATE) else None
            refusal = (status or web.HTTPServiceUnavailable)(text=over.message + "\n")
            refusal.force_close()
            raise refusal
        # Requests pipelined on one connection are parsed at once, and a handler that never
        # suspends would answer them all back to back.
        await asyncio.sleep(0)
        return await handler(request)

    def upgrade_refusal(self, request: web.Request) -> web.HTTPException | None:
        """Why a handshake is refused before its upgrade, or None."""
        peer, client, connection = self.client_of(request)
        # A request that asks for no upgrade is not a handshake: aiohttp answers it 400.
        upgrading = request.headers.get("Upgrade", "").lower() == "websocket"
        if upgrading and request.version < (1, 1):
            message = "a WebSocket needs HTTP/1.1"
            self.refused(connection, ops.UPGRADE, message, client)
            return web.HTTPBadRequest(text=message + "\n")
        version = request.headers.getall("Sec-WebSocket-Version", [])
        if upgrading and version != [WEBSOCKET_VERSION]:
            message = f"WebSocket version {WEBSOCKET_VERSION} only"
            self.refused(connection, ops.UPGRADE, message, client)
            upgrade = web.HTTPUpgradeRequired(text=message + "\n")
            upgrade.headers["Sec-WebSocket-Version"] = WEBSOCKET_VERSION
            return upgrade
        sent = request.headers.getall("Origin", [])
        # Behind a proxy that ends TLS the scheme the page was loaded with is unknown here.
        scheme = None if self.proxies.trusts(peer) else request.scheme
        one = sent[0] if len(sent) == 1 else None
        if len(sent) > 1 or not origins.origin_allowed(
            one, request.host, self.allowed_origins, scheme
        ):
            shown = ", ".join(sent)
            self.refused(
                connection, ops.ORIGIN, f"a page of {shown} may not open games here", client
            )
            return web.HTTPForbidden(text="this page may not open games here\n")
        return None

    def ticket(self, request: web.Request, client: str) -> shares.Ticket | shares.Refusal:
        """The share of its source that a WebSocket holds: its connection's, taken at the
        accept, or, behind a trusted proxy, one of the client's."""
        connection = request.protocol
        if isinstance(connection, Connection) and connection.ticket is not None:
            return connection.ticket
        return self.shares.connect(client)


class Connection(web.RequestHandler):
    """An HTTP connection of the worker's: it holds one of `connections` (or, refused at the
    accept, one of the places of those told why), and `ticket`, its source's share (a Refusal
    when its source may not have one; None from a trusted proxy). It is closed when it has not
    sent a whole request header by `header_by` (the loop's time)."""

    def __init__(
        self,
        connections: Connections,
        header_by: float,
        ticket: shares.Ticket | shares.Refusal | None,
        place: serving.Capacity,
    ) -> None:
        super().__init__(connections.server, loop=connections.loop, **HANDLER_ARGS)
        self.connections = connections
        self.header_by = header_by
        self.header_timer: asyncio.TimerHandle | None = None
        self.ticket = ticket
        self.place: serving.Capacity | None = place
        self.requests = serving.TokenBucket(connections.gate.limits.rate)
        # Set once the connection is a WebSocket's: its bytes are frames from then on.
        self.frames: MaskedFrames | None = None

    def upgraded(self) -> None:
        self.frames = MaskedFrames()

    def data_received(self, data: bytes) -> None:
        if self.frames is not None and not self.frames.masked(data):
            if self.transport is not None and not self.transport.is_closing():
                self.transport.write(UNMASKED_CLOSE)
            self.frames = None
            self.force_close()
            return
        super().data_received(data)

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        super().connection_made(transport)
        self.header_timer = self.connections.loop.call_at(self.header_by, self.header_late)

    def header_complete(self) -> None:
        if self.header_timer is not None:
            self.header_timer.cancel()
            self.header_timer = None

    def header_late(self) -> None:
        self.header_timer = None
        self.force_close()

    def connection_lost(self, exc: BaseException | None) -> None:
        self.header_complete()
        self.give_back()
        super().connection_lost(exc)

    def give_back(self) -> None:
        if self.place is not None:
            self.place.give_back()
            self.place = None
        if isinstance(self.ticket, shares.Ticket):
            self.ticket.close()

    def handle_error(
        self,
        request: BaseRequest,
        status: int = 500,
        exc: BaseException | None = None,
        message: str | None = None,
    ) -> web.StreamResponse:
        # A request aiohttp could not parse (a 400) never reaches the application, whose
        # on_response_prepare adds the headers to every other answer.
        answered = super().handle_error(request, status, exc, message)
        add_headers(answered.headers)
        return answered


class Connections:
    """The HTTP connections of a worker: at most `limit` at a time are served, and at most
    admission.TURNED_AWAY of those refused are served to be told why; each one more is answered
    at once and closed, so that a flood of connections cannot use up the worker's file
    descriptors (at which point accept fails, and nobody new is served)."""

    def __init__(self, server: web.Server, limit: int, gate: Gate) -> None:
        self.server = server
        self.gate = gate
        self.loop = asyncio.get_running_loop()
        self.capacity = serving.Capacity(limit)
        self.told = serving.Capacity(admission.TURNED_AWAY)

    def admit(
        self, sock: socket.socket, host: str, handed: bool
    ) -> tuple[shares.Ticket | shares.Refusal | None, serving.Capacity] | None:
        """A connection's share of its source and its place, or None once it has been turned
        away. One handed here was paced by the worker that accepted it."""
        ticket: shares.Ticket | shares.Refusal | None = None
        if not self.gate.proxies.trusts(host):
            shares_ = self.gate.shares
            ticket = shares_.connect(host) if handed else shares_.admit(host)
        if isinstance(ticket, shares.Refusal):
            if ticket.limit == ops.SOURCE_CONNECTIONS and self.told.take():
                return ticket, self.told
            self.turn_away(sock, host, ticket.limit, ticket.message, refusal_answer(ticket))
            return None
        if not self.capacity.take():
            if ticket is not None:
                ticket.close()
            self.turn_away(sock, host, ops.CONNECTIONS, SERVER_FULL, FULL_ANSWER)
            return None
        return ticket, self.capacity

    def turn_away(self, sock: socket.socket, host: str, limit: str, why: str, told: bytes) -> None:
        self.gate.refused(log.bind(client=serving.peer_name(peer_of(sock))), limit, why, host)
        self.gate.turnaway.refuse(sock, told)

    async def serve(
        self,
        sock: socket.socket,
        accepted: float,
        admitted: tuple[shares.Ticket | shares.Refusal | None, serving.Capacity],
    ) -> None:
        """Serves a connection that holds its place, accepted at `accepted` (the loop's time),
        until it closes; one refused is told why within admission.LINGER."""
        ticket, place = admitted
        told = isinstance(ticket, shares.Refusal)
        header_by = accepted + (admission.LINGER if told else HEADER_TIMEOUT)
        made: list[Connection] = []

        def connection() -> Connection:
            made.append(Connection(self, header_by, ticket, place))
            return made[0]

        try:
            await self.loop.connect_accepted_socket(connection, sock)
        except BaseException as problem:
            # Given back once, whether or not the connection's own close comes later.
            if made:
                made[0].give_back()
            else:
                place.give_back()
                if isinstance(ticket, shares.Ticket):
                    ticket.close()
            sock.close()
            # One gone already costs nothing more.
            if not isinstance(problem, OSError):
                raise


def peer_of(sock: socket.socket) -> object:
    try:
        return sock.getpeername()
    except OSError:
        return None


class Acceptor:
    """Takes connections off the listening socket, which the other workers share
    (serving.Listener). One that may not be served is turned away before anything is made for
    it; the others are routed, then served. `stopping` says whether the worker stops: a
    connection handed to it then is told so."""

    def __init__(
        self, connections: Connections, sock: socket.socket, stopping: Callable[[], bool]
    ) -> None:
        self.connections = connections
        self.loop = connections.loop
        self.stopping = stopping
        self.listener = serving.Listener(sock, self.take)
        # The connections not yet handed to aiohttp.
        self.tasks: set[asyncio.Task[None]] = set()

    def start(self) -> None:
        self.listener.start()

    def stop(self) -> None:
        self.listener.stop()
        for task in self.tasks:
            task.cancel()

    def take(self, sock: socket.socket, peer: object) -> None:
        """A connection accepted here: routed if it may be served."""
        host = str(peer[0]) if isinstance(peer, tuple) and peer else ""
        admitted = self.connections.admit(sock, host, handed=False)
        if admitted is None:
            return
        task = self.loop.create_task(self.route(sock, self.loop.time(), admitted))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def route(
        self,
        sock: socket.socket,
        accepted: float,
        admitted: tuple[shares.Ticket | shares.Refusal | None, serving.Capacity],
    ) -> None:
        """Serves the connection here, or hands it to the worker that owns the room its first
        request asks for (GET /ws?room=CODE), which serves it as if it had accepted it. One
        not handed (its owner takes nothing for a while) is served here and answered 421; one
        whose owner has stopped is served here, where its room is as gone as there."""
        router = routing.current()
        ticket, place = admitted

        def give_back() -> None:
            place.give_back()
            if isinstance(ticket, shares.Ticket):
                ticket.close()

        if router.workers > 1 and not isinstance(ticket, shares.Refusal):
            try:
                code = await routing.http_room(sock, HEADER_TIMEOUT)
                peer = sock.getpeername()
            except asyncio.CancelledError:
                # The worker stops: said in one write, as to a connection beyond the cap.
                give_back()
                self.connections.gate.turnaway.refuse(sock, STOPPING_ANSWER)
                raise
            except BaseException as problem:
                give_back()
                sock.close()
                if not isinstance(problem, OSError):
                    raise
                return
            if code is not None and not router.mine(code):
                owner = router.owner(code)
                if not router.stopped(owner):
                    try:
                        await router.hand_off(sock, owner, routing.Handed(peer=peer))
                    except asyncio.CancelledError:
                        give_back()
                        self.connections.gate.turnaway.refuse(sock, STOPPING_ANSWER)
                        raise
                    except OSError as problem:
                        log.warning(
                            "hand-off failed", room=code, to_worker=owner, reason=str(problem)
                        )
                    else:
                        log.debug("handed", room=code, to_worker=owner)
                        give_back()
                        sock.close()
                        return
        await self.connections.serve(sock, accepted, admitted)

    def take_handed(self, sock: socket.socket, handed: routing.Handed) -> Awaitable[None] | None:
        """A connection another worker accepted for a room of this one's: served here, under
        the same cap, or told that the server stops."""
        if handed.data:
            # Only the room server reads before it hands a connection on; nothing of the
            # request may be lost.
            log.error("a handed connection came with bytes read of it", length=len(handed.data))
            sock.close()
            return None
        if self.stopping():
            self.connections.gate.turnaway.refuse(sock, STOPPING_ANSWER)
            return None
        host = handed.peer[0] if handed.peer is not None else ""
        admitted = self.connections.admit(sock, host, handed=True)
        if admitted is None:
            return None
        return self.connections.serve(sock, self.loop.time(), admitted)


# A close frame of the server's (unmasked, as a server's are): 1002, protocol error.
UNMASKED_CLOSE = bytes([0x88, 0x02]) + (1002).to_bytes(2, "big")


class MaskedFrames:
    """Reads the headers of a client's WebSocket frames as their bytes arrive, skipping the
    payloads, to tell whether each one is masked. A client sends frames only once its handshake
    is answered (RFC 6455 4.1), so the first byte after it starts a frame."""

    def __init__(self) -> None:
        self.head = b""  # the current frame's header so far
        self.skip = 0  # bytes of the current frame's payload still to come

    def masked(self, data: bytes) -> bool:
        """False at the first frame in `data` without a mask."""
        at, end = 0, len(data)
        while at < end:
            if self.skip:
                step = min(self.skip, end - at)
                self.skip -= step
                at += step
                continue
            need = 2
            if len(self.head) >= 2:
                second = self.head[1]
                if not second & 0x80:
                    return False
                extended = {126: 2, 127: 8}.get(second & 0x7F, 0)
                need = 2 + extended + 4
                if len(self.head) == need:
                    length = second & 0x7F
                    if extended:
                        length = int.from_bytes(self.head[2 : 2 + extended], "big")
                    self.skip, self.head = length, b""
                    continue
            take = min(need - len(self.head), end - at)
            self.head += data[at : at + take]
            at += take
        # A header whose second byte has come is judged at once.
        return len(self.head) < 2 or bool(self.head[1] & 0x80)
