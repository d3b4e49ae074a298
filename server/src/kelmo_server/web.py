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

Limits, per worker or per connection, each an option with its default in --help:
- --max-depth: a deeper "depth" is refused with an "error" event; the connection stays.
- --max-rooms open rooms per worker: one more connection is upgraded, told {"event": "error",
  "message": "server full: N rooms open, try again later"} and closed with code 1013 (try again
  later) and that text as the reason. A browser's WebSocket cannot read the body of a refused
  upgrade (an HTTP 503 shows to the page only as code 1006), so the refusal comes after it.
- --idle-timeout seconds without a message, or with answers left unread: the player is told
  "no message for S s: closing" (code 1000) where the connection still takes it.
- --rate messages a second (in bursts of as many): one more is answered "more than R messages
  a second: closing" and the connection closed with code 1008 (policy violation).
- --message-limit bytes: a longer message closes the connection with code 1009 (message too
  big).

SIGINT or SIGTERM stops the server: it stops listening, tells every player {"event": "error",
"message": "server shutting down"}, closes the connections (code 1001) and exits 0. With
--workers N every worker does so for its own players. A worker that dies otherwise (killed,
crashed) takes only its own rooms: their connections simply end, and every other room plays on.
"""

from __future__ import annotations

import asyncio
import json
import secrets
import signal
import socket
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

try:
    from aiohttp import WSCloseCode, WSMsgType, web
except ModuleNotFoundError as missing:
    raise SystemExit(
        f"kelmo-web needs aiohttp ({missing}): pip install 'kelmo-server[web]'"
    ) from None

from kelmo_server import events as game_events
from kelmo_server import options as cli
from kelmo_server import serving
from kelmo_server.events import Event, error
from kelmo_server.game import GameSession, player_named
from kelmo_server.protocol import Protocol, ProtocolError, Request, op

STATIC = Path(__file__).resolve().parent / "static"
# How long a stopping server waits, in all, for its players to take their last message.
SHUTDOWN_TIMEOUT = 5.0
SHUTTING_DOWN = "server shutting down"
# What a player may send; a join's "depth" and "side" may be left out.
OPS = {"join": op("depth", "side"), "move": op("move", required=("move",)), "leave": op()}
# The page fetches nothing from anywhere but this server.
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; object-src 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


# What one worker allows, as both servers keep it.
Options = serving.Limits


@dataclass
class Room:
    """One connection's room: its current game, if any."""

    name: str
    game: GameSession | None = None
    socket: web.WebSocketResponse | None = field(default=None, repr=False)
    # Drops the connection at once, unsent answers and all.
    abort: Callable[[], None] = field(default=lambda: None, repr=False)


@dataclass(frozen=True)
class Refusal:
    """Why a connection is closed by the server: the error's text and the close code."""

    message: str
    code: WSCloseCode


OPTIONS = web.AppKey("options", Options)
PROTOCOL = web.AppKey("protocol", Protocol)
ROOMS = web.AppKey("rooms", dict[str, Room])
CAPACITY = web.AppKey("capacity", serving.Capacity)


def create_app(options: Options) -> web.Application:
    """The whole web game; the caller serves it (see serve)."""
    app = web.Application()
    app[OPTIONS] = options
    app[PROTOCOL] = Protocol(
        OPS, not_json="a message is one JSON object", max_depth=options.max_depth
    )
    app[ROOMS] = {}
    app[CAPACITY] = serving.Capacity(options.max_rooms)
    app.add_routes(
        [
            web.get("/", index),
            web.get("/ws", websocket),
            web.static("/static", STATIC),
        ]
    )
    app.on_response_prepare.append(add_security_headers)
    app.on_shutdown.append(close_sockets)
    return app


async def index(request: web.Request) -> web.FileResponse:
    return web.FileResponse(STATIC / "index.html")


async def add_security_headers(request: web.Request, response: web.StreamResponse) -> None:
    response.headers.update(SECURITY_HEADERS)


async def websocket(request: web.Request) -> web.WebSocketResponse:
    app = request.app
    options, capacity = app[OPTIONS], app[CAPACITY]
    # aiohttp refuses a message of max_msg_size bytes itself; the limit is the largest allowed.
    ws = web.WebSocketResponse(max_msg_size=options.message_limit + 1, heartbeat=30)
    await ws.prepare(request)
    room = Room(secrets.token_hex(4), socket=ws, abort=abort_of(request))
    if not capacity.take():
        limit = capacity.limit
        full = f"server full: {limit} rooms open, try again later"
        await refuse(room, Refusal(full, WSCloseCode.TRY_AGAIN_LATER), options.idle_timeout)
        return ws
    while room.name in app[ROOMS]:
        room.name = secrets.token_hex(4)
    app[ROOMS][room.name] = room
    try:
        refusal = await play(room, options, app[PROTOCOL])
        # A shutdown meanwhile has told the player already.
        if refusal is not None and not ws.closed:
            await refuse(room, refusal, options.idle_timeout)
    except (ConnectionError, TimeoutError):
        # Gone while the answer was being sent, or not reading it within the idle time.
        room.abort()
    finally:
        app[ROOMS].pop(room.name, None)
        capacity.give_back()
    return ws


def abort_of(request: web.Request) -> Callable[[], None]:
    transport = request.transport
    return transport.abort if transport is not None else lambda: None


async def play(room: Room, options: Options, protocol: Protocol) -> Refusal | None:
    """Answers the room's messages until the player closes the connection (None) or a limit
    closes it (the refusal to send)."""
    ws = room.socket
    assert ws is not None
    requests = serving.TokenBucket(options.rate)
    idle = options.idle_timeout
    while True:
        try:
            message = await ws.receive(timeout=idle)
        except TimeoutError:
            return Refusal(f"no message for {idle:g} s: closing", WSCloseCode.OK)
        if message.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED):
            return None
        if message.type is WSMsgType.ERROR:
            return None  # aiohttp has closed it with the code that says why (1009: too big)
        if not requests.take():
            rate = f"more than {options.rate:g} messages a second: closing"
            return Refusal(rate, WSCloseCode.POLICY_VIOLATION)
        if message.type is not WSMsgType.TEXT:
            events = [error("messages are JSON text")]
        else:
            try:
                events = handle(room, options, protocol.parse(message.data))
            except ProtocolError as problem:
                events = [error(str(problem))]
        async with asyncio.timeout(idle):
            for event in events:
                await ws.send_str(json.dumps(event, ensure_ascii=False))
        # Neither a queued message nor a send into a free buffer gives the loop back, so a
        # player with many messages queued would keep it from every other room and a stop.
        await asyncio.sleep(0)


async def refuse(room: Room, refusal: Refusal, timeout: float) -> None:
    """Tells the player why, then closes with the refusal's code and text."""
    ws = room.socket
    assert ws is not None
    try:
        async with asyncio.timeout(timeout):
            await ws.send_str(json.dumps(error(refusal.message)))
            await ws.close(code=refusal.code, message=refusal.message.encode())
    except (ConnectionError, TimeoutError):
        room.abort()


async def close_sockets(app: web.Application) -> None:
    """Tells every player that the server stops and closes the connections, giving them all
    SHUTDOWN_TIMEOUT seconds together; a player who reads nothing cannot hold up the stop."""
    rooms = [room for room in app[ROOMS].values() if room.socket and not room.socket.closed]
    stopping = Refusal(SHUTTING_DOWN, WSCloseCode.GOING_AWAY)
    await asyncio.gather(*(refuse(room, stopping, SHUTDOWN_TIMEOUT) for room in rooms))


def handle(room: Room, options: Options, request: Request) -> list[Event]:
    """Carries out one valid request; the events to send back."""
    game = room.game
    if request.op == "join":
        if game is not None and not game.over:
            raise ProtocolError("a game is in progress: leave it first")
        assert request.depth is not None and request.side is not None
        human = player_named(request.side)
        room.game = game = GameSession(request.depth, options.max_plies, human, room.name)
        joined = game_events.joined(room.name, game, position, max_depth=options.max_depth)
        return [joined, *game_events.replies(game, position)]
    if game is None:
        raise ProtocolError("join a game first")
    if request.op == "leave":
        room.game = None
        return [game_events.left()]
    assert request.move is not None
    if game.over:
        raise ProtocolError("the game is over: join a new one")
    return game_events.after_move(game, request.move, position, gloss=True)


def position(game: GameSession) -> Event:
    """The position as the page draws it: str(board), each square, the material."""
    squares = [
        {"square": s.name, "state": s.state, "owner": s.owner, "kind": s.kind}
        for s in game.squares()
    ]
    return {"board": game.picture(), "squares": squares, "material": game.material()}


async def serve(app: web.Application, sock: socket.socket, stop: asyncio.Event) -> None:
    """Serves `app` on `sock` until `stop` is set, then shuts down: players are told and
    their connections closed."""
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    try:
        await web.SockSite(runner, sock, backlog=serving.BACKLOG).start()
        await stop.wait()
    finally:
        await runner.cleanup()


def serve_worker(options: Options) -> serving.Worker:
    def worker(sock: socket.socket, ready: Callable[[], None]) -> None:
        async def run() -> None:
            stop = asyncio.Event()
            loop = asyncio.get_running_loop()
            for signum in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(signum, stop.set)
            ready()
            await serve(create_app(options), sock, stop)

        asyncio.run(run())

    return worker


def main(argv: list[str] | None = None) -> int:
    parser = cli.parser("kelmo web game (aiohttp)", cli.WEB_PORT, *cli.SERVER_OPTIONS)
    args = parser.parse_args(argv)
    options = serving.Limits.from_args(args)
    return serving.serve(serve_worker(options), args.host, args.port, args.workers)


if __name__ == "__main__":
    sys.exit(main())
