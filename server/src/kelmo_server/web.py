"""kelmo-web: play in the browser, against the computer or another person, or watch. One
aiohttp process (or --workers N of them on one port) serves the page, its static files and a
WebSocket endpoint.

    pip install 'kelmo-server[web]'    (aiohttp)
    kelmo-web                          then open http://127.0.0.1:8080/
    kelmo-web --port 0                 any free port
    kelmo-web --max-depth 8            let players pick deeper searches
    kelmo-web --workers 4              four processes on one port

The first line the server prints is "listening on HOST:PORT" ("... (N workers)" with more than
one). The page needs nothing from outside the server, so the game also runs offline; it shows
each computer move for 700 ms before the board changes (/?pace=MS sets another pause, /?pace=0
none).

A WebSocket connection at /ws?room=CODE is in room CODE, which the people who share it name
alike; CODE is checked as the room server checks its "room" field (a bad one is answered 400
before the upgrade). At /ws alone the connection gets a fresh random code, a room of its own
unless it hands the code on. The rooms are those of rooms.py: one against the computer (the
default), two people (seats A and B, then watchers), or the computer against itself, watched.
Messages are JSON text, in the vocabulary of the room server (tcp.py). The browser sends

    {"op": "join", "depth": 4, "side": "A"}        a game against the computer (as before)
    {"op": "join", "opponent": "person"}           seat A of a new room, B of one waiting,
                                                   or a place to watch
    {"op": "join", "opponent": "watch"}            watch the room, or the computer play itself
    {"op": "join", "token": T}                     take one's seat back, with the whole game
    {"op": "move", "move": "B3"}                   play a move (the seat to move only)
    {"op": "computer"}                             let the computer take the free seat
    {"op": "leave"}                                leave the room (a person game: it is lost)

(each join field optional) and the server answers with events:

    {"event": "joined", "room": ..., "depth": 4, "side": "A" (or "B", "watching"),
     "max_depth": 6, "opponent": "computer", "to_move": "A", "seats": {"A": "here", ...},
     "history": [{"by", "move", "action", "text"}, ...], "seat_grace": 120,
     "opponent_wait": 30, "token": T (a seat's only), "board": "<str(board)>",
     "squares": [...], "material": {"A": 70, "B": 70}}
    {"event": "moved", "by": "A", "move": "B3", "action": ..., "text": ..., "board": ...,
     "squares": [...], "material": ...}                 to everyone in the room
    {"event": "turn", "legal": ["A1", "A2A1", ...]}        to the seat to move
    {"event": "seat", "side": "B", "state": "away", "grace": 120}   a seat filled or emptied
    {"event": "rejected", "move": "B9", "message": "Coordenada inválida.",
     "gloss": "a two-byte move that is not a square"}      the game waits for another move
    {"event": "over", "reason": ..., "material": {...}, "winner": "A", "B" or null}
    {"event": "new_game", "room": ..., "opponent": ...}  a new game where one saw the last end
    {"event": "left"}
    {"event": "error", "code": ..., "message": ...}        a request refused, or why it is closed

(every "rejected" has "code": "illegal_move"; the codes and every field are protocol.py's,
what each request does conversation.py's, as for the room server)

"squares" lists A1 to C4 as {"square", "state" ("up", "down" or "empty"), "owner", "kind"}:
what str(board) shows, with the owner and kind every player saw at the deal. After "over" the
room is closed and its code free: a join there deals a new game.

Each connection has one outbox, in order, for its own answers and for what the others in its
room do (Client). A seat whose connection is lost, or closed as going away (1001: a reload, a
closed tab; 4001: a page put away in the back-forward cache), is away for --seat-grace seconds,
for its token to take back; a connection the client closes as done (1000, or any other code),
or that the server closes for a limit, leaves its room at once, as op leave does.

The computer's search holds the interpreter lock, so while it runs this process serves nobody
else; choose --max-depth from the play_bot cost table of Strength and cost. --workers N runs
N such processes on one port (serving.py): the kernel spreads the connections among them, and
each room lives in its owner, the worker its code hashes to (routing.py). A worker reads the first
request line of each connection it accepts, without taking it from the connection; one for
/ws?room=CODE of another worker's room is handed, the open connection itself, to that worker,
which serves it as if it had accepted it. A /ws connection gets a code of its own worker's. A
request for another worker's room on a kept-alive connection (whose first request was another)
is answered 421 with Connection: close before the upgrade, and the page connects again. Behind
HAProxy (haproxy/web.cfg) the room parameter picks the server.

Limits, per worker, per source address or per connection, each an option with its default in
--help unless said otherwise:
- HTTP admission is web_admission.py's: --max-connections open HTTP connections per worker
  (fewer if the open-files limit is lower): one more is answered 503 "server full: try again
  later" and closed at once. A connection must send its first request's whole header within
  HEADER_TIMEOUT (10 s) and may idle KEEPALIVE_TIMEOUT (15 s) between requests; every request
  is paced by --rate on its connection and --per-source-rate over its source's (429 and
  closed beyond them).
- Origin: /ws is refused with 403 before the upgrade unless the Origin header is the page's
  own (the Host's host and port), one given with --allowed-origin, or absent (origins.py); so
  is one with two Origin headers. HTTP/1.0 and WebSocket versions but 13 are refused too.
- Shares per source address (an IPv6 /56; behind a proxy named by --trusted-proxy, the client
  that X-Forwarded-For names, proxy.py): --per-source-connections counts a connection from its
  accept (silent and kept-alive ones too); one more is served only to be told, like a full
  server, after the upgrade, with the share's message. Only a room opened holds one of its
  source's rooms, until the room closes or nobody is in it (rooms.py). --per-source-rate
  counts every frame and every request of the source's connections, so reconnecting does not
  refill it: a connection while it is spent is answered 429 at its accept, a frame over it as
  --rate is below.
- --max-depth: a deeper "depth" is refused with an "error" event; the connection stays.
- --max-rooms open rooms per worker: a connection whose code names no room here (so that it
  can only open one) is upgraded, told {"event": "error", "message": "server full: N rooms
  open, try again later"} and closed with code 1013 (try again later) and that text as the
  reason; so is a join that would open a room. A browser's WebSocket cannot read the body of
  a refused upgrade (an HTTP 503 shows to the page only as code 1006), so the refusal comes
  after it. Seats, their tokens and watchers of rooms open here still join.
- --idle-timeout seconds without a message of the player's (a text message; pings and pongs
  do not count) nor an event of its room, for the side to move and a connection in no room
  (never the seat waiting for its opponent's move, nor a watcher): the player is told "no
  message for S s: closing" (code 1000). A message of its outbox unsent for as long (answers
  unread), or more than OUTBOX_LIMIT characters waiting, drops the connection at once.
- --rate frames a second (in bursts of as many), pings and pongs included: one more is
  answered "more than R messages a second: closing" and the connection closed with code 1008
  (policy violation). Pings within it are answered.
- --message-limit bytes: a longer message closes the connection with code 1009 (message too
  big).
- No compression (permessage-deflate is declined: its state costs more than a room). A close
  with a code no one defines (5000 and up) is answered with code 1002 (protocol error). Every
  answer, the 400 to a request aiohttp cannot parse included, has SECURITY_HEADERS and names
  the server "kelmo", without versions.

SIGTERM drains the server: a connection that could only open a new room (and a join that
would) is told {"event": "error", "message": "server draining: no new games here, try again"}
and closed with code 1013, /readyz answers 503, so a load balancer sends new games elsewhere.
The rooms open play on, and their seats, tokens and watchers still join; each connection is
told {"event": "error", "message": "server shutting down"} and closed (code 1001) once it is
in no room: at once for those in none, after its room's game for the others. When the last
room closes, or after --drain-seconds, the server stops: whoever is left is told the same, and
it exits 0. SIGINT, or a second SIGTERM, stops it at once in the same way. With --workers N
every worker does so for its own players.

GET /healthz (200 while it runs) and /readyz (200 while it takes new games, 503 while
draining) are for load balancers; they and /metrics (Prometheus, summed over the workers) are
served on --ops-port for operators (ops.py), /metrics there only; each
connection, game, refusal and protocol error is a log record on stderr (--log-format,
--log-level). A worker that dies otherwise (killed,
crashed) takes only its own rooms: their connections simply end, and every other room plays on.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import secrets
import socket
import sys
from collections import deque
from collections.abc import Awaitable, Callable, Collection
from dataclasses import dataclass
from pathlib import Path

try:
    from aiohttp import WSCloseCode, WSMsgType, web
except ModuleNotFoundError as missing:
    raise SystemExit(
        f"kelmo-web needs aiohttp ({missing}): pip install 'kelmo-server[web]'"
    ) from None

from kelmo_server import (
    admission,
    lobby,
    logs,
    ops,
    records,
    routing,
    serving,
    shares,
    web_admission,
)
from kelmo_server import events as game_events
from kelmo_server import options as cli
from kelmo_server.clocks import DEFAULT_CONTROLS, parse_controls
from kelmo_server.conversation import WEB_DIALECT, Conversation
from kelmo_server.events import Event, error
from kelmo_server.game import GameSession
from kelmo_server.journal import Journal, Keeping
from kelmo_server.limits import SERVER_OPTIONS, Limits
from kelmo_server.lobby import Lobby
from kelmo_server.protocol import (
    DRAINING,
    SHUTTING_DOWN,
    Code,
    Computer,
    Join,
    Leave,
    Move,
    Ping,
    Protocol,
    ProtocolError,
    check_room,
    op,
    shared_ops,
)
from kelmo_server.rooms import Rooms, rooms_full
from kelmo_server.web_admission import HANDLER_ARGS, Gate, add_headers

STATIC = Path(__file__).resolve().parent / "static"
# How long a stopping server waits, in all, for its players to take their last message.
SHUTDOWN_TIMEOUT = 5.0
# What a player may send; a join's fields may each be left out.
OPS = {
    # A page that waits pings, so that a proxy in front does not close its quiet connection.
    "ping": op(Ping),
    "join": op(Join, "depth", "side", "opponent", "token", "clock"),
    "move": op(Move, "move", required=("move",)),
    "computer": op(Computer),
    "leave": op(Leave),
    **shared_ops(),
}
# A client over its rate may go on sending while the server waits for its close, and each frame
# is read before the close is found: it gets this long to answer, then it is cut off.
OVER_RATE_CLOSE_WAIT = 0.5
# The server's own pings, every HEARTBEAT seconds, find a connection that died silently.
HEARTBEAT = 30.0
# Characters a connection may have waiting to be sent: far more than a burst of a game's
# answers (a "joined" with the history of a game at the move limit is some 20 000), so that
# only a client that stopped reading while its room goes on reaches it.
OUTBOX_LIMIT = 256 * 1024
# Close codes from here up are defined by nobody (RFC 6455 7.4.2), but aiohttp's reader refuses
# only the undefined ones below 3000.
CLOSE_CODE_END = 5000
# The close of a page put away in the back-forward cache (static/game.js PUT_AWAY): no page
# may send 1001, and its seat waits for it as for a reload.
PAGE_PUT_AWAY = 4001


# What one worker allows, as both servers keep it.
Options = serving.Limits

log = logs.get("web")
Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


class Client:
    """One WebSocket connection as its room sees it (a rooms.Member): the room code its URL
    names, and one outbox, in order, for its own answers and for what the others in its room
    do. `deliver` never waits; the connection's sender task writes the outbox out, each message
    within the idle time, so a player who reads nothing holds up only its own sender, and one
    whose unsent messages pass OUTBOX_LIMIT characters (a watcher who never reads) is
    dropped."""

    def __init__(
        self,
        ws: web.WebSocketResponse,
        code: str,
        log: logs.Log,
        abort: Callable[[], None],
        idle: float,
        *,
        rate: float = cli.RATE.default,
        renew: Callable[[Client], None] = lambda client: None,
        fresh: bool = False,
    ) -> None:
        self.socket = ws
        self.code = code
        # The server picked the code (the URL named none), and may pick another.
        self.fresh = fresh
        self.log = log
        # Drops the connection at once, unsent answers and all.
        self.abort_transport = abort
        self.idle = idle
        # The connection's hold on its source's shares, and its own rate.
        self.ticket: shares.Ticket | None = None
        self.requests = serving.TokenBucket(rate)
        # Gives a connection whose fresh code someone named meanwhile another.
        self.renew = renew
        # The game of its last join, kept after that game ends until it leaves or joins again.
        self.game: GameSession | None = None
        self.loop = asyncio.get_running_loop()
        # When it last sent a message or was told something: its idle time runs from then.
        self.heard = self.loop.time()
        self.outbox: deque[str] = deque()
        self.unsent = 0
        self.queued = self.sent = 0
        self.wake = asyncio.Event()
        self.progress = asyncio.Event()
        # The refusal the connection ends with once the outbox is out, and by when.
        self.ending: Refusal | None = None
        self.finish_by = 0.0
        # Nothing more is sent.
        self.stopped = False
        # Whether its seat waits for it once it is gone (see welcome), and whether the page
        # said it was going (its opponent may then claim the win sooner).
        self.keeps_seat = True
        self.closed_page = False
        self.sender: asyncio.Task[None] | None = None

    def room_for(self, join: Join) -> str:
        """The room of the URL, or a fresh code's: a connection given one gets a room of its
        own, even when someone named that code meanwhile."""
        if self.fresh and join.token is None:
            self.renew(self)
        return self.code

    def deliver(self, events: list[Event]) -> None:
        if self.ending is not None or self.stopped:
            return
        for event in events:
            text = game_events.text(event)
            self.outbox.append(text)
            self.unsent += len(text)
        self.queued += len(events)
        self.heard = self.loop.time()
        self.wake.set()
        if self.unsent > OUTBOX_LIMIT:
            ops.refused(self.log, ops.IDLE, f"answers unread: over {OUTBOX_LIMIT} characters")
            self.keeps_seat = False
            self.stop()
            self.abort_transport()

    def finish(self, refusal: Refusal, timeout: float) -> None:
        """Sends what is queued, then the refusal's error, and closes with its code and text,
        all within `timeout` seconds; then drops the connection."""
        if self.ending is not None or self.stopped:
            return
        self.ending = refusal
        self.finish_by = self.loop.time() + timeout
        self.wake.set()

    def restart(self, code: Code, message: str) -> None:
        """Its game is kept elsewhere (rooms.Member.restart): closed with 1012 (service
        restart), on which the page reconnects with its seat's token."""
        self.keeps_seat = False
        self.finish(Refusal(code, message, WSCloseCode.SERVICE_RESTART), SHUTDOWN_TIMEOUT)

    def stop(self) -> None:
        """Sends nothing more: the connection is closed or closing."""
        self.stopped = True
        self.outbox.clear()
        self.unsent = 0
        self.wake.set()
        self.progress.set()

    async def caught_up(self) -> None:
        """Returns once all that is queued now has been sent, or the sender has stopped."""
        mark = self.queued
        while self.sent < mark and not self.stopped:
            self.progress.clear()
            await self.progress.wait()

    def time_left(self) -> asyncio.Timeout:
        if self.ending is not None:
            return asyncio.timeout_at(self.finish_by)
        return asyncio.timeout(self.idle)

    async def send_all(self) -> None:
        """The sender: writes the outbox out until the connection closes or finishes."""
        ws = self.socket
        try:
            while not self.stopped:
                while self.outbox and not self.stopped:
                    text = self.outbox.popleft()
                    self.unsent -= len(text)
                    async with self.time_left():
                        await ws.send_str(text)
                    self.sent += 1
                    self.progress.set()
                if self.stopped:
                    break
                if self.ending is not None:
                    ending = self.ending
                    async with self.time_left():
                        await ws.send_str(json.dumps(error(ending.message, ending.error)))
                        await ws.close(code=ending.close, message=ending.message.encode())
                    break
                self.wake.clear()
                await self.wake.wait()
        except TimeoutError:
            if self.ending is None:
                unread = f"answers unread for {self.idle:g} s: closing"
                ops.refused(self.log, ops.IDLE, unread)
                self.keeps_seat = False
            self.abort_transport()
        except ConnectionError:
            # A connection closing on its own (the client's close answered) is not cut off.
            if not self.stopped:
                self.abort_transport()
        except Exception:
            self.log.exception("sending failed")
            self.abort_transport()
        finally:
            self.stop()


@dataclass(frozen=True)
class Refusal:
    """Why a connection is closed by the server: the error's code and text, and the close
    code."""

    error: Code
    message: str
    close: WSCloseCode


OPTIONS = web.AppKey("options", Options)
PROTOCOL = web.AppKey("protocol", Protocol)
TABLES = web.AppKey("tables", Rooms)
CONVERSATION = web.AppKey("conversation", Conversation)
# Every connection being served (not those refused before their first message).
CLIENTS = web.AppKey("clients", set[Client])
# The codes the server picked for connections that named none, while they last.
FRESH = web.AppKey("fresh", set[str])
CAPACITY = web.AppKey("capacity", serving.Capacity)
DRAIN = web.AppKey("drain", serving.Drain)
# Who may connect and how often (web_admission.py).
GATE = web.AppKey("gate", Gate)


def create_app(
    options: Options,
    drain: serving.Drain | None = None,
    allowed_origins: Collection[str] = (),
    journal: Journal | None = None,
    time_controls: str = DEFAULT_CONTROLS,
) -> web.Application:
    """The whole web game; the caller serves it (see serve). Pages of `allowed_origins` (normal
    origins, see origins.py) may open games besides the game's own page. With a `journal`,
    games are kept in its store (rooms.py) and their records served (records.py)."""
    gate = Gate(options, frozenset(allowed_origins))
    app = web.Application(middlewares=[gate.pace])
    app[OPTIONS] = options
    app[GATE] = gate
    drain = app[DRAIN] = drain or serving.Drain()
    app[PROTOCOL] = Protocol(
        OPS, not_json="a message is one JSON object", max_depth=options.max_depth
    )
    app[CAPACITY] = serving.Capacity(options.max_rooms)
    app[TABLES] = Rooms(
        options,
        position,
        capacity=app[CAPACITY],
        draining=lambda: drain.draining,
        extra={"max_depth": options.max_depth},
        gloss=True,
        journal=journal,
    )
    app[TABLES].closed = lambda: room_closed(app)
    controls = parse_controls(time_controls)
    queue = None
    if journal is not None:
        queue = Lobby(journal.store, controls, max_plies=options.max_plies)
        lobby.add_routes(app, queue)
        app.on_cleanup.append(lambda _: queue.close())
    app[CONVERSATION] = Conversation(
        app[TABLES],
        app[PROTOCOL],
        WEB_DIALECT,
        rate=options.rate,
        draining=lambda: drain.draining,
        lobby=queue,
        controls=[control.text for control in controls],
    )
    app[CLIENTS] = set()
    app[FRESH] = set()
    app.add_routes(
        [
            web.get("/", index),
            web.get("/ws", websocket),
            web.get("/healthz", operations),
            web.get("/readyz", operations),
            web.static("/static", STATIC),
        ]
    )
    if journal is not None:
        records.add_routes(app, journal.store)
    app.on_response_prepare.append(add_security_headers)
    app.on_shutdown.append(close_sockets)
    return app


async def index(request: web.Request) -> web.FileResponse:
    return web.FileResponse(STATIC / "index.html")


async def operations(request: web.Request) -> web.Response:
    journal = request.app[TABLES].journal
    ready = lambda: not request.app[DRAIN].draining and not (journal and journal.failing)  # noqa: E731
    status, body, content_type = ops.answer(request.path, ready)
    response = web.Response(status=status, body=body)
    response.headers["Content-Type"] = content_type
    return response


async def add_security_headers(request: web.Request, response: web.StreamResponse) -> None:
    add_headers(response.headers)


def room_named(request: web.Request) -> str | None:
    """The room code of /ws?room=CODE, checked as the room server checks its "room" field;
    None for /ws. A bad code is answered 400 before the upgrade."""
    codes = request.query.getall("room", [])
    if not codes:
        return None
    try:
        if len(codes) > 1:
            raise ProtocolError("one room at a time: /ws?room=CODE")
        return check_room(codes[0])
    except ProtocolError as problem:
        raise web.HTTPBadRequest(text=f"{problem}\n") from None


def fresh_code(app: web.Application) -> str:
    """A code for a connection that named none: one of this worker's, so that its room can be
    shared, and no room's, nor another such connection's."""
    tables, fresh, router = app[TABLES], app[FRESH], routing.current()
    while (code := secrets.token_hex(4)) in tables.rooms or code in fresh or not router.mine(code):
        pass
    fresh.add(code)
    return code


async def websocket(request: web.Request) -> web.WebSocketResponse:
    app = request.app
    options, gate = app[OPTIONS], app[GATE]
    _, client_address, connection_log = gate.client_of(request)
    if (refused := gate.upgrade_refusal(request)) is not None:
        raise refused
    named = room_named(request)
    router = routing.current()
    # A room whose owner has stopped (a drain) is gone: a join here is told so.
    if named is not None and not router.mine(named) and not router.stopped(router.owner(named)):
        # A request of a kept-alive connection, which went to whichever worker had it: the
        # room's worker takes a new connection (see Acceptor.route).
        misdirected = web.HTTPMisdirectedRequest(
            text=f"room {named!r} is served on another connection: connect again\n"
        )
        misdirected.force_close()
        connection_log.debug("misdirected", room=named, to_worker=routing.current().owner(named))
        raise misdirected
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
    # The handshake was paced as a request (Gate.pace), before the upgrade, where a refusal
    # costs least: one reconnecting in a loop gets no WebSocket (and no heartbeat timer, which
    # aiohttp keeps for 30 s after the close) for each attempt.
    ticket = gate.ticket(request, client_address)
    try:
        await ws.prepare(request)
        if isinstance(request.protocol, web_admission.Connection):
            request.protocol.upgraded()
    except BaseException as problem:
        if isinstance(ticket, shares.Ticket):
            ticket.close()
        if isinstance(problem, ConnectionError):
            # Gone before its upgrade was sent: aiohttp drops an answer to nobody silently.
            raise web.HTTPServiceUnavailable() from None
        raise
    code = named if named is not None else fresh_code(app)
    client = Client(
        ws,
        code,
        connection_log.bind(room=code),
        abort_of(request),
        options.idle_timeout,
        rate=options.rate,
        renew=lambda client: renew_code(app, client),
        fresh=named is None,
    )
    ops.connection(client.log, opened=True)
    sender = client.sender = asyncio.ensure_future(client.send_all())
    try:
        if app[DRAIN].stopped.is_set():
            # Upgraded as the server stops, after every player was told.
            stopping = Refusal(Code.SHUTTING_DOWN, SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
            client.finish(stopping, SHUTDOWN_TIMEOUT)
        elif isinstance(ticket, shares.Refusal):
            gate.refused(client.log, ticket.limit, ticket.message, client_address)
            refusal = Refusal(Code(ticket.code), ticket.message, WSCloseCode.TRY_AGAIN_LATER)
            client.finish(refusal, min(options.idle_timeout, admission.LINGER))
        else:
            client.ticket = ticket
            await welcome(app, client)
        # The connection's last words, bounded by the refusal's time.
        await sender
    finally:
        if not sender.done():
            client.stop()
            sender.cancel()
        if client.fresh:
            app[FRESH].discard(client.code)
        if client.ticket is not None:
            client.ticket.close()
        ops.connection(client.log, opened=False)
    return ws


def new_room_refusal(app: web.Application, client: Client) -> Refusal | None:
    """Why a connection whose code names no room here, so that its join can only open one, is
    refused before it sends anything: the page learns at once (and tries again later)."""
    ticket = client.ticket
    assert ticket is not None
    later = WSCloseCode.TRY_AGAIN_LATER
    if app[DRAIN].draining:
        return Refusal(ops.DRAINING, DRAINING, later)
    if (source_full := ticket.take_room()) is not None:
        return Refusal(ops.SOURCE_ROOMS, source_full.message, later)
    ticket.give_back_room()
    capacity = app[CAPACITY]
    if capacity.held >= capacity.limit:
        return Refusal(ops.ROOMS, rooms_full(capacity), later)
    return None


async def welcome(app: web.Application, client: Client) -> None:
    """Plays the connection's messages, or tells it why not. When it ends, a seat it holds
    waits for its player (rooms.Rooms.gone) only if the connection was lost, or closed by
    the client as going away (1001: a reload, a closed tab; 4001: a page put away in the
    back-forward cache); a client that closes it as done
    (1000, or any other code) or that the server closes for a limit leaves its room, as op
    leave does."""
    options, tables = app[OPTIONS], app[TABLES]
    if client.code not in tables.rooms and (refusal := new_room_refusal(app, client)):
        ops.refused(client.log, refusal.error, refusal.message)
        client.finish(refusal, options.idle_timeout)
        return
    app[CLIENTS].add(client)
    try:
        ending = await play(client, app)
        if ending is not None:
            client.keeps_seat = False
            wait = options.idle_timeout
            if ending.close == WSCloseCode.POLICY_VIOLATION:
                wait = min(wait, OVER_RATE_CLOSE_WAIT)
            client.finish(ending, wait)
    except Exception:
        client.log.exception("connection failed")
        client.keeps_seat = False
        client.stop()
        client.abort_transport()
    finally:
        app[CLIENTS].discard(client)
        if client.ending is None:
            client.stop()
        app[CONVERSATION].gone(client)
        if tables.playing(client) and not client.keeps_seat:
            tables.leave(client)
        else:
            tables.gone(client, closed_page=client.closed_page)


def abort_of(request: web.Request) -> Callable[[], None]:
    transport = request.transport
    return transport.abort if transport is not None else lambda: None


async def play(client: Client, app: web.Application) -> Refusal | None:
    """Answers the connection's messages until the client closes it (None), it is lost
    (None), or a limit closes it (the refusal to send)."""
    options, conversation = app[OPTIONS], app[CONVERSATION]
    ws = client.socket
    idle = options.idle_timeout
    loop = asyncio.get_running_loop()
    quiet = f"no message for {idle:g} s: closing"
    while True:
        # Only the client's own messages and what its room tells it keep the connection:
        # pings and pongs (the browser answers the heartbeat's) do not.
        left = conversation.idle_left(client, loop.time(), idle)
        if left is not None and left <= 0:
            ops.refused(client.log, ops.IDLE, quiet)
            return Refusal(ops.IDLE, quiet, WSCloseCode.OK)
        try:
            # One waiting on others is looked at again once per idle time.
            message = await ws.receive(timeout=idle if left is None else left)
        except TimeoutError:
            continue
        if message.type is WSMsgType.CLOSE:
            client.keeps_seat = message.data in (WSCloseCode.GOING_AWAY, PAGE_PUT_AWAY)
            client.closed_page = client.keeps_seat
            client.stop()
            await close_as_asked(client, message.data)
            return None
        if message.type in (WSMsgType.CLOSING, WSMsgType.CLOSED):
            return None
        if message.type is WSMsgType.ERROR:
            # aiohttp has closed it with the code that says why (1009: too big).
            if getattr(message.data, "code", None) == WSCloseCode.MESSAGE_TOO_BIG:
                too_big = f"message over {options.message_limit} bytes"
                ops.refused(client.log, ops.MESSAGE_SIZE, too_big)
                client.keeps_seat = False
            return None
        # Every frame the client sends costs the server: a ping counts as a message does.
        if (over := conversation.admit(client)) is not None:
            ops.refused(client.log, over.code, str(over))
            return Refusal(over.code, str(over), WSCloseCode.POLICY_VIOLATION)
        if message.type is WSMsgType.PING:
            async with asyncio.timeout(idle):
                await ws.pong(message.data)
            continue
        if message.type is WSMsgType.PONG:
            continue
        if message.type is WSMsgType.TEXT:
            client.heard = loop.time()
        if message.type is not WSMsgType.TEXT:
            conversation.refuse(client, ProtocolError("messages are JSON text"))
        elif (ending := await conversation.take(client, message.data)) is not None:
            assert isinstance(ending, ProtocolError)  # the web hands no join on
            return Refusal(ending.code, str(ending), WSCloseCode.TRY_AGAIN_LATER)
        # Its answers are out before its next message is read, so that one who sends without
        # reading is held to the idle time rather than buffered without end.
        await client.caught_up()
        # Neither a queued message nor a send into a free buffer gives the loop back, so a
        # player with many messages queued would keep it from every other room and a stop.
        await asyncio.sleep(0)


async def close_as_asked(client: Client, code: int) -> None:
    """Answers the client's close: with 1000 (normal), or 1002 (protocol error) for a code
    nobody defines."""
    ws = client.socket
    if code >= CLOSE_CODE_END:
        ops.problem(client.log, ProtocolError(f"close code {code} is not a WebSocket close code"))
        await ws.close(code=WSCloseCode.PROTOCOL_ERROR, drain=False)
    else:
        await ws.close(drain=False)


def renew_code(app: web.Application, client: Client) -> None:
    """A connection the server gave a code whose room someone opened meanwhile gets another."""
    if client.code in app[TABLES].rooms:
        app[FRESH].discard(client.code)
        client.code = fresh_code(app)
        client.log = client.log.bind(room=client.code)


def room_closed(app: web.Application) -> None:
    """A room has closed. A draining server lets go of everyone whose room is gone, once told
    how it ended, and stops when no room is left."""
    drain, tables = app[DRAIN], app[TABLES]
    if drain.draining:
        stopping = Refusal(Code.SHUTTING_DOWN, SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
        for client in app[CLIENTS]:
            if (
                not tables.playing(client)
                and tables.told_all(client)
                and client.code not in tables.rooms
            ):
                client.finish(stopping, SHUTDOWN_TIMEOUT)
    drain.settled()


def begin_drain(app: web.Application) -> None:
    """Lets go of every connection not in a room, and of the games nobody plays."""
    app[TABLES].drain()
    stopping = Refusal(Code.SHUTTING_DOWN, SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
    tables = app[TABLES]
    for client in app[CLIENTS]:
        if not tables.playing(client) and tables.told_all(client):
            client.finish(stopping, SHUTDOWN_TIMEOUT)


def games_in_progress(app: web.Application) -> int:
    return app[TABLES].in_progress()


async def close_sockets(app: web.Application) -> None:
    """Tells every connection that the server stops and closes it, giving them all
    SHUTDOWN_TIMEOUT seconds together; a client who reads nothing cannot hold up the stop."""
    tables = app[TABLES]
    tables.close_all(SHUTTING_DOWN)
    if tables.journal is not None:
        # The games kept are given up once stored so; their players are told to reconnect.
        await tables.journal.settled()
    stopping = Refusal(Code.SHUTTING_DOWN, SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
    clients: list[Client] = [*app[CLIENTS]]
    for client in clients:
        client.finish(stopping, SHUTDOWN_TIMEOUT)
    senders = [c.sender for c in clients if c.sender is not None and not c.sender.done()]
    if senders:
        await asyncio.wait(senders)


def position(game: GameSession) -> Event:
    """The position as the page draws it: str(board), each square, the material."""
    return game_events.drawn(game.picture(), game.squares(), game.material())


async def serve(app: web.Application, sock: socket.socket, stop: asyncio.Event) -> None:
    """Serves `app` on `sock`, at most its --max-connections at a time, until `stop` is set,
    then shuts down: players are told and their connections closed."""
    # Requests are not news (a health check comes every second): no access log. A stop waits
    # for no request: every player is told and closed within SHUTDOWN_TIMEOUT (close_sockets).
    runner = web.AppRunner(
        app, handle_signals=False, shutdown_timeout=SHUTDOWN_TIMEOUT, **HANDLER_ARGS
    )
    await runner.setup()
    acceptor = None
    router = routing.current()
    try:
        assert runner.server is not None
        cap = admission.connection_cap(app[OPTIONS].max_connections)
        if cap < app[OPTIONS].max_connections:
            log.warning("connection cap lowered to fit the open-files limit", max_connections=cap)
        connections = web_admission.Connections(runner.server, cap, app[GATE])
        acceptor = web_admission.Acceptor(connections, sock, stop.is_set)
        acceptor.start()
        router.listen(acceptor.take_handed)
        await stop.wait()
    finally:
        # No worker hands this one a connection from now on; those handed already are told.
        router.mark_stopped()
        if acceptor is not None:
            acceptor.stop()
        await runner.cleanup()
        router.stop()
        app[GATE].turnaway.close_all()


def serve_worker(
    options: Options,
    drain_seconds: float = serving.DEFAULT_DRAIN_SECONDS,
    allowed_origins: Collection[str] = (),
    keeping: Keeping | None = None,
    time_controls: str = DEFAULT_CONTROLS,
) -> serving.Worker:
    def worker(sock: socket.socket, ready: Callable[[], None]) -> None:
        async def run() -> None:
            drain = serving.Drain(drain_seconds)
            async with serving.kept_games(keeping) as journal:
                app = create_app(options, drain, allowed_origins, journal, time_controls)
                drain.install(lambda: begin_drain(app), lambda: games_in_progress(app))
                ready()
                log.info("serving", address=serving.address(sock))
                try:
                    await serve(app, sock, drain.stopped)
                finally:
                    drain.uninstall()

        asyncio.run(run())

    return worker


def parser() -> argparse.ArgumentParser:
    return cli.parser("kelmo web game (aiohttp)", cli.WEB_PORT, *SERVER_OPTIONS, cli.ALLOWED_ORIGIN)


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    logs.setup(args.log_format, args.log_level)
    options = Limits.from_args(args)
    keeping = Keeping.from_args(args)
    if (unusable := keeping.check()) is not None:
        print(f"{parser().prog}: {unusable}", file=sys.stderr)
        return 1
    return serving.serve(
        serve_worker(options, args.drain_seconds, args.allowed_origin, keeping, args.time_controls),
        args.host,
        args.port,
        args.workers,
        drain_seconds=args.drain_seconds,
        ops_port=args.ops_port,
    )


if __name__ == "__main__":
    sys.exit(main())
