"""kelmo-room-client: play in a room of a kelmo-rooms server, against the computer or a friend,
or watch a game there.

    kelmo-room-client --room sala-1 --depth 4                you against the computer
    kelmo-room-client --room duelo --opponent person         the first to come is A, the next B
    kelmo-room-client --room duelo --opponent watch          watch it
    kelmo-room-client --port 7600 --room sala-2 --side B --auto

Type moves in the board's notation, in either case ("B3", "a1c4"); "?" lists the legal moves,
the end of input (Ctrl-D) leaves the room. The board is drawn as the terminal game draws it,
aligned with a legend and the material, each move is told in words and each rule message
glossed in English. A server that goes away is reported at once, also while you type. With
--auto the client plays the first legal move itself, so a whole game runs without input.

With --opponent person the room is for two: whoever opens it plays A and is told the code to
give a friend, who joins with the same command and plays B; anyone after them watches. The
client says whose turn it is and where the other player is (here, away for a while, gone).
While nobody has come for B, after the server's wait, it offers the computer instead: type
"computer". A move the room refuses (not your turn, no opponent yet) is said in a line of its
own and asked again. With --opponent watch the client watches the room, or has the computer
play itself there if nobody plays in it yet; a watcher is never asked for a move, nor reads
its input: Ctrl-C leaves.

A seat's secret token is kept for the session: a connection that drops is rejoined once with
it, and the game goes on where it was. Each connection joins one room only: a proxy that routes
by room sends the rejoin where the room is. A watcher, or a player whose opponent thinks,
sends nothing for minutes: the client pings the server every --keepalive seconds without a
request, so that neither the server nor a proxy closes the connection as idle. The client
exits 0 once the game is over or the player left it, 1 when it could not play it to the end.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import shlex
import stat
import sys
import unicodedata
from dataclasses import dataclass
from typing import Any

import kelmo
from kelmo_server import options
from kelmo_server.game import (
    MOVE_LIMIT,
    NO_CARD_LEFT,
    Card,
    gloss,
    material_of,
    no_legal_move,
    read_deal,
    squares_of,
)
from kelmo_server.play import grid_of, wrapped
from kelmo_server.protocol import KINDS, SEAT_TAKEN, SHUTTING_DOWN, SIDES, WATCHING

# The longest line the client reads: far above any event (a board is a few hundred bytes, a
# turn's legal moves a few kilobytes), so that only a broken or hostile server reaches it.
LINE_LIMIT = 1 << 16
# What a terminal would obey rather than show (escape sequences, bidirectional overrides, line
# separators), so a server cannot redraw the screen, retitle the window or fake a line.
UNPRINTABLE = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})
# The ends of a game played out, as against one whose room closed first: only these are draws
# when nobody wins.
PLAYED_OUT = frozenset(
    {NO_CARD_LEFT, MOVE_LIMIT, *(no_legal_move(p) for p in (kelmo.Player.A, kelmo.Player.B))}
)
# What the player types (in either case) to let the computer take the free seat.
COMPUTER = "computer"
MOVE_PROMPT = "Your move, ? lists them: "
OFFER_PROMPT = "Waiting for an opponent (computer plays the computer instead): "
# Well within the idle time after which a server closes a connection that sends nothing.
KEEPALIVE = options.IDLE_TIMEOUT.default / 5
LOST = "The server closed the connection; this room is lost."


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


def other_side(side: str) -> str:
    return "B" if side == "A" else "A"


def seconds(value: object) -> str:
    return f"{value:g}" if isinstance(value, (int, float)) else printable(value)


class Table:
    """What the client knows of its room, kept across the connections of a session: who sits
    where, whose turn it is, the moves seen, the seat's token, and the cards of the deal, read
    from the first board (every card face up) so that later boards show whose each face-down
    card is. An old server's "joined" says only the room, side and depth: a computer room."""

    def __init__(self) -> None:
        self.cards: list[Card] | None = None
        self.code = ""
        # The seat held ("A" or "B"); None watching.
        self.side: str | None = None
        self.kind = "computer"
        self.depth: object = None
        self.seats: dict[str, str] = {}
        self.to_move = "A"
        self.seen = 0
        self.token: str | None = None
        self.grace: object = None
        self.wait: float | None = None
        # The legal moves while it is this client's turn.
        self.legal: list[str] | None = None
        self.note: str | None = None

    @property
    def opponent(self) -> str | None:
        return None if self.side is None else other_side(self.side)

    @property
    def waiting_for_opponent(self) -> bool:
        """A person holds A in a room for two whose B nobody has taken yet."""
        return (
            self.kind == "person" and self.side is not None and self.seat(self.opponent) == "free"
        )

    def seat(self, side: str | None) -> str:
        return self.seats.get(side or "", "")

    def show(self, event: dict[str, Any]) -> None:
        """Prints an event and keeps what it says; a field it lacks raises KeyError, one of the
        wrong kind TypeError."""
        kind = event["event"]
        if kind == "joined":
            self.joined(event)
        elif kind == "moved":
            text = event.get("text") or f"{event['by']} plays {event['move']}"
            print(printable(text))
            print(drawn(event["board"], self.cards))
            self.to_move = other_side(str(event["by"]))
            self.seen += 1
            self.legal = None
            if self.kind == "person":
                self.say_turn()
        elif kind == "turn":
            self.legal = legal_moves(event)
        elif kind == "seat":
            self.seat_changed(event)
        else:
            show(event)

    def joined(self, event: dict[str, Any]) -> None:
        room, side, depth = (printable(event[k]) for k in ("room", "side", "depth"))
        self.code, self.depth = str(event["room"]), event["depth"]
        self.side = None if event["side"] == WATCHING else str(event["side"])
        self.kind = str(event.get("opponent", "computer"))
        seats = event.get("seats", {})
        if not isinstance(seats, dict):
            raise TypeError("seats are a table")
        self.seats = {str(k): str(v) for k, v in seats.items()}
        self.to_move = str(event.get("to_move", self.to_move))
        token = event.get("token")
        if isinstance(token, str):
            self.token = token
        self.grace = event.get("seat_grace")
        wait = event.get("opponent_wait")
        self.wait = float(wait) if isinstance(wait, (int, float)) else None
        self.legal = None
        if self.side is None:
            print(f"Room {room}: you are watching {self.players()}")
        elif self.kind == "person":
            print(f"Room {room}: you are {side}, against a person")
        else:
            print(f"Room {room}: you are {side}, computer depth {depth}")
        if self.cards is None:
            try:
                self.cards = read_deal(event["board"])
            except (ValueError, IndexError, TypeError, KeyError):
                self.cards = None
        # A watcher who comes late, or a player back after a drop, is told what it missed.
        history = event.get("history", [])
        if not isinstance(history, list):
            raise TypeError("the history is a list")
        missed = history[self.seen :]
        if missed:
            print("Moves so far:" if self.seen == 0 else "Moves since you went:")
            for ply in missed:
                print(f"  {printable(ply['text'])}")
        self.seen = len(history)
        print(drawn(event["board"], self.cards))
        for away in (s for s in SIDES if s != self.side and self.seat(s) == "away"):
            print(f"{away} is away; the seat is kept for them for {seconds(self.grace)} s.")
        if self.waiting_for_opponent:
            code = printable(self.code)
            print(
                f"Waiting for an opponent: give them the room code {code}"
                f" (kelmo-room-client --room {printable(shlex.quote(self.code))}"
                " --opponent person)."
            )
        elif self.kind == "person":
            self.say_turn()

    def players(self) -> str:
        """Who plays each side, for a watcher: "A (a person) against B (the computer, depth 4)"."""
        depth = printable(self.depth)
        who = {"computer": f"the computer, depth {depth}", "free": "nobody yet"}
        a, b = (who.get(self.seat(side), "a person") for side in "AB")
        return f"A ({a}) against B ({b})"

    def say_turn(self) -> None:
        """Whose turn it is, in a room for two, when it is not this client's: kept in `note`
        until the client waits, since the next event may end the game."""
        if "free" in self.seats.values():
            self.note = "Waiting for a second player." if self.side is None else None
        elif self.side is None:
            self.note = f"{self.to_move} to move."
        elif self.to_move != self.side:
            self.note = f"Waiting for {self.to_move} to move."
        else:
            self.note = None

    def tell_note(self) -> None:
        if self.note is not None:
            print(self.note)
            self.note = None

    def seat_changed(self, event: dict[str, Any]) -> None:
        side, state = str(event["side"]), str(event["state"])
        shown = printable(side)
        before = self.seat(side)
        self.seats[side] = state
        if state == "away":
            print(f"{shown} is away; the seat is kept for them for {seconds(event['grace'])} s.")
        elif state == "here":
            print(f"{shown} is back." if before == "away" else f"{shown} has joined.")
            if self.kind == "person":
                self.say_turn()
        elif state == "computer":
            # The server makes a room for two whose free seat the computer took a computer room.
            self.kind = "computer" if self.kind == "person" else self.kind
            print(f"The computer takes seat {shown}.")
        elif state == "free":
            print(f"Seat {shown} is free.")
        else:
            print(f"Seat {shown}: {printable(state)}")

    def computer_took(self) -> None:
        """The computer took the free seat this client asked it to take."""
        assert self.opponent is not None
        self.seat_changed({"side": self.opponent, "state": "computer"})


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
        if event["winner"] is not None:
            winner = f"{printable(event['winner'])} wins"
        else:
            winner = "a draw" if event["reason"] in PLAYED_OUT else "no result"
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
        self.started = False

    async def start(self) -> None:
        self.started = True
        try:
            mode = os.fstat(sys.stdin.fileno()).st_mode
        except (AttributeError, ValueError, OSError):
            return  # no input at all: readline says it ended
        # Only these can be polled; a file or a device such as /dev/null never waits anyway.
        if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or sys.stdin.isatty()):
            return
        loop = asyncio.get_running_loop()
        stream = asyncio.StreamReader(limit=LINE_LIMIT)
        try:
            await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stream), sys.stdin)
        except (ValueError, OSError):
            return
        self.stream = stream

    async def line(self) -> str | None:
        """The next line, stripped; None at the end of input."""
        if self.stream is None:
            text = sys.stdin.readline()
            return text.strip() if text else None
        try:
            data = await self.stream.readline()
        except ValueError:
            return ""
        return data.decode(errors="replace").strip() if data else None


@dataclass(frozen=True)
class Typed:
    """A line the player typed; None for the end of input."""

    text: str | None


class Offer:
    """The moment to offer the computer for the seat nobody came to take."""


class Quiet:
    """The client has sent nothing for a while: time to show the server it is still there."""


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


def reason_of(problem: OSError) -> str:
    return os.strerror(problem.errno) if problem.errno else str(problem)


class Session:
    """One player's (or watcher's) stay in one room: a connection, and after a drop one more,
    joined with the seat's token."""

    def __init__(
        self,
        host: str,
        port: int,
        room: str,
        depth: int,
        side: str,
        opponent: str,
        auto: bool,
        keepalive: float = KEEPALIVE,
    ) -> None:
        self.host, self.port, self.auto, self.keepalive = host, port, auto, keepalive
        self.join: dict[str, Any] = {"op": "join", "room": room, "depth": depth, "side": side}
        if opponent != "computer":
            # An old server knows only the join of a computer room, without the field.
            self.join["opponent"] = opponent
        self.table = Table()
        self.keyboard = Keyboard()
        self.typing: asyncio.Future[str | None] | None = None
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None
        self.incoming: asyncio.Future[dict[str, Any] | Garbled | None] | None = None
        # Whether this connection's join was answered, whether the session has rejoined once.
        self.in_room = False
        self.rejoined = False
        # What the client asked and the server has not answered yet: a move, or COMPUTER.
        self.sent: str | None = None
        # When to offer the computer, on the event loop's clock; whether it was offered.
        self.offer_at: float | None = None
        self.offered = False
        self.prompted = False
        # When the client last sent something, on the event loop's clock.
        self.last_sent = 0.0

    async def connect(self, request: dict[str, Any]) -> OSError | None:
        try:
            self.reader, self.writer = await asyncio.open_connection(
                self.host, self.port, limit=LINE_LIMIT
            )
        except OSError as problem:
            return problem
        self.in_room = False
        self.incoming = None
        await self.send(request)
        return None

    async def send(self, request: dict[str, Any]) -> None:
        assert self.writer is not None
        self.last_sent = asyncio.get_running_loop().time()
        self.writer.write(json.dumps(request).encode() + b"\n")
        with contextlib.suppress(ConnectionError):
            await self.writer.drain()

    async def close(self) -> None:
        for task in (self.incoming, self.typing):
            if task is not None and not task.done():
                task.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await task
        if self.writer is not None:
            self.writer.close()
            with contextlib.suppress(ConnectionError):
                await self.writer.wait_closed()
            self.writer = None

    async def run(self) -> int:
        problem = await self.connect(self.join)
        if problem is not None:
            print(
                f"cannot connect to {self.host}:{self.port}: {reason_of(problem)}", file=sys.stderr
            )
            return 1
        try:
            return await self.play()
        finally:
            await self.close()

    def asking(self) -> str | None:
        """What the player is asked for now: a move, the computer instead of a late opponent,
        or nothing (the client waits for the server)."""
        if self.sent is not None or not self.in_room:
            return None
        if self.table.legal is not None:
            return MOVE_PROMPT
        if self.offered and self.table.waiting_for_opponent:
            return OFFER_PROMPT
        return None

    async def play(self) -> int:
        while True:
            asking = self.asking()
            if asking == MOVE_PROMPT and self.auto:
                assert self.table.legal is not None
                move = self.table.legal[0]
                print(f"You play {printable(move)}")
                await self.ask({"op": "move", "move": move}, move)
                continue
            if asking is not None and not self.prompted:
                self.table.tell_note()
                print(asking, end="", flush=True)
                self.prompted = True
            got = await self.next(asking is not None)
            if isinstance(got, Typed):
                self.prompted = False
                status = await self.typed(got.text)
            elif isinstance(got, Quiet):
                # A watcher, or a player whose opponent thinks, sends nothing for minutes: a
                # server (or proxy) would close the connection as idle.
                await self.send({"op": "ping"})
                continue
            elif isinstance(got, Offer):
                self.offered = True
                print(
                    f"Nobody has come to play in {seconds(self.table.wait)} s: type computer to"
                    " play the computer instead, or wait; the end of input leaves."
                )
                continue
            else:
                if self.prompted:
                    print()  # the server spoke while the player typed: a line of its own
                    self.prompted = False
                status = await self.received(got)
            if status is not None:
                return status

    async def next(self, typing: bool) -> dict[str, Any] | Garbled | Typed | Offer | Quiet | None:
        """The next event from the server, or line from the player when `typing`, or the
        moment to offer the computer or to show that the client is still there; an event first
        when both are there."""
        assert self.reader is not None
        if self.incoming is None:
            self.incoming = asyncio.ensure_future(next_event(self.reader))
        if self.table.note is not None:
            # One step reads a line the server has sent already: whose turn it is is said
            # only when no event follows at once (the end of the game would make it wrong).
            await asyncio.sleep(0)
            if not self.incoming.done():
                self.table.tell_note()
        waits: set[asyncio.Future[Any]] = {self.incoming}
        if typing:
            # A line read while the player is not asked stays for the next question.
            if self.typing is None:
                if not self.keyboard.started:
                    # Started when first needed: a watcher never reads its input.
                    await self.keyboard.start()
                self.typing = asyncio.ensure_future(self.keyboard.line())
            waits.add(self.typing)
        now = asyncio.get_running_loop().time()
        offer = self.offer_at
        if typing or offer is None or self.offered or self.auto:
            offer = None
        due = min(self.last_sent + self.keepalive, offer if offer is not None else float("inf"))
        timeout = max(0.0, due - now)
        done, _ = await asyncio.wait(waits, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        if self.incoming in done:
            event = self.incoming.result()
            self.incoming = None
            return event
        if self.typing is not None and self.typing in done:
            text = self.typing.result()
            self.typing = None
            return Typed(text)
        if offer is not None and asyncio.get_running_loop().time() >= offer:
            return Offer()
        return Quiet()

    async def ask(self, request: dict[str, Any], what: str) -> None:
        self.sent = what
        await self.send(request)

    async def typed(self, text: str | None) -> int | None:
        if text is None:
            await self.send({"op": "leave"})
            return 0
        text = text.upper()
        if text in ("?", "HELP"):
            if self.table.legal is not None:
                print(wrapped("Legal moves: ", [printable(m) for m in self.table.legal]))
            else:
                print("No moves until an opponent joins; computer lets the computer play instead.")
        elif text == COMPUTER.upper():
            await self.ask({"op": "computer"}, COMPUTER)
        elif text:
            await self.ask({"op": "move", "move": text}, text)
        return None

    async def received(self, event: dict[str, Any] | Garbled | None) -> int | None:
        """Shows what the server sent and keeps what it says; the exit status once the session
        is over."""
        if event is None:
            return await self.dropped()
        if isinstance(event, Garbled):
            print(f"{event.problem}; leaving.", file=sys.stderr)
            return 1
        try:
            kind = event["event"]
            if kind == "over":
                self.table.note = None
            self.table.tell_note()
            if kind == "error":
                return self.refused(event["message"])
            was_waiting = self.table.waiting_for_opponent
            self.table.show(event)
        except (KeyError, TypeError, AttributeError):
            line = printable(json.dumps(event, ensure_ascii=False))[:200]
            print(
                f"The server sent an event this client does not know: {line}; leaving.",
                file=sys.stderr,
            )
            return 1
        if kind == "joined":
            self.in_room = True
            if self.table.waiting_for_opponent and self.table.wait is not None:
                self.offer_at = asyncio.get_running_loop().time() + self.table.wait
        if kind == "over":
            return 0
        if kind in ("moved", "turn", "rejected"):
            if self.sent == COMPUTER and was_waiting and self.table.waiting_for_opponent:
                self.table.computer_took()
            # A rejected move in --auto mode means the server and its own list disagree: stop.
            if kind == "rejected" and self.auto:
                return 1
            self.sent = None
        return None

    def refused(self, message: object) -> int | None:
        """An error from the server: the refusal of what the client asked, said and asked
        again; anything else ends the session."""
        text = printable(message)
        if not self.in_room or message in (SEAT_TAKEN, SHUTTING_DOWN) or self.sent is None:
            print(f"Server: {text}")
            if message == SEAT_TAKEN:
                print("The game goes on in the window that took the seat; this one stops.")
            return 1
        print(f"{printable(self.sent)}: {text}")
        self.sent = None
        # In --auto mode the client asked what its own list allowed: asking again would loop.
        return 1 if self.auto else None

    async def dropped(self) -> int | None:
        """The connection ended without a word: the seat is rejoined once, with its token."""
        token = self.table.token
        if token is None or self.rejoined:
            print(LOST, file=sys.stderr)
            return 1
        self.rejoined = True
        code = self.table.code
        print(f"The connection dropped; rejoining room {printable(code)} as {self.table.side}.")
        assert self.writer is not None
        self.writer.close()
        self.sent = None
        self.table.legal = None
        request = {"op": "join", "room": code, "depth": self.join["depth"], "token": token}
        problem = await self.connect(request)
        if problem is not None:
            print(
                f"cannot reconnect to {self.host}:{self.port}: {reason_of(problem)};"
                " this room is lost.",
                file=sys.stderr,
            )
            return 1
        return None


async def play(
    host: str,
    port: int,
    room: str,
    depth: int,
    side: str,
    auto: bool,
    opponent: str = "computer",
    keepalive: float = KEEPALIVE,
) -> int:
    return await Session(host, port, room, depth, side, opponent, auto, keepalive).run()


OPPONENT = options.Option(
    ("--opponent",),
    "who plays against you: the computer, a person who joins the same room, or nobody"
    " (watch the room; the computer plays itself in a new one)",
    default="computer",
    choices=KINDS,
)


def main(argv: list[str] | None = None) -> int:
    parser = options.parser(
        "client of the kelmo room server",
        options.Option(("--host",), "address of the room server", default="127.0.0.1"),
        options.ROOMS_PORT.but(help="port of the room server"),
        options.Option(("--room",), "the room to open or join", required=True),
        OPPONENT,
        options.DEPTH,
        options.SIDE.but(
            help="the side you play against the computer (with a person: who comes first is A)"
        ),
        options.Option(("--auto",), "play the first legal move each turn", action="store_true"),
        options.Option(
            ("--keepalive",),
            "seconds without a request after which the client pings the server, so that it"
            " keeps the connection of a watcher or of a player who waits",
            default=KEEPALIVE,
            type=options.positive_float,
        ),
    )
    args = parser.parse_args(argv)
    try:
        return asyncio.run(
            play(
                args.host,
                args.port,
                args.room,
                args.depth,
                args.side,
                args.auto,
                args.opponent,
                args.keepalive,
            )
        )
    except KeyboardInterrupt:
        print()
        return 130


if __name__ == "__main__":
    sys.exit(main())
