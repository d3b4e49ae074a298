"""kelmo-room-client: play in a room of a kelmo-rooms server, against the computer or a friend,
or watch a game there.

    kelmo-room-client --room sala-1 --depth 4                you against the computer
    kelmo-room-client --room duelo --opponent person         the first to come is A, the next B
    kelmo-room-client --room duelo --opponent watch          watch it
    kelmo-room-client --port 7600 --room sala-2 --side B --auto
    kelmo-room-client --opponent anyone --clock 5+3           a stranger, on a clock

Type moves in the board's notation, in either case ("B3", "a1c4"); "?" lists the legal moves,
the end of input (Ctrl-D) leaves the room. The board is drawn as the terminal game draws it,
aligned with a legend and the material, each move is told in words and each rule message
glossed in English. A line typed on the terminal while the client does not ask for one (the
other side is to move, the last move is not answered yet) is dropped and said so, never played
later on a position the player has not seen; input from a pipe or a file is a script's, read a
line each time the client asks. A server that goes away is reported at once, also while you
type, and so is the reason it gives for closing the connection. With --auto the client plays
the first legal move itself, so a whole game runs without input.

With --opponent person the room is for two: whoever opens it plays A and is told the command
a friend types to join (the room code, the port and, if not the default, the host), to play B;
anyone after them watches. The client says whose turn it is and where the other player is
(here, away for a while, gone). While nobody has come for B it lets the computer take the seat
when the player types "computer", and offers it after the server's wait. A move the room
refuses (not your turn, no opponent yet) is said in a line of its own and asked again. With
--opponent watch the client watches the room, or has the computer play itself there if nobody
plays in it yet; a watcher is never asked for a move, nor reads its input: Ctrl-C leaves. A
watcher or a player who comes late sees the board drawn as the players do; a server that
tells only the picture leaves the cards turned face down before it came unknown ("?#").

With --opponent anyone the client seeks a stranger who wants the same --clock (the server's
first time control unless told): it says how many wait for it, and once paired joins the room
it was paired in with the pairing's token, as a seat coming back, on a connection of its own.
Both clocks are printed with each move ("Clocks: A 2:57, B 3:00"). In a room for two the player
may type resign, abort (until each side has moved) or claim (once the opponent has been away
long enough; --auto claims by itself); a game on a clock ends with the offer of a rematch,
sides swapped: typing rematch offers it, or accepts the other's.

A seat's secret token is kept on disk, per server, room and side, in the user's state folder
($XDG_STATE_HOME/kelmo, by default ~/.local/state/kelmo), readable by the user alone, with the
cards of the deal: a connection that drops is rejoined once with it, and a client started again
with the same command takes its seat back (never one that a client still running holds). A
token whose seat is gone (its game ended meanwhile) is forgotten, and so is one whose game is
over or left. Each connection joins one room only: a proxy that routes by room sends the
rejoin where the room is. A watcher, or a player whose opponent thinks, sends nothing for
minutes: the client pings the server every --keepalive seconds without a request, so that
neither the server nor a proxy closes the connection as idle.

A server that keeps its games may let go of one it plays: it restarts, another server plays
the game now, or it cannot save games for a while. It says so (an error of code
server_restarting, moved_elsewhere or store_unavailable) and closes the connection; the client
connects again and rejoins with the seat's token, waiting longer each time (up to RETRY_MOST
seconds), for --reconnect-for seconds at most, and the game goes on where it was; a join
refused so is tried again the same way. Such a server names its game in "joined" and "over":
the client prints the id when it joins and at the end, for the record of the game (the web
server shows it at /games/ID).

The client decides on the server's error codes, never on their wording, and an event it does
not know is logged on stderr and skipped. It exits 0 once the game is over or the player left
it, 1 when it could not play it to the end.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import fcntl
import hashlib
import json
import math
import os
import random
import re
import shlex
import stat
import sys
import tempfile
import unicodedata
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from kelmo_server import clocks, options
from kelmo_server.events import counted
from kelmo_server.game import (
    PLAYED_OUT,
    SQUARES,
    Square,
    cell_fields,
    field_state,
    gloss,
    material_of,
)
from kelmo_server.play import grid_of, wrapped
from kelmo_server.protocol import KINDS, SIDES, TOKEN_PATTERN, WATCHING, Code

# The longest line the client reads: far above any event (a board is a few hundred bytes, a
# turn's legal moves a few kilobytes), so that only a broken or hostile server reaches it.
LINE_LIMIT = 1 << 16
# What a terminal would obey rather than show (escape sequences, bidirectional overrides, line
# separators), so a server cannot redraw the screen, retitle the window or fake a line.
UNPRINTABLE = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})
# What the player types (in either case) to let the computer take the free seat.
COMPUTER = "computer"
# Who plays whom when the client seeks a stranger: `--opponent anyone`.
ANYONE = "anyone"
# What the player types (in either case) to end the game in a room for two, or play another.
RESIGN, ABORT, CLAIM, REMATCH = "resign", "abort", "claim", "rematch"
ENDING = (RESIGN, ABORT, CLAIM)
MOVE_PROMPT = "Your move, ? lists them: "
OFFER_PROMPT = "Waiting for an opponent; type computer to play the computer instead: "
CLAIM_PROMPT = "Your opponent is away; type claim to win the game, or wait for them: "
REMATCH_PROMPT = "Type rematch for another game, sides swapped; the end of input leaves: "
# Well within the idle time after which a server closes a connection that sends nothing.
KEEPALIVE = options.IDLE_TIMEOUT.default / 5
DEFAULT_HOST = "127.0.0.1"
LOST = "The server closed the connection; this room is lost."
# The events this client reads; any other is logged and skipped, as a newer server's may be.
KNOWN_EVENTS = frozenset(
    {"joined", "moved", "turn", "seat", "rejected", "over", "error", "pong", "left"}
    | {"seeking", "unseeking", "paired", "rematch"}
)
# Errors that refuse one request and leave the connection and the room as they were: said, and
# the player asked again. Any other error ends the session.
REQUEST_REFUSALS = frozenset(
    {Code.NOT_YOUR_TURN, Code.NO_OPPONENT, Code.NO_FREE_SEAT, Code.WATCHING, Code.GAME_OVER}
    | {Code.BAD_REQUEST, Code.UNKNOWN_OP, Code.NOT_IN_ROOM, Code.IN_ROOM}
)
# Answers to a join with a token that holds no seat (any longer): the token is forgotten.
NO_SEAT = frozenset({Code.BAD_TOKEN, Code.GAME_ENDED, Code.NO_ROOM})
# The cards the client has not seen dealt (it came late): drawn so, and not counted.
UNSEEN = "?"
# Errors of a server that lets go of a game it keeps: what the client says as it reconnects.
RESTARTS: dict[str, str] = {
    Code.SERVER_RESTARTING: "The server is restarting; your game is kept",
    Code.MOVED_ELSEWHERE: "Another server plays your game now",
    Code.STORE_UNAVAILABLE: "The server cannot save games just now",
}
# The waits between attempts to reconnect after a restart, in seconds: doubling from the first
# to the most, each a random half to whole of its step so that a restarted server's clients do
# not all come back at once.
RETRY_FIRST = 0.5
RETRY_MOST = 10.0
RECONNECT_FOR = 300.0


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


def other_side(side: str) -> str:
    return "B" if side == "A" else "A"


def seconds(value: object) -> str:
    return f"{value:g}" if isinstance(value, (int, float)) else printable(value)


def clock_text(value: object) -> str:
    """Seconds left as m:ss, "2:57", rounded up as the page shows them: 0:00 only once the
    time has run out."""
    if not isinstance(value, (int, float)) or not math.isfinite(value):
        return printable(value)
    whole = math.ceil(max(0.0, float(value)))
    return f"{whole // 60}:{whole % 60:02d}"


def warn(text: str) -> None:
    print(f"kelmo-room-client: {text}", file=sys.stderr)


def told_squares(value: object) -> list[Square] | None:
    """The "squares" of a position, A1 to C4, as a server that tells them sends them; None when
    there are none, or they are not twelve such squares."""
    if not isinstance(value, list) or len(value) != len(SQUARES):
        return None
    squares = []
    for name, square in zip(SQUARES, value, strict=True):
        if not isinstance(square, dict):
            return None
        state, owner, kind = (square.get(k) for k in ("state", "owner", "kind"))
        if (
            square.get("square") != name
            or state not in ("up", "down", "empty")
            or owner not in SIDES
            or kind not in ("N", "F")
        ):
            return None
        squares.append(Square(name, state, owner, kind))
    return squares


class Deal:
    """The owner and kind of the card dealt on each square, as far as this client has seen
    them: every card is face up at the deal, and a card never changes owner, kind or square, so
    any face-up field tells its square for good. A client that came late has not seen the
    cards turned face down before it came, unless the server tells every square."""

    def __init__(self) -> None:
        self.cards: list[tuple[str, str] | None] = [None] * len(SQUARES)

    def written(self) -> list[str | None]:
        """The cards as a seat's file keeps them: "AN", "BF", ..., None where unseen."""
        return [None if card is None else "".join(card) for card in self.cards]

    def take(self, written: object) -> None:
        """The cards a seat's file kept, where they are cards."""
        if isinstance(written, list) and len(written) == len(SQUARES):
            for i, card in enumerate(written):
                if isinstance(card, str) and re.fullmatch("[AB][NF]", card):
                    self.cards[i] = (card[0], card[1])

    def squares(self, event: dict[str, Any]) -> list[Square] | None:
        """The squares of a position event, learning what they show of the deal; None where
        its board cannot be read."""
        told = told_squares(event.get("squares"))
        if told is not None:
            self.cards = [(s.owner, s.kind) for s in told]
            return told
        picture = event["board"]
        return self.read(picture) if isinstance(picture, str) else None

    def drawn(self, event: dict[str, Any]) -> str:
        """The board of a position event drawn as the terminal game draws it, aligned with the
        legend and the material; the server's own text, escaped, where it cannot be read so."""
        squares = self.squares(event)
        if squares is None:
            return board_text(event["board"])
        unseen = [s for s in squares if s.owner == UNSEEN and s.state == "down"]
        seen = [s for s in squares if s.owner != UNSEEN]
        grid = grid_of(squares, material_of(seen))
        if not unseen:
            return grid
        cards = counted(len(unseen), "face-down card")
        return f"{grid}, besides {cards} ({UNSEEN}#) dealt before you came"

    def read(self, picture: str) -> list[Square] | None:
        try:
            fields = cell_fields(picture)
        except ValueError:
            return None
        if len(fields) != len(SQUARES):
            return None
        squares = []
        for i, (name, field) in enumerate(zip(SQUARES, fields, strict=True)):
            state = field_state(field)
            if state == "up":
                if not re.fullmatch(r"\[ [AB][NF] \]", field):
                    return None
                self.cards[i] = (field[2], field[3])
            elif field not in ("[XXXXXX]", "[  --  ]"):
                return None
            owner, kind = self.cards[i] or (UNSEEN, UNSEEN)
            squares.append(Square(name, state, owner, kind))
        return squares


class Seats:
    """The tokens of the seats this user holds, one file per server, room and side in `folder`
    (directory mode 700, files 600, each written whole or not at all), so that a client started
    again takes its seat back. A running client holds a lock on its seat, which ends with its
    process however it ends: a second client of the same user in the same room (the other
    side, from another terminal) never takes a seat that a live one holds. A folder that cannot
    be written is said once and done without: the game goes on, only a restart will not find
    the seat."""

    def __init__(self, folder: Path | None) -> None:
        self.folder = folder
        self.warned = False
        # The side whose seat this client holds, and the open lock file that says so.
        self.held: tuple[str, int] | None = None

    @classmethod
    def of_user(cls) -> Seats:
        """The seats in the user's state folder: $XDG_STATE_HOME/kelmo, ~/.local/state/kelmo
        when that is unset or not an absolute path (as the XDG base directories say)."""
        base = os.environ.get("XDG_STATE_HOME", "")
        if not os.path.isabs(base):
            try:
                base = str(Path.home() / ".local" / "state")
            except RuntimeError:
                return cls(None)
        return cls(Path(base) / "kelmo")

    def path(self, server: str, room: str, side: str, suffix: str = ".json") -> Path:
        assert self.folder is not None
        # Room codes may hold any character: the name is a digest, the file says what it keys.
        digest = hashlib.sha256(json.dumps([server, room]).encode()).hexdigest()[:32]
        return self.folder / f"seat-{digest}-{side}{suffix}"

    def claim(self, server: str, room: str) -> dict[str, Any] | None:
        """The seat kept in `room` of `server` that no running client holds, held by this one
        from now on: its file's record ("token", "side", "deal"); None when there is none (a
        file that is not one this client wrote is forgotten)."""
        if self.folder is None:
            return None
        for side in SIDES:
            path = self.path(server, room, side)
            try:
                if not path.exists():
                    continue
                lock = self.lock(self.path(server, room, side, ".lock"))
            except OSError as problem:
                self.cannot("read", path, problem)
                return None
            if lock is None:
                continue  # held by a client still running
            self.held = side, lock
            kept = self.read(path, server, room, side)
            if kept is not None:
                return kept
            self.forget(server, room)
        return None

    def read(self, path: Path, server: str, room: str, side: str) -> dict[str, Any] | None:
        try:
            kept = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return None
        token = kept.get("token") if isinstance(kept, dict) else None
        if (
            isinstance(kept, dict)
            and kept.get("server") == server
            and kept.get("room") == room
            and kept.get("side") == side
            and isinstance(token, str)
            and TOKEN_PATTERN.fullmatch(token)
        ):
            return kept
        return None

    def lock(self, path: Path) -> int | None:
        """The lock file at `path`, open and locked by this process; None when another holds
        it. OSError when it cannot be made."""
        handle = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(handle)
            return None
        except OSError:
            os.close(handle)
            raise
        return handle

    def keep(self, server: str, room: str, side: str, token: str, deal: list[str | None]) -> None:
        """Keeps the seat's token, and the cards of the deal so that a client started again
        draws the board whole."""
        if self.folder is None:
            return
        path = self.path(server, room, side)
        record = {"server": server, "room": room, "side": side, "token": token, "deal": deal}
        try:
            # The state folder itself is made as the XDG base directories ask: mode 700.
            self.folder.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
            self.folder.mkdir(mode=0o700, exist_ok=True)
            os.chmod(self.folder, 0o700)
            if self.held is not None and self.held[0] != side:
                self.forget(server, room)
            if self.held is None:
                lock = self.lock(self.path(server, room, side, ".lock"))
                if lock is not None:
                    self.held = side, lock
            # A file made by mkstemp is the user's alone (600); replacing the old one with it is
            # atomic, so a client killed meanwhile leaves the old token or the new one.
            handle, temporary = tempfile.mkstemp(dir=self.folder, prefix=".seat-", suffix=".tmp")
            try:
                with os.fdopen(handle, "w", encoding="utf-8") as file:
                    json.dump(record, file)
                    file.flush()
                    os.fsync(file.fileno())
                os.replace(temporary, path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
                raise
        except OSError as problem:
            self.cannot("keep the seat's token in", path, problem)

    def forget(self, server: str, room: str) -> None:
        """The seat this client holds is gone: its token and its lock."""
        if self.held is None:
            return
        side, lock = self.held
        self.held = None
        try:
            for suffix in (".json", ".lock"):
                self.path(server, room, side, suffix).unlink(missing_ok=True)
        except OSError as problem:
            self.cannot("forget the seat's token in", self.path(server, room, side), problem)
        finally:
            os.close(lock)

    def release(self) -> None:
        """Lets another client take the seat kept (this one stops, but the seat goes on)."""
        if self.held is not None:
            os.close(self.held[1])
            self.held = None

    def cannot(self, what: str, path: Path, problem: OSError) -> None:
        if not self.warned:
            self.warned = True
            warn(f"cannot {what} {printable(path)}: {printable(reason_of(problem))}")


class Room:
    """What the client knows of its room, kept across the connections of a session: who sits
    where, whose turn it is, the moves seen, the seat's token, and the cards of the deal, so
    that later boards show whose each face-down card is. An old server's "joined" says only the
    room, side and depth: a computer room. `invite` is the command a friend types to join."""

    def __init__(self, invite: list[str] | None = None) -> None:
        self.deal = Deal()
        self.invite = invite or ["kelmo-room-client"]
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
        # The id of the stored game, when the server keeps its games.
        self.game: object = None
        # The time control of a game on a clock ("3+2"), and each side's seconds last told.
        self.clock: object = None
        self.clocks: dict[str, object] | None = None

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
            print(self.deal.drawn(event))
            self.take_clocks(event)
            self.say_clocks()
            self.to_move = other_side(str(event["by"]))
            self.seen += 1
            self.legal = None
            if self.kind == "person":
                self.say_turn()
        elif kind == "turn":
            self.legal = legal_moves(event)
            self.take_clocks(event)
        elif kind == "seat":
            self.seat_changed(event)
        else:
            show(event)
            game = event.get("game") if kind == "over" else None
            if game is not None:
                print(f"Kept as a record: game {printable(game)}.")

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
        self.clock = event.get("clock")
        self.clocks = None
        self.take_clocks(event)
        if self.side is None:
            print(f"Room {room}: you are watching {self.players()}")
        elif self.kind == "person":
            on = f", on a {printable(self.clock)} clock" if self.clock is not None else ""
            print(f"Room {room}: you are {side}, against a person{on}")
        else:
            print(f"Room {room}: you are {side}, computer depth {depth}")
        self.game = event.get("game")
        if self.game is not None:
            print(f"This game is kept: game {printable(self.game)}.")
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
        print(self.deal.drawn(event))
        self.say_clocks()
        for away in (s for s in SIDES if s != self.side and self.seat(s) == "away"):
            print(f"{away} is away; the seat is kept for them for {seconds(self.grace)} s.")
        if self.waiting_for_opponent:
            command = shlex.join([*self.invite, "--room", self.code, "--opponent", "person"])
            print(
                f"Waiting for an opponent: give them the room code {printable(self.code)}"
                f" ({printable(command)})."
            )
        elif self.kind == "person":
            self.say_turn()

    def take_clocks(self, event: dict[str, Any]) -> None:
        told = event.get("clocks")
        if isinstance(told, dict):
            self.clocks = {side: told.get(side) for side in SIDES}

    def say_clocks(self) -> None:
        """Both sides' time, as the server told it with the position: "Clocks: A 2:57, B 3:00"."""
        if self.clock is not None and self.clocks is not None:
            a, b = (clock_text(self.clocks[side]) for side in SIDES)
            print(f"Clocks: A {a}, B {b}")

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


def ending(reason: object, winner: object) -> str:
    """ "B wins", "a draw" (a game played out with equal material) or "no result"."""
    if winner is not None:
        return f"{printable(winner)} wins"
    return "a draw" if reason in PLAYED_OUT else "no result"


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
        winner = ending(event["reason"], event["winner"])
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
    from a pipe or terminal without a thread; from a file, a line at a time. A terminal's lines
    are read as the player types them (`live`), asked or not; a pipe's or a file's are a
    script's answers, each read when the client asks."""

    def __init__(self) -> None:
        self.stream: asyncio.StreamReader | None = None
        self.started = False
        self.live = False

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
        self.live = sys.stdin.isatty()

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


class Claimable:
    """The opponent has been away long enough for the seat that stayed to claim the win."""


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


def unreadable(event: dict[str, Any]) -> int:
    """Says that the server sent an event this client cannot read; the exit status."""
    line = printable(json.dumps(event, ensure_ascii=False))[:200]
    print(f"The server sent an event this client does not know: {line}; leaving.", file=sys.stderr)
    return 1


def reason_of(problem: OSError) -> str:
    return os.strerror(problem.errno) if problem.errno else str(problem)


def server_name(host: str, port: int) -> str:
    """ "host:port", an IPv6 address bracketed, as the seats are kept by."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class Session:
    """One player's (or watcher's) stay in one room: a connection, and after a drop one more,
    joined with the seat's token; `seats` keeps the token for a client started again."""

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
        seats: Seats | None = None,
        reconnect_for: float = RECONNECT_FOR,
        clock: str | None = None,
    ) -> None:
        self.host, self.port, self.auto, self.keepalive = host, port, auto, keepalive
        # The time control a stranger is sought for (--opponent anyone), until one is found.
        self.seek = (clock or FIRST_CONTROL) if opponent == ANYONE else None
        self.reconnect_for = reconnect_for
        self.room, self.server = room, server_name(host, port)
        self.seats = seats or Seats(None)
        self.join: dict[str, Any] = {"op": "join", "room": room, "depth": depth, "side": side}
        if self.seek is not None:
            # The join of a seat coming back, whose game is a person's: the server checks the
            # depth still, so it is one that every server allows.
            self.join = {"op": "join", "room": room, "depth": 1, "side": side}
        elif opponent != "computer":
            # An old server knows only the join of a computer room, without the field.
            self.join["opponent"] = opponent
        # A watcher watches: a seat this user holds in the room is not taken back by watching;
        # a seeker has no room yet.
        watching = opponent == "watch" or self.seek is not None
        self.kept = None if watching else self.seats.claim(self.server, room)
        invite = ["kelmo-room-client"]
        if host != DEFAULT_HOST:
            invite += ["--host", host]
        self.table = Room([*invite, "--port", str(port)])
        self.keyboard = Keyboard()
        self.typing: asyncio.Future[str | None] | None = None
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None
        self.incoming: asyncio.Future[dict[str, Any] | Garbled | None] | None = None
        # Whether this connection's join was answered, and carried a token; whether the session
        # has rejoined once.
        self.in_room = False
        self.with_token = False
        self.rejoined = False
        # What the client asked and the server has not answered yet: a move, or COMPUTER.
        self.sent: str | None = None
        # When to offer the computer, on the event loop's clock; whether it was offered.
        self.offer_at: float | None = None
        self.offered = False
        self.prompted = False
        # When the client last sent something, on the event loop's clock.
        self.last_sent = 0.0
        # How many the server said wait for the control sought, as last said.
        self.waiting: object = None
        # When the opponent away may be claimed from, on the event loop's clock; whether now.
        self.claim_at: float | None = None
        self.claimable = False
        # A game between strangers that is over, the room open for a rematch; whether this
        # seat has offered one.
        self.over = False
        # The error code of the restart the client is coming back from, until it has joined
        # again; when it gives up then, on the event loop's clock; the next wait's step.
        self.restarting: str | None = None
        self.give_up_at = 0.0
        self.retry_step = RETRY_FIRST

    async def connect(self, request: dict[str, Any]) -> OSError | None:
        try:
            self.reader, self.writer = await asyncio.open_connection(
                self.host, self.port, limit=LINE_LIMIT
            )
        except OSError as problem:
            return problem
        self.in_room = False
        self.with_token = "token" in request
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
        request = self.join
        if self.seek is not None:
            request = {"op": "seek", "clock": self.seek}
        elif self.kept is not None:
            print(f"Taking back your seat in room {printable(self.room)}.")
            self.table.token = self.kept["token"]
            self.table.deal.take(self.kept.get("deal"))
            request = {"op": "join", "room": self.room, "depth": self.join["depth"]}
            request["token"] = self.table.token
        problem = await self.connect(request)
        if problem is not None:
            print(
                f"cannot connect to {self.host}:{self.port}: {reason_of(problem)}", file=sys.stderr
            )
            return 1
        try:
            return await self.play()
        finally:
            await self.close()

    def forget_seat(self) -> None:
        self.table.token = None
        self.seats.forget(self.server, self.room)

    def asking(self) -> str | None:
        """What the player is asked for now: a move, the computer instead of a late opponent,
        or nothing (the client waits for the server)."""
        if self.sent is not None or not self.in_room:
            return None
        if self.over:
            return REMATCH_PROMPT
        if self.table.legal is not None:
            return MOVE_PROMPT
        if self.offered and self.table.waiting_for_opponent:
            return OFFER_PROMPT
        if self.claimable and self.table.seat(self.table.opponent) == "away":
            return CLAIM_PROMPT
        return None

    @property
    def player(self) -> bool:
        """A person in a seat, who types: what it types unasked is read and dropped."""
        return self.in_room and self.table.side is not None and not self.auto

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
            if self.player and not self.keyboard.started:
                # Started when first needed: a watcher never reads its input.
                await self.keyboard.start()
            reading = asking is not None or (self.player and self.keyboard.live)
            got = await self.next(reading, asking is not None)
            if isinstance(got, Typed):
                self.prompted = False
                if asking is not None:
                    status = await self.typed(got.text)
                else:
                    status = await self.unasked(got.text)
            elif isinstance(got, Quiet):
                # A watcher, or a player whose opponent thinks, sends nothing for minutes: a
                # server (or proxy) would close the connection as idle.
                await self.send({"op": "ping"})
                continue
            elif isinstance(got, Claimable):
                self.claimable = True
                away = printable(self.table.opponent)
                if self.auto:
                    print(f"{away} has been away long enough: you claim the win.")
                    await self.ask({"op": CLAIM}, CLAIM)
                else:
                    print(f"{away} has been away long enough: type claim to win the game.")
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

    async def next(
        self, typing: bool, asked: bool
    ) -> dict[str, Any] | Garbled | Typed | Offer | Claimable | Quiet | None:
        """The next event from the server, or line from the player when `typing`, or the
        moment to offer the computer (unless the player is `asked` something already) or to
        show that the client is still there; an event first when both are there."""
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
            # From a file, a line read while the player is not asked stays for the next question.
            if self.typing is None:
                if not self.keyboard.started:
                    await self.keyboard.start()
                self.typing = asyncio.ensure_future(self.keyboard.line())
            waits.add(self.typing)
        now = asyncio.get_running_loop().time()
        offer = self.offer_at
        if asked or offer is None or self.offered or self.auto:
            offer = None
        claim = None if self.claimable or self.sent is not None else self.claim_at
        due = min(
            self.last_sent + self.keepalive,
            offer if offer is not None else float("inf"),
            claim if claim is not None else float("inf"),
        )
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
        if claim is not None and asyncio.get_running_loop().time() >= claim:
            return Claimable()
        return Quiet()

    async def ask(self, request: dict[str, Any], what: str) -> None:
        self.sent = what
        await self.send(request)

    async def leave(self) -> int:
        await self.send({"op": "leave"})
        self.forget_seat()
        return 0

    async def typed(self, text: str | None) -> int | None:
        """A line the player typed when asked."""
        if text is None:
            return await self.leave()
        word = text.lower()
        text = text.upper()
        if self.over:
            if word == REMATCH:
                await self.ask({"op": REMATCH}, REMATCH)
                print("Rematch offered: waiting for your opponent to accept it.")
            elif text:
                print(f"{printable(text)}: the game is over; type rematch, or end the input.")
        elif text in ("?", "HELP"):
            if self.table.legal is not None:
                print(wrapped("Legal moves: ", [printable(m) for m in self.table.legal]))
                if self.table.kind == "person":
                    print("Or type resign, abort (before each side has moved) or claim.")
            else:
                print("No moves until an opponent joins; type computer to play the computer.")
        elif word in ENDING and self.table.kind == "person":
            await self.ask({"op": word}, word)
        elif text == COMPUTER.upper():
            await self.ask({"op": "computer"}, COMPUTER)
        elif text:
            await self.ask({"op": "move", "move": text}, text)
        return None

    async def unasked(self, text: str | None) -> int | None:
        """A line the player typed while the client did not ask for one: dropped, and said so,
        since the position it was meant for is not the one it would be played on. The end of
        input still leaves, and the computer may be let in while nobody has come."""
        if text is None:
            return await self.leave()
        if not text:
            return None
        word = text.upper()
        if word == COMPUTER.upper() and self.table.waiting_for_opponent and self.sent is None:
            await self.ask({"op": "computer"}, COMPUTER)
        elif (
            text.lower() in ENDING
            and self.player
            and self.table.kind == "person"
            and (self.sent is None and not self.over)
        ):
            # Ending the game needs no turn: a resign (or a claim) is sent whenever typed.
            await self.ask({"op": text.lower()}, text.lower())
        elif word in ("?", "HELP"):
            print(f"No moves to list: {self.waiting_for()}.")
        else:
            print(f"{printable(text)}: dropped, not your turn ({self.waiting_for()}).")
        return None

    def waiting_for(self) -> str:
        """Why the client asks the player nothing now."""
        table = self.table
        if self.sent is not None:
            return f"{printable(self.sent)} is not answered yet"
        if table.waiting_for_opponent:
            return "no opponent has joined yet"
        if table.side is not None and table.to_move != table.side:
            return f"{table.to_move} is to move"
        return "the server has not asked for a move"

    async def received(self, event: dict[str, Any] | Garbled | None) -> int | None:
        """Shows what the server sent and keeps what it says; the exit status once the session
        is over."""
        if event is None:
            return await self.dropped()
        if isinstance(event, Garbled):
            print(f"{event.problem}; leaving.", file=sys.stderr)
            return 1
        kind = event.get("event")
        if kind in ("seeking", "unseeking", "paired", "rematch"):
            try:
                return await self.lobby(event)
            except (KeyError, TypeError, AttributeError):
                return unreadable(event)
        if isinstance(kind, str) and kind not in KNOWN_EVENTS:
            # A newer server may tell more than this client reads.
            line = printable(json.dumps(event, ensure_ascii=False))[:200]
            warn(f"skipped an event this client does not know: {line}")
            return None
        try:
            if kind == "over":
                self.table.note = None
            self.table.tell_note()
            if kind == "error":
                return self.refused(event)
            if kind == "joined" and self.over:
                # The rematch: a new game, a new deal, the sides swapped.
                self.over = False
                self.sent = None
                self.table.deal = Deal()
                self.table.seen = 0
                print("Rematch accepted: a new game, sides swapped.")
            if kind == "joined" and isinstance(event.get("token"), str):
                # Kept before anything is said, so that a client seen to have its seat has it.
                self.keep_seat(event)
            was_waiting = self.table.waiting_for_opponent
            self.table.show(event)
        except (KeyError, TypeError, AttributeError):
            return unreadable(event)
        if kind == "joined":
            self.in_room = True
            self.restarting = None
            self.retry_step = RETRY_FIRST
            if self.table.waiting_for_opponent and self.table.wait is not None:
                self.offer_at = asyncio.get_running_loop().time() + self.table.wait
        if kind in ("joined", "over") or (kind == "seat" and event.get("side") != self.table.side):
            self.away(event)
        if kind == "over":
            self.forget_seat()
            self.sent = None
            if self.table.clock is None or self.auto or self.table.side is None:
                return 0
            # A game between strangers ends with the offer of another, sides swapped.
            self.over = True
            return None
        if kind in ("moved", "turn", "rejected"):
            if self.sent == COMPUTER and was_waiting and self.table.waiting_for_opponent:
                self.table.computer_took()
            # A rejected move in --auto mode means the server and its own list disagree: stop.
            if kind == "rejected" and self.auto:
                return 1
            self.sent = None
        return None

    def away(self, event: dict[str, Any]) -> None:
        """When the opponent away may be claimed from: `claim_after` seconds from their seat's
        going away; never once they are back, or the game is over."""
        after = event.get("claim_after")
        away = event.get("event") == "seat" and event.get("state") == "away"
        self.claimable = False
        self.claim_at = None
        if away and isinstance(after, (int, float)) and self.table.kind == "person":
            self.claim_at = asyncio.get_running_loop().time() + float(after)

    async def lobby(self, event: dict[str, Any]) -> int | None:
        """The events of the search for a stranger, and of the rematch at a game's end."""
        kind = event["event"]
        if kind == "seeking":
            waiting = event["waiting"]
            count = waiting.get(self.seek) if isinstance(waiting, dict) else None
            if count != self.waiting or self.waiting is None:
                self.waiting = count
                print(f"Looking for an opponent… ({seconds(count)} waiting)")
        elif kind == "paired":
            return await self.paired(event)
        elif kind == "rematch" and event.get("by") != self.table.side:
            print(
                f"{printable(event['by'])} offers a rematch: type rematch to accept it,"
                " sides swapped."
            )
        return None

    async def paired(self, event: dict[str, Any]) -> int | None:
        """A stranger is found: the room is joined with the seat's token, as a seat comes
        back, over a connection of its own (a proxy sends it where the room is)."""
        room, side, token = event["room"], event["side"], event["token"]
        if not (isinstance(room, str) and side in SIDES and isinstance(token, str)):
            raise TypeError("a pairing names a room, a side and a token")
        print(
            f"Paired on a {printable(event.get('clock', self.seek))} clock: room"
            f" {printable(room)}, you play {side}."
        )
        self.seek = None
        self.room = room
        self.table.code = room
        self.table.token = token
        if TOKEN_PATTERN.fullmatch(token):
            self.seats.keep(self.server, room, side, token, self.table.deal.written())
        assert self.writer is not None
        self.writer.close()
        problem = await self.connect(self.rejoining())
        if problem is not None:
            print(
                f"cannot connect to {self.host}:{self.port}: {reason_of(problem)}; the game"
                f" in room {printable(room)} is kept for a while.",
                file=sys.stderr,
            )
            return 1
        return None

    def keep_seat(self, event: dict[str, Any]) -> None:
        token, side = event["token"], event["side"]
        if TOKEN_PATTERN.fullmatch(token) and side in SIDES:
            self.table.deal.squares(event)
            self.seats.keep(self.server, self.room, side, token, self.table.deal.written())

    def refused(self, event: dict[str, Any]) -> int | None:
        """An error from the server, decided on its code: the refusal of what the client asked,
        said and asked again; anything else ends the session, with the reason. An old server's
        error has no code: a refusal when the client asked something in its room."""
        code, text = event.get("code"), printable(event["message"])
        if not isinstance(code, str):
            code = None
        refusal = code in REQUEST_REFUSALS or code is None
        if self.sent in (*ENDING, REMATCH):
            # Whatever the server's reason to refuse ending the game so, the game goes on.
            refusal = code not in RESTARTS and code != Code.SEAT_TAKEN
        if self.in_room and self.sent is not None and refusal:
            print(f"{printable(self.sent)}: {text}")
            self.sent = None
            # In --auto mode the client asked what its own list allowed: asking again would loop.
            return 1 if self.auto else None
        print(f"Server: {text}")
        if code in RESTARTS:
            self.restart(code)
            return None
        if code == Code.SEAT_TAKEN:
            print("The game goes on in the window that took the seat; this one stops.")
        elif code in NO_SEAT and self.with_token and not self.in_room:
            self.forget_seat()
            room = printable(self.room)
            if code == Code.GAME_ENDED:
                reason = event.get("reason")
                said = f": {printable(reason)}" if reason is not None else ""
                print(
                    f"Your game in room {room} ended while you were away{said};"
                    f" {ending(reason, event.get('winner'))}."
                )
            else:
                print(f"Your seat in room {room} is gone; start again for a new game.")
        return 1

    def rejoining(self) -> dict[str, Any]:
        """The join that gets the seat back: with its token, or the join first asked (a
        watcher's, or one that no seat answered yet)."""
        token = self.table.token
        if token is None:
            return self.join
        return {
            "op": "join",
            "room": self.table.code or self.room,
            "depth": self.join["depth"],
            "token": token,
        }

    def restart(self, code: str) -> None:
        """The server lets go of the game it keeps, and closes the connection next: the client
        asks nothing meanwhile, and reconnects once it is closed."""
        if self.restarting is None:
            self.give_up_at = asyncio.get_running_loop().time() + self.reconnect_for
        self.restarting = code
        self.in_room = False
        self.sent = None
        self.table.legal = None
        side = self.table.side
        where = f"room {printable(self.table.code or self.room)}" + (f" as {side}" if side else "")
        print(f"{RESTARTS[code]}: reconnecting to {where}.")

    async def reconnect(self) -> int | None:
        """Connects again after a restart, and rejoins: waits before each attempt, longer
        each time, until --reconnect-for has gone by since the server let go."""
        assert self.writer is not None
        self.writer.close()
        loop = asyncio.get_running_loop()
        while True:
            left = self.give_up_at - loop.time()
            if left <= 0:
                print(
                    f"{self.host}:{self.port} did not take the game back in"
                    f" {seconds(self.reconnect_for)} s; this room is lost.",
                    file=sys.stderr,
                )
                return 1
            step, self.retry_step = self.retry_step, min(RETRY_MOST, self.retry_step * 2)
            await asyncio.sleep(min(left, step * random.uniform(0.5, 1)))
            problem = await self.connect(self.rejoining())
            if problem is None:
                return None
            print(f"Cannot reach {self.host}:{self.port} yet ({reason_of(problem)}); trying again.")

    async def dropped(self) -> int | None:
        """The connection ended: after a restart the client reconnects; without a word, the
        seat is rejoined once, with its token."""
        if self.restarting is not None:
            return await self.reconnect()
        token = self.table.token
        if token is None or self.rejoined:
            print(LOST, file=sys.stderr)
            return 1
        self.rejoined = True
        code = self.table.code or self.room
        side = self.table.side or "your seat"
        print(f"The connection dropped; rejoining room {printable(code)} as {side}.")
        assert self.writer is not None
        self.writer.close()
        self.sent = None
        self.table.legal = None
        problem = await self.connect(self.rejoining())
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
    reconnect_for: float = RECONNECT_FOR,
    clock: str | None = None,
) -> int:
    session = Session(
        host,
        port,
        room,
        depth,
        side,
        opponent,
        auto,
        keepalive,
        Seats.of_user(),
        reconnect_for,
        clock,
    )
    return await session.run()


OPPONENT = options.Option(
    ("--opponent",),
    "who plays against you: the computer, a person who joins the same room, nobody"
    " (watch the room; the computer plays itself in a new one), or anyone (a stranger who"
    " seeks the same --clock: no --room)",
    default="computer",
    choices=(*KINDS, ANYONE),
)
FIRST_CONTROL = clocks.parse_controls(clocks.DEFAULT_CONTROLS)[0].text


def time_control(text: str) -> str:
    try:
        return clocks.TimeControl.parse(text).text
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None


def parser() -> argparse.ArgumentParser:
    return options.parser(
        "client of the kelmo room server",
        options.Option(("--host",), "address of the room server", default=DEFAULT_HOST),
        options.ROOMS_PORT.but(help="port of the room server"),
        options.Option(("--room",), "the room to open or join (not with --opponent anyone)"),
        OPPONENT,
        options.Option(
            ("--clock",),
            "with --opponent anyone: the time control to play, minutes+seconds added a move"
            f" (default {FIRST_CONTROL}, the server's first)",
            type=time_control,
        ),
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
        options.Option(
            ("--reconnect-for",),
            "seconds the client keeps trying to get its game back from a server that restarts"
            " (or hands the game to another, or cannot save games for a while)",
            default=RECONNECT_FOR,
            type=options.positive_float,
        ),
    )


def main(argv: list[str] | None = None) -> int:
    arguments = parser()
    args = arguments.parse_args(argv)
    if (args.opponent == ANYONE) == (args.room is not None):
        arguments.error("give a --room, or --opponent anyone (who finds the room), not both")
    if args.clock is not None and args.opponent != ANYONE:
        arguments.error("--clock is the time control sought with --opponent anyone")
    try:
        return asyncio.run(
            play(
                args.host,
                args.port,
                args.room or "",
                args.depth,
                args.side,
                args.auto,
                args.opponent,
                args.keepalive,
                args.reconnect_for,
                args.clock,
            )
        )
    except KeyboardInterrupt:
        print()
        return 130


if __name__ == "__main__":
    sys.exit(main())
