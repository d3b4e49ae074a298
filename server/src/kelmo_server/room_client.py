"""kelmo-room-client: play the computer in a room of your own on a kelmo-rooms server.

    kelmo-room-client --room sala-1 --depth 4
    kelmo-room-client --port 7600 --room sala-2 --side B --auto

Type moves in the board's notation ("B3", "A1C4"); "?" lists the legal moves, an empty line or
the end of input leaves the room. With --auto the client plays the first legal move itself, so
a whole game runs without input. Standard library only.
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
from typing import Any

from kelmo_server import options


def show(event: dict[str, Any]) -> None:
    kind = event["event"]
    if kind == "joined":
        print(f"Room {event['room']}: you are {event['side']}, computer depth {event['depth']}")
        print(event["board"])
    elif kind == "moved":
        print(f"{event['by']} plays {event['move']}")
        print(event["board"])
    elif kind == "rejected":
        print(f"{event['move']}: {event['message']}")
    elif kind == "over":
        totals = event["material"]
        winner = "a draw" if event["winner"] is None else f"{event['winner']} wins"
        print(
            f"Game over: {event['reason']}. Material: A {totals['A']}, B {totals['B']}; {winner}."
        )
    elif kind == "error":
        print(f"Server: {event['message']}")


async def choose(legal: list[str], auto: bool) -> str | None:
    """The move to send when it is our turn; None to leave."""
    if auto:
        print(f"You play {legal[0]}")
        return legal[0]
    while True:
        text = (await asyncio.to_thread(read_line, "Your move: ")).strip()
        if text != "?":
            return text or None
        print("Legal moves:", " ".join(legal))


def read_line(prompt: str) -> str:
    try:
        return input(prompt)
    except EOFError:
        return ""


async def play(host: str, port: int, room: str, depth: int, side: str, auto: bool) -> int:
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError as problem:
        reason = os.strerror(problem.errno) if problem.errno else str(problem)
        print(f"cannot connect to {host}:{port}: {reason}", file=sys.stderr)
        return 1

    async def send(request: dict[str, Any]) -> None:
        writer.write(json.dumps(request).encode() + b"\n")
        await writer.drain()

    await send({"op": "join", "room": room, "depth": depth, "side": side})
    status = 1
    legal: list[str] = []
    while line := await read_line_or_reset(reader):
        event = json.loads(line)
        show(event)
        kind = event["event"]
        if kind == "over":
            status = 0
            break
        # A rejected move in --auto mode means the server and its own list disagree: stop.
        if kind == "error" or (kind == "rejected" and auto):
            break
        if kind == "turn":
            legal = event["legal"]
        if kind in ("turn", "rejected"):
            move = await choose(legal, auto)
            if move is None:
                await send({"op": "leave"})
                status = 0
                break
            await send({"op": "move", "move": move})
    else:
        # No word from the server: its process stopped without one (killed, crashed).
        print("The server closed the connection; this room is lost.", file=sys.stderr)
    writer.close()
    try:
        await writer.wait_closed()
    except ConnectionError:
        pass
    return status


async def read_line_or_reset(reader: asyncio.StreamReader) -> bytes:
    """The next line; b"" at the end of the connection, also when it ends with a reset."""
    try:
        return await reader.readline()
    except ConnectionResetError:
        return b""


def main(argv: list[str] | None = None) -> int:
    parser = options.parser(
        "client of the kelmo room server",
        options.Option(("--host",), "address of the room server", default="127.0.0.1"),
        options.ROOMS_PORT.but(help="port of the room server"),
        options.Option(("--room",), "the room to open", required=True),
        options.DEPTH,
        options.SIDE,
        options.Option(("--auto",), "play the first legal move each turn", action="store_true"),
    )
    args = parser.parse_args(argv)
    return asyncio.run(play(args.host, args.port, args.room, args.depth, args.side, args.auto))


if __name__ == "__main__":
    sys.exit(main())
