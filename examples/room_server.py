#!/usr/bin/env python3
"""A small kelmo game server: clients on TCP play the computer, each in a room of its own.

    python examples/room_server.py                       listen on 127.0.0.1:7531
    python examples/room_server.py --port 0              any free port (printed on start)
    python examples/room_server.py --max-depth 8

Only the standard library is used (asyncio). The protocol is one JSON object per line, UTF-8,
in both directions. A client sends

    {"op": "join", "room": "sala-1", "depth": 4, "side": "A"}   open a room ("side" optional)
    {"op": "move", "move": "B3"}                                play a move in its room
    {"op": "leave"}                                             close its room

and the server answers with events:

    {"event": "joined", "room": ..., "depth": ..., "side": "A", "board": "<str(board)>"}
    {"event": "moved", "by": "A" or "B", "move": "B3", "board": ...}   after every move
    {"event": "turn", "legal": ["A1", "A2A1", ...]}                    the client is to move
    {"event": "rejected", "move": "B9", "message": "Coordenada inválida."}
    {"event": "over", "reason": ..., "material": {"A": 40, "B": 25}, "winner": "A" or null}
    {"event": "left"}
    {"event": "error", "message": ...}                       a request the protocol does not allow

A move is checked by Board.play itself: a rejection sends its Portuguese message back to the
client unchanged and the room waits for another move. After each accepted move the computer
answers with Board.play_bot at the room's depth. A room ends like the terminal game: when one
side has no card left, when the side to move has no legal move, or after --max-plies moves.

The computer's search holds the interpreter lock from start to end, so while it runs the whole
server stands still: no other room moves, no connection is accepted, no message is read. The
pause grows steeply with the depth (each ply multiplies it by roughly three); choose
--max-depth from the play_bot cost table in the README so that the slowest search at that depth
is a pause every client can live with, remembering that searches of different rooms queue up
behind each other.

SIGINT or SIGTERM stops the server: it stops listening, tells every client
{"event": "error", "message": "server shutting down"}, closes the connections and exits 0.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import signal
import sys
from dataclasses import dataclass, field
from typing import Any

import kelmo
from play import Card, material, name, other, read_deal

DEFAULT_PORT = 7531
DEFAULT_MAX_DEPTH = 6
# A request line longer than this is refused rather than buffered.
LINE_LIMIT = 4096

Event = dict[str, Any]


class ProtocolError(Exception):
    """A request that the protocol does not allow; its text goes back to the client."""


@dataclass
class Room:
    name: str
    depth: int
    human: kelmo.Player
    max_plies: int
    board: kelmo.Board = field(default_factory=kelmo.Board)
    cards: list[Card] = field(default_factory=list)
    # A field default must be hashable, and members are not.
    to_move: kelmo.Player = field(default_factory=lambda: kelmo.Player.A)
    plies: int = 0

    def __post_init__(self) -> None:
        self.cards = read_deal(self.board)

    def ended(self) -> str | None:
        """Why the game is over, or None while it goes on."""
        if 0 in material(self.board, self.cards).values():
            return "a side has no card left"
        if not self.board.get_legal_moves(self.to_move):
            return f"{name(self.to_move)} has no legal move"
        if self.plies >= self.max_plies:
            return "move limit reached"
        return None

    def apply(self, move: str) -> Event:
        """Plays `move` for the side to move; ValueError (the rule's message) if rejected."""
        board = self.board
        board.play(move, self.to_move, self.name)
        event: Event = {"event": "moved", "by": name(self.to_move), "move": move}
        event["board"] = str(board)
        self.to_move = other(self.to_move)
        self.plies += 1
        return event

    def computer_moves(self) -> list[Event]:
        """The computer's moves until the client is to move or the game is over, then the
        event that says which."""
        events: list[Event] = []
        while (reason := self.ended()) is None and self.to_move != self.human:
            # Holds the interpreter lock: the whole server waits here (see the module doc).
            events.append(self.apply(self.board.play_bot(self.to_move, self.depth)))
        if reason is None:
            events.append({"event": "turn", "legal": self.board.get_legal_moves(self.human)})
        else:
            totals = material(self.board, self.cards)
            winner = None if totals["A"] == totals["B"] else max(totals, key=totals.__getitem__)
            events.append({"event": "over", "reason": reason, "material": totals, "winner": winner})
        return events


class RoomServer:
    def __init__(self, max_depth: int, max_plies: int) -> None:
        self.max_depth = max_depth
        self.max_plies = max_plies
        self.rooms: dict[str, Room] = {}
        self.writers: set[asyncio.StreamWriter] = set()

    async def serve_client(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter
    ) -> None:
        self.writers.add(writer)
        room: Room | None = None
        try:
            while True:
                try:
                    line = await reader.readline()
                except ValueError:
                    await send(writer, [{"event": "error", "message": "request line too long"}])
                    break
                if not line:
                    break
                try:
                    room, events = self.handle(room, parse_request(line))
                except ProtocolError as problem:
                    events = [{"event": "error", "message": str(problem)}]
                await send(writer, events)
                if room is not None and events[-1]["event"] == "over":
                    del self.rooms[room.name]
                    room = None
        except ConnectionError:
            pass
        finally:
            if room is not None:
                self.rooms.pop(room.name, None)
            self.writers.discard(writer)
            writer.close()

    def handle(self, room: Room | None, request: dict[str, Any]) -> tuple[Room | None, list[Event]]:
        """Carries out one request; returns the client's room afterwards and the events."""
        op = request.get("op")
        if op == "join":
            if room is not None:
                raise ProtocolError(f"already in room {room.name!r}")
            room = self.open_room(request)
            joined: Event = {"event": "joined", "room": room.name, "depth": room.depth}
            joined.update(side=name(room.human), board=str(room.board))
            return room, [joined, *room.computer_moves()]
        if room is None:
            raise ProtocolError("join a room first")
        if op == "move":
            move = request.get("move")
            if not isinstance(move, str):
                raise ProtocolError('"move" must be a string')
            try:
                played = room.apply(move)
            except ValueError as rejection:
                return room, [{"event": "rejected", "move": move, "message": str(rejection)}]
            return room, [played, *room.computer_moves()]
        if op == "leave":
            del self.rooms[room.name]
            return None, [{"event": "left"}]
        raise ProtocolError(f"unknown op {op!r}")

    def open_room(self, request: dict[str, Any]) -> Room:
        room_name, depth, side = request.get("room"), request.get("depth"), request.get("side", "A")
        if not isinstance(room_name, str) or not room_name:
            raise ProtocolError('"room" must be a non-empty string')
        if room_name in self.rooms:
            raise ProtocolError(f"room {room_name!r} is taken")
        # bool is an int to Python but not a depth to a client.
        if type(depth) is not int or not 1 <= depth <= self.max_depth:
            raise ProtocolError(f'"depth" must be an integer from 1 to {self.max_depth}')
        if side not in ("A", "B"):
            raise ProtocolError('"side" must be "A" or "B"')
        human = kelmo.Player.A if side == "A" else kelmo.Player.B
        room = Room(room_name, depth, human, self.max_plies)
        self.rooms[room_name] = room
        return room

    async def close_all(self) -> None:
        writers = list(self.writers)
        for writer in writers:
            try:
                await send(writer, [{"event": "error", "message": "server shutting down"}])
            except ConnectionError:
                pass
            writer.close()
        for writer in writers:
            try:
                await writer.wait_closed()
            except ConnectionError:
                pass


def parse_request(line: bytes) -> dict[str, Any]:
    try:
        request = json.loads(line)
    except ValueError:
        raise ProtocolError("a request is one JSON object per line") from None
    if not isinstance(request, dict):
        raise ProtocolError("a request is one JSON object per line")
    return request


async def send(writer: asyncio.StreamWriter, events: list[Event]) -> None:
    writer.write(b"".join(json.dumps(e, ensure_ascii=False).encode() + b"\n" for e in events))
    await writer.drain()


async def run(host: str, port: int, max_depth: int, max_plies: int) -> None:
    rooms = RoomServer(max_depth, max_plies)
    server = await asyncio.start_server(rooms.serve_client, host, port, limit=LINE_LIMIT)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    bound = server.sockets[0].getsockname()
    print(f"listening on {bound[0]}:{bound[1]}", flush=True)
    async with server:
        await stop.wait()
        server.close()
        await rooms.close_all()
        await server.wait_closed()
    print("server stopped", flush=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="kelmo room server (one JSON object per line)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port (0: any free port)")
    parser.add_argument(
        "--max-depth",
        type=int,
        default=DEFAULT_MAX_DEPTH,
        help="deepest search a room may ask for (see the module doc)",
    )
    parser.add_argument(
        "--max-plies", type=int, default=200, help="end a game after this many moves"
    )
    args = parser.parse_args(argv)
    if not 1 <= args.max_depth <= 4294967295:
        parser.error("--max-depth must be between 1 and 4294967295")
    asyncio.run(run(args.host, args.port, args.max_depth, args.max_plies))
    return 0


if __name__ == "__main__":
    sys.exit(main())
