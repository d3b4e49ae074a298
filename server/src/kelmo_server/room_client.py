"""kelmo-room-client: play the computer in a room of your own on a kelmo-rooms server.

    kelmo-room-client --room sala-1 --depth 4
    kelmo-room-client --port 7600 --room sala-2 --side B --auto

Type moves in the board's notation, in either case ("B3", "a1c4"); "?" lists the legal moves,
the end of input (Ctrl-D) leaves the room. The board is drawn as the terminal game draws it,
aligned with a legend and the material, each move is told in words and each rule message
glossed in English. A server that goes away is reported at once, also while you type. With
--auto the client plays the first legal move itself, so a whole game runs without input.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import sys
import unicodedata
from dataclasses import dataclass
from typing import Any

from kelmo_server import options
from kelmo_server.game import Card, gloss, material_of, read_deal, squares_of
from kelmo_server.play import grid_of, wrapped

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


def drawn(picture: object, cards: list[Card] | None) -> str:
    """The server's board drawn as the terminal game draws it, from the cards of the deal; the
    server's own text, escaped, where it cannot be read so."""
    if cards is not None and isinstance(picture, str):
        try:
            squares = squares_of(picture, cards)
        except (ValueError, IndexError):
            pass
        else:
            return grid_of(squares, material_of(squares))
    return board_text(picture)


class Table:
    """What the client knows of its game: the cards of the deal, read from the first board
    (every card face up), so that later boards show whose each face-down card is."""

    def __init__(self) -> None:
        self.cards: list[Card] | None = None

    def show(self, event: dict[str, Any]) -> None:
        """Prints an event; a field it lacks raises KeyError, one of the wrong kind
        TypeError."""
        kind = event["event"]
        if kind == "joined":
            room, side, depth = (printable(event[k]) for k in ("room", "side", "depth"))
            print(f"Room {room}: you are {side}, computer depth {depth}")
            try:
                self.cards = read_deal(event["board"])
            except (ValueError, IndexError, TypeError, KeyError):
                self.cards = None
            print(drawn(event["board"], self.cards))
            return
        if kind == "moved":
            text = event.get("text") or f"{event['by']} plays {event['move']}"
            print(printable(text))
            print(drawn(event["board"], self.cards))
            return
        show(event)


def show(event: dict[str, Any]) -> None:
    """Prints an event of no position; a field it lacks raises KeyError, one of the wrong kind
    TypeError."""
    kind = event["event"]
    if kind == "rejected":
        message = event["message"]
        english = gloss(message) if isinstance(message, str) else ""
        said = f" ({english})" if english else ""
        print(f"{printable(event['move'])}: {printable(message)}{said}")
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


class Keyboard:
    """The player's lines, read on the event loop so that the server can be watched meanwhile:
    from a pipe or terminal without a thread; from a file, a line at a time."""

    def __init__(self) -> None:
        self.stream: asyncio.StreamReader | None = None

    async def start(self) -> None:
        loop = asyncio.get_running_loop()
        stream = asyncio.StreamReader(limit=LINE_LIMIT)
        try:
            await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stream), sys.stdin)
        except (ValueError, OSError):
            return  # a regular file: read it with readline, which never waits
        self.stream = stream

    async def line(self, prompt: str) -> str | None:
        """The next line, stripped; None at the end of input."""
        print(prompt, end="", flush=True)
        if self.stream is None:
            text = sys.stdin.readline()
            return text.strip() if text else None
        try:
            data = await self.stream.readline()
        except ValueError:
            return ""
        return data.decode(errors="replace").strip() if data else None


async def choose(
    legal: list[str], auto: bool, keyboard: Keyboard, reader: asyncio.StreamReader
) -> str | Gone | None:
    """The move to send when it is our turn; None to leave; Gone if the server went away (or
    spoke) while the player was typing."""
    if auto:
        print(f"You play {printable(legal[0])}")
        return legal[0]
    while True:
        typing = asyncio.ensure_future(keyboard.line("Your move, ? lists them: "))
        # Nothing should come from the server before our move; an end of the connection does,
        # and is worth saying at once rather than after the player has typed.
        watching = asyncio.ensure_future(reader.read(1))
        done, _ = await asyncio.wait({typing, watching}, return_when=asyncio.FIRST_COMPLETED)
        if watching not in done:
            watching.cancel()
            # Waited for, so that the connection has one reader again, and so that a byte the
            # server sent just as the player pressed Enter is not lost.
            with contextlib.suppress(asyncio.CancelledError):
                await watching
        if watching.done() and not watching.cancelled():
            typing.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await typing
            print()
            return Gone(watching.result() if watching.exception() is None else b"")
        text = typing.result()
        if text is None:
            return None
        text = text.upper()
        if text in ("?", "HELP"):
            print(wrapped("Legal moves: ", [printable(move) for move in legal]))
            continue
        if text:
            return text


@dataclass(frozen=True)
class Gone:
    """The server spoke or closed while the player typed: the byte it sent, b"" for the end."""

    first: bytes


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
    keyboard = Keyboard()
    if not auto:
        await keyboard.start()
    table = Table()
    status = 1
    legal: list[str] = []
    pending = b""
    while True:
        event = await next_event(reader, pending)
        pending = b""
        if event is None:
            # No word from the server: its process stopped without one (killed, crashed).
            print("The server closed the connection; this room is lost.", file=sys.stderr)
            break
        if isinstance(event, Garbled):
            print(f"{event.problem}; leaving.", file=sys.stderr)
            break
        try:
            table.show(event)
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
            move = await choose(legal, auto, keyboard, reader)
            if isinstance(move, Gone):
                # The server's word (an error, say) is read as an event; its end is reported.
                pending = move.first
                if not pending:
                    print("The server closed the connection; this room is lost.", file=sys.stderr)
                    break
                continue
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


async def next_event(
    reader: asyncio.StreamReader, first: bytes = b""
) -> dict[str, Any] | Garbled | None:
    """The server's next event (whose `first` byte may have been read already); None at the end
    of the connection, also when it ends with a reset."""
    try:
        line = first + await reader.readline() if first != b"\n" else first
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
