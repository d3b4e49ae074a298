"""kelmo-web: play the computer in the browser. One aiohttp process (or --workers N of them on
one port) serves the page, its static files and a WebSocket endpoint.

    pip install 'kelmo-server[web]'    (aiohttp)
    kelmo-web                          then open http://127.0.0.1:8080/
    kelmo-web --port 0                 any free port
    kelmo-web --max-depth 8            let players pick deeper searches
    kelmo-web --workers 4              four processes on one port

The first line the server prints is "listening on HOST:PORT" ("... (N workers)" with more than
one). The page needs nothing from
outside the server, so the game also runs offline; it shows each computer move for 700 ms
before the board changes (/?pace=MS sets another pause, /?pace=0 none).

A WebSocket connection at /ws is one room: one game at a time against the computer, with the
side and depth the player picks. Messages are JSON text, in the vocabulary of the room server
(rooms.py). The browser sends

    {"op": "join", "depth": 4, "side": "A"}    start a game ("depth" and "side" optional)
    {"op": "move", "move": "B3"}               play a move
    {"op": "leave"}                            abandon the game (join again for a new one)

and the server answers with events:

    {"event": "joined", "room": ..., "depth": 4, "side": "A", "max_depth": 6,
     "board": "<str(board)>", "squares": [...], "material": {"A": 70, "B": 70}}
    {"event": "moved", "by": "A", "move": "B3", "board": ..., "squares": [...], "material": ...}
    {"event": "turn", "legal": ["A1", "A2A1", ...]}        the player is to move
    {"event": "rejected", "move": "B9", "message": "Coordenada inválida.",
     "gloss": "a two-byte move that is not a square"}      the game waits for another move
    {"event": "over", "reason": ..., "material": {...}, "winner": "A", "B" or null}
    {"event": "left"}
    {"event": "error", "message": ...}                     a message the protocol does not allow

"squares" lists A1 to C4 as {"square", "state" ("up", "down" or "empty"), "owner", "kind"}:
what str(board) shows, with the owner and kind every player saw at the deal.

The computer's search holds the interpreter lock, so while it runs this process serves nobody
else; choose --max-depth from the play_bot cost table in the README. --workers N runs N such
processes on one port (serving.py): the kernel spreads the connections among them and a
room lives in the process that accepted its connection.

Limits, per worker, per source address or per connection, each an option with its default in
--help unless said otherwise:
- --max-connections open HTTP connections per worker (fewer if the open-files limit is lower):
  one more is answered 503 "server full: try again later" and closed at once. A connection
  must send its first request's whole header within HEADER_TIMEOUT (10 s) and may idle
  KEEPALIVE_TIMEOUT (15 s) between requests; then it is closed (module constants).
- Origin: /ws is refused with 403 before the upgrade unless the Origin header is the page's
  own (the Host's host and port), one given with --allowed-origin, or absent (origins.py).
- Shares per source address (an IPv6 /64; behind a proxy named by --trusted-proxy, the client
  that X-Forwarded-For names, proxy.py): --per-source-connections and --per-source-rooms are
  refused like a full server, after the upgrade, with the share's message; --per-source-rate
  counts every frame and every handshake of the source's connections, so reconnecting does
  not refill it: a handshake over it is answered 429, a frame over it as --rate is below.
- --max-depth: a deeper "depth" is refused with an "error" event; the connection stays.
- --max-rooms open rooms per worker: one more connection is upgraded, told {"event": "error",
  "message": "server full: N rooms open, try again later"} and closed with code 1013 (try again
  later) and that text as the reason. A browser's WebSocket cannot read the body of a refused
  upgrade (an HTTP 503 shows to the page only as code 1006), so the refusal comes after it.
- --idle-timeout seconds without a message of the player's (a text message; pings and pongs
  do not count), or with answers left unread: the player is told "no message for S s:
  closing" (code 1000) where the connection still takes it.
- --rate frames a second (in bursts of as many), pings and pongs included: one more is
  answered "more than R messages a second: closing" and the connection closed with code 1008
  (policy violation). Pings within it are answered.
- --message-limit bytes: a longer message closes the connection with code 1009 (message too
  big).
- No compression (permessage-deflate is declined: its state costs more than a room). A close
  with a code no one defines (5000 and up) is answered with code 1002 (protocol error). Every
  answer, the 400 to a request aiohttp cannot parse included, has SECURITY_HEADERS and names
  the server "kelmo", without versions.

SIGTERM drains the server: a new connection is told {"event": "error", "message": "server
draining: no new games here, try again"} and closed with code 1013, /readyz answers 503, so a
load balancer sends new games elsewhere. The games in progress play on; each player is told
{"event": "error", "message": "server shutting down"} and closed (code 1001) once it has no
game in progress: at once for those without one, after its game for the others. When the last
game ends, or after --drain-seconds, the server stops: whoever is left is told the same, and
it exits 0. SIGINT, or a second SIGTERM, stops it at once in the same way. With --workers N
every worker does so for its own players.

GET /healthz (200 while it runs), /readyz (200 while it takes new games, 503 while draining)
and /metrics (Prometheus, summed over the workers) are for operators (ops.py); each
connection, game, refusal and protocol error is a log record on stderr (--log-format,
--log-level). A worker that dies otherwise (killed,
crashed) takes only its own rooms: their connections simply end, and every other room plays on.
"""

from __future__ import annotations

import asyncio
import json
import resource
import secrets
import socket
import sys
import time
from collections.abc import Awaitable, Callable, Collection, MutableMapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

try:
    from aiohttp import WSCloseCode, WSMsgType, web
    from aiohttp.web_request import BaseRequest
except ModuleNotFoundError as missing:
    raise SystemExit(
        f"kelmo-web needs aiohttp ({missing}): pip install 'kelmo-server[web]'"
    ) from None

from kelmo_server import events as game_events
from kelmo_server import logs, metrics, ops, origins, proxy, serving, shares
from kelmo_server import options as cli
from kelmo_server.events import Event, counted, error
from kelmo_server.game import GameSession, player_named
from kelmo_server.protocol import Protocol, ProtocolError, Request, op

STATIC = Path(__file__).resolve().parent / "static"
# How long a stopping server waits, in all, for its players to take their last message.
SHUTDOWN_TIMEOUT = 5.0
SHUTTING_DOWN = serving.SHUTTING_DOWN
# What a player may send; a join's "depth" and "side" may be left out.
OPS = {"join": op("depth", "side"), "move": op("move", required=("move",)), "leave": op()}
# The page fetches nothing from anywhere but this server.
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; object-src 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}
# Says what answers, not which versions of what: those only help an attacker pick an exploit.
SERVER_NAME = "kelmo"
# A connection must have sent its first request's whole header this long after it opened, so a
# client trickling a header byte by byte cannot hold a file descriptor; a browser sends it at
# once. Between requests a kept-alive connection may idle KEEPALIVE_TIMEOUT seconds (also the
# time a later request's header has): enough for a page to fetch its files over one connection.
HEADER_TIMEOUT = 10.0
KEEPALIVE_TIMEOUT = 15.0
# What every HTTP connection is made with (aiohttp's RequestHandler).
HANDLER_ARGS: dict[str, Any] = {"access_log": None, "keepalive_timeout": KEEPALIVE_TIMEOUT}
# Descriptors a worker needs besides its connections: the listening socket, stderr, the
# supervisor's pipe, a static file being sent.
FD_RESERVE = 64
ACCEPT_WARNING_INTERVAL = 1.0
# A client over its rate may go on sending while the server waits for its close, and each frame
# is read before the close is found: it gets this long to answer, then it is cut off.
OVER_RATE_CLOSE_WAIT = 0.5
# The server's own pings, every HEARTBEAT seconds, find a connection that died silently.
HEARTBEAT = 30.0
# Close codes from here up are defined by nobody (RFC 6455 7.4.2), but aiohttp's reader refuses
# only the undefined ones below 3000.
CLOSE_CODE_END = 5000


# What one worker allows, as both servers keep it.
Options = serving.Limits

log = logs.get("web")
Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


@dataclass
class Room:
    """One connection's room: its current game, if any."""

    name: str
    game: GameSession | None = None
    socket: web.WebSocketResponse | None = field(default=None, repr=False)
    # Drops the connection at once, unsent answers and all.
    abort: Callable[[], None] = field(default=lambda: None, repr=False)
    log: logs.Log = field(default=log, repr=False)
    # The connection's hold on its source's shares.
    ticket: shares.Ticket | None = field(default=None, repr=False)

    @property
    def playing(self) -> bool:
        """Whether a game is in progress."""
        return self.game is not None and not self.game.over


@dataclass(frozen=True)
class Refusal:
    """Why a connection is closed by the server: the error's text and the close code."""

    message: str
    code: WSCloseCode


OPTIONS = web.AppKey("options", Options)
PROTOCOL = web.AppKey("protocol", Protocol)
ROOMS = web.AppKey("rooms", dict[str, Room])
CAPACITY = web.AppKey("capacity", serving.Capacity)
DRAIN = web.AppKey("drain", serving.Drain)
SHARES = web.AppKey("shares", shares.Shares)
PROXIES = web.AppKey("proxies", proxy.Proxies)
ALLOWED_ORIGINS = web.AppKey("allowed_origins", frozenset[str])
# Closings started by a drain, kept until they finish.
CLOSINGS = web.AppKey("closings", set[asyncio.Task[None]])


def create_app(
    options: Options, drain: serving.Drain | None = None, allowed_origins: Collection[str] = ()
) -> web.Application:
    """The whole web game; the caller serves it (see serve). Pages of `allowed_origins` (normal
    origins, see origins.py) may open games besides the game's own page."""
    app = web.Application(middlewares=[header_complete])
    app[OPTIONS] = options
    app[SHARES] = shares.Shares(options.shares)
    app[PROXIES] = proxy.Proxies(options.trusted_proxies)
    allowed: frozenset[str] = frozenset(allowed_origins)
    app[ALLOWED_ORIGINS] = allowed
    app[DRAIN] = drain or serving.Drain()
    app[CLOSINGS] = set()
    app[PROTOCOL] = Protocol(
        OPS, not_json="a message is one JSON object", max_depth=options.max_depth
    )
    ops.refuse_deep_searches(app[PROTOCOL])
    app[ROOMS] = {}
    app[CAPACITY] = serving.Capacity(options.max_rooms)
    app.add_routes(
        [
            web.get("/", index),
            web.get("/ws", websocket),
            web.get("/healthz", operations),
            web.get("/readyz", operations),
            web.get("/metrics", operations),
            web.static("/static", STATIC),
        ]
    )
    app.on_response_prepare.append(add_security_headers)
    app.on_shutdown.append(close_sockets)
    return app


async def index(request: web.Request) -> web.FileResponse:
    return web.FileResponse(STATIC / "index.html")


async def operations(request: web.Request) -> web.Response:
    ready = lambda: not request.app[DRAIN].draining  # noqa: E731
    status, body, content_type = ops.answer(request.path, ready)
    response = web.Response(status=status, body=body)
    response.headers["Content-Type"] = content_type
    return response


def add_headers(headers: MutableMapping[str, str]) -> None:
    headers.update(SECURITY_HEADERS)
    headers["Server"] = SERVER_NAME


async def add_security_headers(request: web.Request, response: web.StreamResponse) -> None:
    add_headers(response.headers)


@web.middleware
async def header_complete(request: web.Request, handler: Handler) -> web.StreamResponse:
    if isinstance(request.protocol, Connection):
        request.protocol.header_complete()
    return await handler(request)


async def websocket(request: web.Request) -> web.WebSocketResponse:
    app = request.app
    options, proxies = app[OPTIONS], app[PROXIES]
    peername = request.transport and request.transport.get_extra_info("peername")
    peer = peername[0] if isinstance(peername, tuple) else ""
    connection_log = log.bind(peer=serving.peer_name(peername))
    client = proxy.forwarded_for(peer, request.headers.getall("X-Forwarded-For", ()), proxies)
    if client != peer:
        connection_log = connection_log.bind(client=client)
    # Behind a proxy that ends TLS the scheme the page was loaded with is unknown here.
    scheme = None if proxies.trusts(peer) else request.scheme
    origin, allowed = request.headers.get("Origin"), app[ALLOWED_ORIGINS]
    if not origins.origin_allowed(origin, request.host, allowed, scheme):
        ops.refused(connection_log, ops.ORIGIN, f"a page of {origin} may not open games here")
        raise web.HTTPForbidden(text="this page may not open games here\n")
    # aiohttp refuses a message of max_msg_size bytes itself; the limit is the largest allowed.
    # Pings and the client's close come to play(), which counts and checks them. Every browser
    # asks for compression, and a deflate context costs some 100 kB per connection: none.
    ws = web.WebSocketResponse(
        max_msg_size=options.message_limit + 1,
        heartbeat=HEARTBEAT,
        autoping=False,
        autoclose=False,
        compress=False,
    )
    ticket = app[SHARES].connect(client)
    # The handshake is a request too. A source over its rate is refused before the upgrade,
    # where it costs least: one reconnecting in a loop gets no WebSocket (and no heartbeat
    # timer, which aiohttp keeps for 30 s after the close) for each attempt.
    if isinstance(ticket, shares.Ticket) and (over := ticket.request()) is not None:
        ticket.close()
        ops.refused(connection_log, ops.SOURCE_RATE, over.message)
        raise web.HTTPTooManyRequests(text=over.message + "\n")
    try:
        await ws.prepare(request)
    except BaseException:
        if isinstance(ticket, shares.Ticket):
            ticket.close()
        raise
    room = Room(secrets.token_hex(4), socket=ws, abort=abort_of(request), log=connection_log)
    ops.connection(room.log, opened=True)
    try:
        if isinstance(ticket, shares.Refusal):
            ops.refused(room.log, ops.SOURCE_CONNECTIONS, ticket.message)
            await refuse(
                room, Refusal(ticket.message, WSCloseCode.TRY_AGAIN_LATER), options.idle_timeout
            )
        else:
            room.ticket = ticket
            await welcome(app, room, options)
    finally:
        if room.ticket is not None:
            room.ticket.close()
        ops.connection(room.log, opened=False)
    return ws


async def welcome(app: web.Application, room: Room, options: Options) -> None:
    """Gives the connection a room and plays it, or tells it why not."""
    capacity, drain, ticket = app[CAPACITY], app[DRAIN], room.ticket
    assert ticket is not None
    refusal = None
    if drain.draining:
        refusal = ops.DRAINING, Refusal(serving.DRAINING, WSCloseCode.TRY_AGAIN_LATER)
    elif (source_full := ticket.take_room()) is not None:
        refusal = ops.SOURCE_ROOMS, Refusal(source_full.message, WSCloseCode.TRY_AGAIN_LATER)
    elif not capacity.take():
        ticket.give_back_room()
        full = f"server full: {counted(capacity.limit, 'room')} open, try again later"
        refusal = ops.ROOMS, Refusal(full, WSCloseCode.TRY_AGAIN_LATER)
    if refusal is not None:
        ops.refused(room.log, refusal[0], refusal[1].message)
        await refuse(room, refusal[1], options.idle_timeout)
        return
    while room.name in app[ROOMS]:
        room.name = secrets.token_hex(4)
    room.log = room.log.bind(room=room.name)
    app[ROOMS][room.name] = room
    why = "connection closed"
    try:
        ending = await play(room, options, app[PROTOCOL], drain)
        ws = room.socket
        assert ws is not None
        # A shutdown meanwhile has told the player already.
        if ending is not None and not ws.closed:
            if ending.message != SHUTTING_DOWN:
                why = ending.message
            await refuse(room, ending, options.idle_timeout)
    except (ConnectionError, TimeoutError):
        # Gone while the answer was being sent, or not reading it within the idle time.
        room.abort()
        why = "connection lost"
    except Exception:
        room.log.exception("connection failed")
        room.abort()
        why = "server error"
    finally:
        app[ROOMS].pop(room.name, None)
        capacity.give_back()
        ticket.give_back_room()
        if room.game is not None and room.playing:
            ops.game_ended(room.log, room.game, SHUTTING_DOWN if drain.stopped.is_set() else why)
        drain.settled()


def abort_of(request: web.Request) -> Callable[[], None]:
    transport = request.transport
    return transport.abort if transport is not None else lambda: None


async def play(
    room: Room, options: Options, protocol: Protocol, drain: serving.Drain
) -> Refusal | None:
    """Answers the room's messages until the player closes the connection (None), a limit
    closes it, or a drain once its game is over (the refusal to send)."""
    ws, ticket = room.socket, room.ticket
    assert ws is not None and ticket is not None
    requests = serving.TokenBucket(options.rate)
    idle = options.idle_timeout
    loop = asyncio.get_running_loop()
    # Only the player's own messages keep the room: pings and pongs (the browser answers the
    # heartbeat's) do not.
    deadline = loop.time() + idle
    quiet = f"no message for {idle:g} s: closing"
    while True:
        left = deadline - loop.time()
        try:
            if left <= 0:
                raise TimeoutError
            message = await ws.receive(timeout=left)
        except TimeoutError:
            ops.refused(room.log, ops.IDLE, quiet)
            return Refusal(quiet, WSCloseCode.OK)
        if message.type is WSMsgType.CLOSE:
            await close_as_asked(room, message.data)
            return None
        if message.type in (WSMsgType.CLOSING, WSMsgType.CLOSED):
            return None
        if message.type is WSMsgType.ERROR:
            # aiohttp has closed it with the code that says why (1009: too big).
            if getattr(message.data, "code", None) == WSCloseCode.MESSAGE_TOO_BIG:
                too_big = f"message over {options.message_limit} bytes"
                ops.refused(room.log, ops.MESSAGE_SIZE, too_big)
            return None
        # Every frame the client sends costs the server: a ping counts as a message does.
        if not requests.take():
            rate = f"more than {options.rate:g} messages a second: closing"
            ops.refused(room.log, ops.RATE, rate)
            return Refusal(rate, WSCloseCode.POLICY_VIOLATION)
        if (over := ticket.request()) is not None:
            ops.refused(room.log, ops.SOURCE_RATE, over.message)
            return Refusal(over.message, WSCloseCode.POLICY_VIOLATION)
        if message.type is WSMsgType.PING:
            async with asyncio.timeout(idle):
                await ws.pong(message.data)
            continue
        if message.type is WSMsgType.PONG:
            continue
        if message.type is WSMsgType.TEXT:
            deadline = loop.time() + idle
        was_playing = room.playing
        try:
            if message.type is not WSMsgType.TEXT:
                raise ProtocolError("messages are JSON text")
            request = protocol.parse(message.data)
            events = handle(room, options, request, draining=drain.draining)
        except ProtocolError as problem:
            ops.problem(room.log, problem)
            events = [error(str(problem))]
        async with asyncio.timeout(idle):
            for event in events:
                await ws.send_str(json.dumps(event, ensure_ascii=False))
        if was_playing and not room.playing and drain.draining:
            return Refusal(SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
        # Neither a queued message nor a send into a free buffer gives the loop back, so a
        # player with many messages queued would keep it from every other room and a stop.
        await asyncio.sleep(0)


async def close_as_asked(room: Room, code: int) -> None:
    """Answers the player's close: with 1000 (normal), or 1002 (protocol error) for a code
    nobody defines."""
    ws = room.socket
    assert ws is not None
    if code >= CLOSE_CODE_END:
        ops.problem(room.log, ProtocolError(f"close code {code} is not a WebSocket close code"))
        await ws.close(code=WSCloseCode.PROTOCOL_ERROR, drain=False)
    else:
        await ws.close(drain=False)


async def refuse(room: Room, refusal: Refusal, timeout: float) -> None:
    """Tells the player why, then closes with the refusal's code and text."""
    ws = room.socket
    assert ws is not None
    if refusal.code == WSCloseCode.POLICY_VIOLATION:
        timeout = min(timeout, OVER_RATE_CLOSE_WAIT)
    try:
        async with asyncio.timeout(timeout):
            await ws.send_str(json.dumps(error(refusal.message)))
            await ws.close(code=refusal.code, message=refusal.message.encode())
    except (ConnectionError, TimeoutError):
        room.abort()


def begin_drain(app: web.Application) -> None:
    """Lets go of every player with no game in progress."""
    stopping = Refusal(SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
    for room in app[ROOMS].values():
        if not room.playing and room.socket and not room.socket.closed:
            task = asyncio.ensure_future(refuse(room, stopping, SHUTDOWN_TIMEOUT))
            app[CLOSINGS].add(task)
            task.add_done_callback(app[CLOSINGS].discard)


def games_in_progress(app: web.Application) -> int:
    return sum(room.playing for room in app[ROOMS].values())


async def close_sockets(app: web.Application) -> None:
    """Tells every player that the server stops and closes the connections, giving them all
    SHUTDOWN_TIMEOUT seconds together; a player who reads nothing cannot hold up the stop."""
    rooms = [room for room in app[ROOMS].values() if room.socket and not room.socket.closed]
    stopping = Refusal(SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
    await asyncio.gather(*(refuse(room, stopping, SHUTDOWN_TIMEOUT) for room in rooms))


def handle(
    room: Room, options: Options, request: Request, *, draining: bool = False
) -> list[Event]:
    """Carries out one valid request; the events to send back. A draining server starts no
    new game."""
    game = room.game
    if request.op == "join":
        if game is not None and not game.over:
            raise ProtocolError("a game is in progress: leave it first")
        if draining:
            raise ops.Refused(ops.DRAINING, serving.DRAINING)
        assert request.depth is not None and request.side is not None
        human = player_named(request.side)
        game = metrics.TimedSession(request.depth, options.max_plies, human, room.name)
        room.game = game
        ops.game_started(room.log, game)
        joined = game_events.joined(room.name, game, position, max_depth=options.max_depth)
        events = [joined, *game_events.replies(game, position)]
    elif game is None:
        raise ProtocolError("join a game first")
    elif request.op == "leave":
        if not game.over:
            ops.game_ended(room.log, game, "left")
        room.game = None
        return [game_events.left()]
    else:
        assert request.move is not None
        if game.over:
            raise ProtocolError("the game is over: join a new one")
        events = game_events.after_move(game, request.move, position, gloss=True)
    if game.over:
        ops.game_ended(room.log, game)
    return events


def position(game: GameSession) -> Event:
    """The position as the page draws it: str(board), each square, the material."""
    squares = [
        {"square": s.name, "state": s.state, "owner": s.owner, "kind": s.kind}
        for s in game.squares()
    ]
    return {"board": game.picture(), "squares": squares, "material": game.material()}


# -- HTTP connections -----------------------------------------------------------------------


def full_answer() -> bytes:
    """What a connection beyond the worker's cap is sent before it is closed."""
    body = b"server full: try again later\n"
    headers = {
        "Content-Type": "text/plain; charset=utf-8",
        "Content-Length": str(len(body)),
        "Connection": "close",
    }
    add_headers(headers)
    lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
    return f"HTTP/1.1 503 Service Unavailable\r\n{lines}\r\n".encode() + body


FULL_ANSWER = full_answer()


class Connection(web.RequestHandler):
    """An HTTP connection of the worker's: it holds one of `connections`, and is closed when
    it has not sent a whole request header HEADER_TIMEOUT seconds after it opened."""

    def __init__(self, connections: Connections) -> None:
        super().__init__(connections.server, loop=connections.loop, **HANDLER_ARGS)
        self.connections = connections
        self.header_timer: asyncio.TimerHandle | None = None
        self.held = True

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        super().connection_made(transport)
        self.header_timer = self.connections.loop.call_later(HEADER_TIMEOUT, self.header_late)

    def header_complete(self) -> None:
        if self.header_timer is not None:
            self.header_timer.cancel()
            self.header_timer = None

    def header_late(self) -> None:
        self.header_timer = None
        self.force_close()

    def connection_lost(self, exc: BaseException | None) -> None:
        self.header_complete()
        if self.held:
            self.held = False
            self.connections.capacity.give_back()
        super().connection_lost(exc)

    def handle_error(
        self,
        request: BaseRequest,
        status: int = 500,
        exc: BaseException | None = None,
        message: str | None = None,
    ) -> web.StreamResponse:
        # A request aiohttp could not parse (a 400) never reaches the application, whose
        # on_response_prepare adds the headers to every other answer.
        answer = super().handle_error(request, status, exc, message)
        add_headers(answer.headers)
        return answer


class Turned(asyncio.Protocol):
    """A connection beyond the cap: told so and closed, at the cost of one write."""

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.WriteTransport)
        transport.write(FULL_ANSWER)
        transport.close()


class Connections:
    """The listening socket's protocol factory: at most `limit` connections at a time are
    served; each one more is answered 503 and closed at once, so that a flood of connections
    cannot use up the worker's file descriptors (at which point accept fails, and nobody new
    is served)."""

    def __init__(self, server: web.Server, limit: int) -> None:
        self.server = server
        self.loop = asyncio.get_running_loop()
        self.capacity = serving.Capacity(limit)

    def __call__(self) -> asyncio.Protocol:
        if not self.capacity.take():
            ops.refused(log, ops.CONNECTIONS, f"{self.capacity.limit} connections open")
            return Turned()
        return Connection(self)


def connection_cap(wanted: int) -> int:
    """`wanted` connections, or fewer when the open-files limit would run out first: a worker
    out of descriptors cannot even accept a connection to tell it so."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft - FD_RESERVE >= wanted:
        return wanted
    cap = max(1, soft - FD_RESERVE)
    log.warning("connection cap lowered to fit the open-files limit", max_connections=cap)
    return cap


class AcceptErrors:
    """The loop's exception handler: a failed accept (out of descriptors, which a burst of
    connections can still cause) is one warning a second at most. asyncio tries the accept
    again for every connection waiting, each time with a traceback: thousands a second, which
    cost more than the connections and can block the worker on a full stderr pipe."""

    def __init__(self) -> None:
        self.last = -ACCEPT_WARNING_INTERVAL
        self.unsaid = 0

    def __call__(self, loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        if context.get("message") != "socket.accept() out of system resource":
            loop.default_exception_handler(context)
            return
        now = time.monotonic()
        if now - self.last < ACCEPT_WARNING_INTERVAL:
            self.unsaid += 1
            return
        log.warning("accept failed", reason=str(context.get("exception")), since=self.unsaid)
        self.last, self.unsaid = now, 0


async def serve(app: web.Application, sock: socket.socket, stop: asyncio.Event) -> None:
    """Serves `app` on `sock`, at most its --max-connections at a time, until `stop` is set,
    then shuts down: players are told and their connections closed."""
    # Requests are not news (a health check comes every second): no access log.
    runner = web.AppRunner(app, handle_signals=False, **HANDLER_ARGS)
    await runner.setup()
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(AcceptErrors())
    listener = None
    try:
        assert runner.server is not None
        cap = connection_cap(app[OPTIONS].max_connections)
        connections = Connections(runner.server, cap)
        listener = await loop.create_server(connections, sock=sock, backlog=serving.BACKLOG)
        await stop.wait()
    finally:
        if listener is not None:
            listener.close()
        await runner.cleanup()


def serve_worker(
    options: Options,
    drain_seconds: float = serving.DEFAULT_DRAIN_SECONDS,
    allowed_origins: Collection[str] = (),
) -> serving.Worker:
    def worker(sock: socket.socket, ready: Callable[[], None]) -> None:
        async def run() -> None:
            drain = serving.Drain(drain_seconds)
            app = create_app(options, drain, allowed_origins)
            drain.install(lambda: begin_drain(app), lambda: games_in_progress(app))
            ready()
            log.info("serving", address=serving.address(sock))
            await serve(app, sock, drain.stopped)

        asyncio.run(run())

    return worker


def main(argv: list[str] | None = None) -> int:
    parser = cli.parser(
        "kelmo web game (aiohttp)", cli.WEB_PORT, *cli.SERVER_OPTIONS, cli.ALLOWED_ORIGIN
    )
    args = parser.parse_args(argv)
    logs.setup(args.log_format, args.log_level)
    options = serving.Limits.from_args(args)
    return serving.serve(
        serve_worker(options, args.drain_seconds, args.allowed_origin),
        args.host,
        args.port,
        args.workers,
        drain_seconds=args.drain_seconds,
    )


if __name__ == "__main__":
    sys.exit(main())
