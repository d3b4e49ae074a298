#!/usr/bin/env python3
"""The kelmo web game: play the computer in the browser. One aiohttp process serves the page,
its static files and a WebSocket endpoint.

    pip install 'kelmo[web]'                       (aiohttp)
    python examples/web/server.py                  then open http://127.0.0.1:8080/
    python examples/web/server.py --port 0         any free port
    python examples/web/server.py --max-depth 8    let players pick deeper searches

The first line the server prints is "listening on HOST:PORT". The page needs nothing from
outside the server, so the game also runs offline; it shows each computer move for 700 ms
before the board changes (/?pace=MS sets another pause, /?pace=0 none).

A WebSocket connection at /ws is one room: one game at a time against the computer, with the
side and depth the player picks. Messages are JSON text, in the vocabulary of the room server
(examples/room_server.py). The browser sends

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
what str(board) shows, with the owner and kind every player saw at the deal. A message longer
than --message-limit bytes closes the connection with WebSocket code 1009 (message too big).

The computer's search holds the interpreter lock, so while it runs this process serves nobody
else; choose --max-depth from the play_bot cost table in the README.

SIGINT or SIGTERM stops the server: it stops listening, tells every player {"event": "error",
"message": "server shutting down"}, closes the connections (code 1001) and exits 0.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import secrets
import signal
import socket
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from aiohttp import WSCloseCode, WSMsgType, web

# The shared game session lives one directory up.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from kelmo_game import (
    DEFAULT_DEPTH,
    DEFAULT_MAX_PLIES,
    MAX_DEPTH,
    GameSession,
    Ply,
    name,
    player_named,
)

STATIC = Path(__file__).resolve().parent / "static"
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8080
DEFAULT_MAX_DEPTH = 6
DEFAULT_MESSAGE_LIMIT = 4096
SHUTTING_DOWN = "server shutting down"
# Fields each op may carry besides "op".
FIELDS = {"join": {"depth", "side"}, "move": {"move"}, "leave": set()}
# The page fetches nothing from anywhere but this server.
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; object-src 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}

Event = dict[str, Any]


@dataclass(frozen=True)
class Options:
    max_depth: int = DEFAULT_MAX_DEPTH
    max_plies: int = DEFAULT_MAX_PLIES
    message_limit: int = DEFAULT_MESSAGE_LIMIT


@dataclass
class Room:
    """One connection's room: its current game, if any."""

    name: str
    game: GameSession | None = None
    socket: web.WebSocketResponse | None = field(default=None, repr=False)


class ProtocolError(Exception):
    """A message the protocol does not allow; its text goes back to the player."""


OPTIONS = web.AppKey("options", Options)
ROOMS = web.AppKey("rooms", dict[str, Room])


def create_app(options: Options) -> web.Application:
    """The whole web game; the caller serves it (see serve)."""
    app = web.Application()
    app[OPTIONS] = options
    app[ROOMS] = {}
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
    options = app[OPTIONS]
    # aiohttp refuses a message of max_msg_size bytes itself; the limit is the largest allowed.
    ws = web.WebSocketResponse(max_msg_size=options.message_limit + 1, heartbeat=30)
    await ws.prepare(request)
    room = Room(secrets.token_hex(4), socket=ws)
    while room.name in app[ROOMS]:
        room.name = secrets.token_hex(4)
    app[ROOMS][room.name] = room
    try:
        async for message in ws:
            if message.type is not WSMsgType.TEXT:
                events = [error("messages are JSON text")]
            else:
                try:
                    events = handle(room, options, parse(message.data))
                except ProtocolError as problem:
                    events = [error(str(problem))]
            for event in events:
                await ws.send_str(json.dumps(event, ensure_ascii=False))
    except ConnectionError:
        pass  # the player went away while the answer was being sent
    finally:
        app[ROOMS].pop(room.name, None)
    return ws


async def close_sockets(app: web.Application) -> None:
    for room in list(app[ROOMS].values()):
        ws = room.socket
        if ws is not None and not ws.closed:
            try:
                await ws.send_str(json.dumps(error(SHUTTING_DOWN)))
            except ConnectionError:
                pass
            await ws.close(code=WSCloseCode.GOING_AWAY, message=SHUTTING_DOWN.encode())


def parse(text: str) -> dict[str, Any]:
    try:
        message = json.loads(text)
    # Deeply nested arrays exhaust the decoder's recursion before they reach the size limit.
    except (ValueError, RecursionError):
        raise ProtocolError("a message is one JSON object") from None
    if not isinstance(message, dict):
        raise ProtocolError("a message is one JSON object")
    op = message.get("op")
    if not isinstance(op, str) or op not in FIELDS:
        raise ProtocolError(f"unknown op {op!r}")
    unknown = sorted(set(message) - FIELDS[op] - {"op"})
    if unknown:
        raise ProtocolError(f"unknown field {unknown[0]!r} for op {op!r}")
    return message


def handle(room: Room, options: Options, message: dict[str, Any]) -> list[Event]:
    """Carries out one valid-looking message; the events to send back."""
    op, game = message["op"], room.game
    if op == "join":
        if game is not None and not game.over:
            raise ProtocolError("a game is in progress: leave it first")
        room.game = game = new_game(room, options, message)
        joined: Event = {"event": "joined", "room": room.name, "depth": game.depth}
        assert game.human is not None
        joined.update(side=name(game.human))
        joined.update(max_depth=options.max_depth, **position(game))
        return [joined, *replies(game)]
    if game is None:
        raise ProtocolError("join a game first")
    if op == "leave":
        room.game = None
        return [{"event": "left"}]
    move = message.get("move")
    if not isinstance(move, str):
        raise ProtocolError('"move" must be a string')
    if not move.isascii() and not has_utf8_form(move):
        raise ProtocolError('"move" must be Unicode text (it holds a lone surrogate)')
    if game.over:
        raise ProtocolError("the game is over: join a new one")
    rejection = game.play(move)
    if rejection is not None:
        rejected = {"event": "rejected", "move": move, "message": rejection.message}
        return [{**rejected, "gloss": rejection.gloss}]
    return [moved(game, game.history[-1]), *replies(game)]


def has_utf8_form(text: str) -> bool:
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def new_game(room: Room, options: Options, message: dict[str, Any]) -> GameSession:
    depth = message.get("depth", min(DEFAULT_DEPTH, options.max_depth))
    # bool is an int to Python but not a depth to a player.
    if type(depth) is not int or not 1 <= depth <= options.max_depth:
        raise ProtocolError(f'"depth" must be an integer from 1 to {options.max_depth}')
    side = message.get("side", "A")
    if side not in ("A", "B"):
        raise ProtocolError('"side" must be "A" or "B"')
    return GameSession(depth, options.max_plies, player_named(side), room.name)


def position(game: GameSession) -> Event:
    squares = [
        {"square": s.name, "state": s.state, "owner": s.owner, "kind": s.kind}
        for s in game.squares()
    ]
    return {"board": game.picture(), "squares": squares, "material": game.material()}


def moved(game: GameSession, ply: Ply) -> Event:
    return {"event": "moved", "by": ply.by, "move": ply.move, **position(game)}


def replies(game: GameSession) -> list[Event]:
    """The computer's moves, then the event that says who is to move or how the game ended."""
    events: list[Event] = []
    while not game.over and not game.human_to_move:
        # Holds the interpreter lock: the whole server waits here (see the module doc).
        events.append(moved(game, game.computer_move()))
    outcome = game.outcome()
    if outcome is None:
        events.append({"event": "turn", "legal": game.legal_moves()})
    else:
        events.append(
            {
                "event": "over",
                "reason": outcome.reason,
                "material": outcome.material,
                "winner": outcome.winner_name,
            }
        )
    return events


def error(message: str) -> Event:
    return {"event": "error", "message": message}


def listening_socket(host: str, port: int) -> socket.socket:
    """A bound, listening TCP socket; port 0 picks a free one."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def serve(app: web.Application, sock: socket.socket, stop: asyncio.Event) -> None:
    """Serves `app` on `sock` until `stop` is set, then shuts down: players are told and
    their connections closed."""
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    try:
        await web.SockSite(runner, sock).start()
        await stop.wait()
    finally:
        await runner.cleanup()


async def run(options: Options, sock: socket.socket) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    host, port = sock.getsockname()[:2]
    print(f"listening on {host}:{port}", flush=True)
    await serve(create_app(options), sock, stop)
    print("server stopped", flush=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="kelmo web game (aiohttp)",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port (0: any free port)")
    parser.add_argument(
        "--max-depth",
        type=int,
        default=DEFAULT_MAX_DEPTH,
        help="deepest search a player may pick (see the module doc)",
    )
    parser.add_argument(
        "--max-plies", type=int, default=DEFAULT_MAX_PLIES, help="end a game after this many moves"
    )
    parser.add_argument(
        "--message-limit",
        type=int,
        default=DEFAULT_MESSAGE_LIMIT,
        help="longest message a player may send, in bytes",
    )
    args = parser.parse_args(argv)
    if not 1 <= args.max_depth <= MAX_DEPTH:
        parser.error(f"--max-depth must be between 1 and {MAX_DEPTH}")
    if args.max_plies < 1:
        parser.error("--max-plies must be 1 or more")
    if args.message_limit < 256:
        parser.error("--message-limit must be 256 or more")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    try:
        sock = listening_socket(args.host, args.port)
    except OSError as problem:
        parser.exit(1, f"cannot listen on {args.host}:{args.port}: {problem.strerror}\n")
    options = Options(args.max_depth, args.max_plies, args.message_limit)
    asyncio.run(run(options, sock))
    return 0


if __name__ == "__main__":
    sys.exit(main())
