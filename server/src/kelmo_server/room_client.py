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
import unicodedata
from dataclasses import dataclass
from typing import Any

from kelmo_server import options

# The longest line the client reads: far above any event (a board is a few hundred bytes, a
# turn's legal moves a few kilobytes), so that only a broken or hostile server reaches it.
LINE_LIMIT = 1 << 16
# What a terminal would obey rather than show (escape sequences, bidirectional overrides, line
# separators), so a server cannot redraw the screen, retitle the window or fake a line.
UNPRINTABLE = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})


def printable(value: object, keep: str = "") -> str:
    """`value` as text in which every character a terminal would act on, except those in
    `keep`, is shown escaped as Python writes it ("\\x1b", "\\u202e")."""
    return "".join(
        c if c in keep or unicodedata.category(c) not in UNPRINTABLE else escaped(c)
        for c in str(value)
    )


def escaped(c: str) -> str:
    code = ord(c)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def board_text(value: object) -> str:
    return printable(value, keep="\n")


def show(event: dict[str, Any]) -> None:
    """Prints an event; a field it lacks raises KeyError, one of the wrong kind TypeError."""
    kind = event["event"]
    if kind == "joined":
        room, side, depth = (printable(event[k]) for k in ("room", "side", "depth"))
        print(f"Room {room}: you are {side}, computer depth {depth}")
        print(board_text(event["board"]))
    elif kind == "moved":
        print(f"{printable(event['by'])} plays {printable(event['move'])}")
        print(board_text(event["board"]))
    elif kind == "rejected":
        print(f"{printable(event['move'])}: {printable(event['message'])}")
    elif kind == "over":
        totals = event["material"]
        a, b, reason = printable(totals["A"]), printable(totals["B"]), printable(event["reason"])
        winner = "a draw" if event["winner"] is None else f"{printable(event['winner'])} wins"
        print(f"Game over: {reason}. Material: A {a}, B {b}; {winner}.")
    elif kind == "error":
        print(f"Server: {printable(event['message'])}")


def legal_moves(event: dict[str, Any]) -> list[str]:
    legal = event["legal"]
    if not (isinstance(legal, list) and legal and all(isinstance(m, str) for m in legal)):
        raise TypeError("legal moves are a list of strings")
    return legal


async def choose(legal: list[str], auto: bool) -> str | None:
    """The move to send when it is our turn; None to leave."""
    if auto:
        print(f"You play {printable(legal[0])}")
        return legal[0]
    while True:
        text = (await asyncio.to_thread(read_line, "Your move: ")).strip()
        if text != "?":
            return text or None
        print("Legal moves:", printable(" ".join(legal)))


def read_line(prompt: str) -> str:
    try:
        return input(prompt)
    except EOFError:
        return ""


async def play(host: str, port: int, room: str, depth: int, side: str, auto: bool) -> int:
    try:
        reader, writer = await asyncio.open_connection(host, port, limit=LINE_LIMIT)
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
    while True:
        event = await next_event(reader)
        if event is None:
            # No word from the server: its process stopped without one (killed, crashed).
            print("The server closed the connection; this room is lost.", file=sys.stderr)
            break
        if isinstance(event, Garbled):
            print(f"{event.problem}; leaving.", file=sys.stderr)
            break
        try:
            show(event)
            kind = event["event"]
            if kind == "turn":
                legal = legal_moves(event)
        except (KeyError, TypeError):
            line = printable(json.dumps(event, ensure_ascii=False))[:200]
            print(
                f"The server sent an event this client does not know: {line}; leaving.",
                file=sys.stderr,
            )
            break
        if kind == "over":
            status = 0
            break
        # A rejected move in --auto mode means the server and its own list disagree: stop.
        if kind == "error" or (kind == "rejected" and auto):
            break
        if kind in ("turn", "rejected"):
            move = await choose(legal, auto)
            if move is None:
                await send({"op": "leave"})
                status = 0
                break
            await send({"op": "move", "move": move})
    writer.close()
    try:
        await writer.wait_closed()
    except ConnectionError:
        pass
    return status


@dataclass(frozen=True)
class Garbled:
    """A line from the server that is no event: what to tell the player."""

    problem: str


async def next_event(reader: asyncio.StreamReader) -> dict[str, Any] | Garbled | None:
    """The server's next event; None at the end of the connection, also when it ends with a
    reset."""
    try:
        line = await reader.readline()
    except ConnectionResetError:
        return None
    except ValueError:  # the line goes past the reader's limit
        return Garbled(f"The server sent a line longer than {LINE_LIMIT} bytes")
    if not line:
        return None
    try:
        event = json.loads(line)
    except ValueError:
        shown = printable(line.decode(errors="replace").rstrip("\n"))[:200]
        return Garbled(f"The server sent a line that is not JSON: {shown}")
    if not isinstance(event, dict):
        return Garbled("The server sent a line that is not a JSON object")
    return event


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
