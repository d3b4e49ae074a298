"""What clients and servers say to each other, for both servers: the requests (one validation
of each), the events, the error codes and the words clients know.

    protocol = Protocol(ROOM_OPS, not_json="a request is one JSON object per line", max_depth=6)
    request = protocol.parse(line)      # a Join, Move, ...; or ProtocolError with its code

A request is a JSON object with an "op" and the fields that op takes, nothing else; it is read
into one of the typed requests (`Request`). Each field is checked by one function here, so both
servers refuse a bad "depth", "side", "room", "token" or "move" with the same words and code.
`REQUESTS`, `EVENTS` and `CODES` are the vocabulary as data, each entry with what it means.
"""

from __future__ import annotations

import json
import re
import unicodedata
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from enum import StrEnum
from typing import Any, Literal, get_args

from kelmo_server.game import DEFAULT_DEPTH


class Code(StrEnum):
    """Why a request was refused: the "code" of every "error" and "rejected" event, which
    clients decide on (the "message" beside it is for people and may be reworded). The codes of
    the limits are also the "limit" label of their refusals in the log and the metrics."""

    BAD_REQUEST = "bad_request"
    UNKNOWN_OP = "unknown_op"
    NOT_IN_ROOM = "not_in_room"
    IN_ROOM = "in_room"
    NO_ROOM = "no_room"
    BAD_TOKEN = "bad_token"
    ROOM_TAKEN = "room_taken"
    ROOM_FULL = "room_full"
    WATCHING = "watching"
    NO_OPPONENT = "no_opponent"
    NOT_YOUR_TURN = "not_your_turn"
    NO_FREE_SEAT = "no_free_seat"
    GAME_OVER = "game_over"
    SEAT_TAKEN = "seat_taken"
    GAME_ENDED = "game_ended"
    ILLEGAL_MOVE = "illegal_move"
    SHUTTING_DOWN = "shutting_down"
    CANNOT_ABORT = "cannot_abort"
    CANNOT_CLAIM = "cannot_claim"
    NO_REMATCH = "no_rematch"
    NOT_SEEKING = "not_seeking"
    SEEKING = "seeking"
    SERVER_RESTARTING = "server_restarting"
    MOVED_ELSEWHERE = "moved_elsewhere"
    STORE_UNAVAILABLE = "store_unavailable"
    # The limits.
    ROOMS = "rooms"
    CONNECTIONS = "connections"
    RATE = "rate"
    IDLE = "idle"
    JOIN = "join"
    MESSAGE_SIZE = "message_size"
    DEPTH = "depth"
    SOURCE_CONNECTIONS = "source_connections"
    SOURCE_ROOMS = "source_rooms"
    SOURCE_RATE = "source_rate"
    PROXY_HEADER = "proxy_header"
    ORIGIN = "origin"
    UPGRADE = "upgrade"
    HAND_OFF = "hand_off"
    DRAINING = "draining"


# What each code means, for whoever documents or checks the protocol.
CODES: Mapping[Code, str] = {
    Code.BAD_REQUEST: "not JSON, not an object, an unknown field or a field's value invalid",
    Code.UNKNOWN_OP: "an op the server does not know; nothing else happens",
    Code.NOT_IN_ROOM: "a request for a room before joining one",
    Code.IN_ROOM: "a join while in a room already",
    Code.NO_ROOM: "a join with a token of a room that is not open here",
    Code.BAD_TOKEN: "a join with a token that holds no seat in the room",
    Code.ROOM_TAKEN: "a game against the computer in a room that is open already",
    Code.ROOM_FULL: "a room that holds as many watchers as it may",
    Code.WATCHING: "a move by a watcher",
    Code.NO_OPPONENT: "a move before the other seat is taken",
    Code.NOT_YOUR_TURN: "a move by the seat not to move",
    Code.NO_FREE_SEAT: "the computer asked for where no seat is free",
    Code.GAME_OVER: "a move after the game ended",
    Code.SEAT_TAKEN: "the seat was taken back on a newer connection",
    Code.GAME_ENDED: 'a seat came back to a game that ended while it was away ("winner", "reason")',
    Code.ILLEGAL_MOVE: "a move the rules refuse (the code of every rejected event)",
    Code.SHUTTING_DOWN: "the server stops",
    Code.CANNOT_ABORT: "an abort once each side has moved, or with no game: resign instead",
    Code.CANNOT_CLAIM: "a claim while the other seat is here, or not away for --claim-after yet",
    Code.NO_REMATCH: "a rematch with no game just ended against a person, or past the offers",
    Code.NOT_SEEKING: "an unseek while not in the lobby's queue",
    Code.SEEKING: "a seek while queued already or in a room",
    Code.SERVER_RESTARTING: "the server stops but keeps the game: reconnect with the seat's token",
    Code.MOVED_ELSEWHERE: "another server plays this game now: reconnect with the seat's token",
    Code.STORE_UNAVAILABLE: "the game cannot be saved just now: nothing was played; reconnect",
    Code.ROOMS: "the worker has as many rooms open as it may",
    Code.CONNECTIONS: "the worker has as many connections open as it may",
    Code.RATE: "the connection sent more requests a second than it may",
    Code.IDLE: "nothing heard for the idle time, or answers left unread",
    Code.JOIN: "no game joined in the join time",
    Code.MESSAGE_SIZE: "a request longer than the message limit",
    Code.DEPTH: "a depth beyond the server's deepest",
    Code.SOURCE_CONNECTIONS: "the address has as many connections open as it may",
    Code.SOURCE_ROOMS: "the address has as many rooms open as it may",
    Code.SOURCE_RATE: "the address sent more requests a second than it may",
    Code.PROXY_HEADER: "a trusted proxy's connection without a valid PROXY header",
    Code.ORIGIN: "a page of another site",
    Code.UPGRADE: "a WebSocket handshake of another version, or of HTTP/1.0",
    Code.HAND_OFF: "the room's worker could not be reached",
    Code.DRAINING: "the server is draining: no new games here",
}

# The codes of refusals by a limit rather than of requests the protocol does not allow.
LIMITS = frozenset(
    {
        Code.ROOM_FULL,
        Code.ROOMS,
        Code.CONNECTIONS,
        Code.RATE,
        Code.IDLE,
        Code.JOIN,
        Code.MESSAGE_SIZE,
        Code.DEPTH,
        Code.SOURCE_CONNECTIONS,
        Code.SOURCE_ROOMS,
        Code.SOURCE_RATE,
        Code.PROXY_HEADER,
        Code.ORIGIN,
        Code.UPGRADE,
        Code.HAND_OFF,
        Code.DRAINING,
    }
)

SHUTTING_DOWN = "server shutting down"
DRAINING = "server draining: no new games here, try again"
# What a game's players are told when its server gives it up but keeps it in the store, so that
# they take it back wherever they reconnect (the codes of the same names).
SERVER_RESTARTING = "server restarting: reconnect to go on"
MOVED_ELSEWHERE = "this game is played on another server now: reconnect to go on"
STORE_UNAVAILABLE = "games cannot be saved just now: nothing was played, try again shortly"


class ProtocolError(Exception):
    """A request that the protocol or the room does not allow: its text, code and any more
    `told` (fields of the error event) go back to the client."""

    def __init__(
        self, message: str, code: Code = Code.BAD_REQUEST, told: Mapping[str, Any] | None = None
    ) -> None:
        super().__init__(message)
        self.code = code
        self.told: Mapping[str, Any] = told or {}


class Refused(ProtocolError):
    """A request a limit of the server refuses; its code is the limit's."""

    def __init__(self, limit: Code, message: str) -> None:
        assert limit in LIMITS, limit
        super().__init__(message, limit)

    @property
    def limit(self) -> Code:
        return self.code


# The words clients know: the sides, the side of a watcher, and the kinds of room.
SIDES = ("A", "B")
WATCHING = "watching"
SEAT_TAKEN = "this seat was taken by a newer connection"
# What a room is: a person against the computer, two people, or the computer against itself.
Kind = Literal["computer", "person", "watch"]
KINDS: tuple[Kind, ...] = get_args(Kind)
# The longest room code, in characters once normalised (NFC).
ROOM_LENGTH = 64
# A seat's token: URL-safe base64 as the server makes them, with room to spare.
TOKEN_PATTERN = re.compile(r"[A-Za-z0-9_-]{1,64}")


@dataclass(frozen=True)
class Ping:
    """Is the server serving? Answered "pong" ("draining": true while it drains)."""


@dataclass(frozen=True)
class Join:
    """Join `room` (None on the web, where the URL names it): a new room of `kind` at `depth`
    with the person on `side` (a game against the computer), or a seat or a place to watch in
    one open; with `token`, the seat that token holds."""

    room: str | None = None
    depth: int = DEFAULT_DEPTH
    side: str = "A"
    kind: Kind = "computer"
    token: str | None = None
    # A new room for two's time control ("3+2"), or None: no clock.
    clock: str | None = None


@dataclass(frozen=True)
class Move:
    """Play `move` (a square, or a square and the square it goes to: "B3", "A2A1")."""

    move: str


@dataclass(frozen=True)
class Computer:
    """Let the computer take the free seat of one's room for two."""


@dataclass(frozen=True)
class Leave:
    """Leave one's room; a seat of a game against a person in progress loses it."""


@dataclass(frozen=True)
class Seek:
    """Wait in the lobby for a stranger who asks for the same time control."""

    clock: str


@dataclass(frozen=True)
class Unseek:
    """Leave the lobby's queue."""


@dataclass(frozen=True)
class Resign:
    """Give one's game up: the other side wins."""


@dataclass(frozen=True)
class Abort:
    """End one's game before each side has moved: no result."""


@dataclass(frozen=True)
class Claim:
    """Win the game whose other seat has been away long enough."""


@dataclass(frozen=True)
class Rematch:
    """At a game's end, offer the other player a new game with the sides swapped, or accept
    its offer."""


Request = Ping | Join | Move | Computer | Leave | Seek | Unseek | Resign | Abort | Claim | Rematch


@dataclass(frozen=True)
class Op:
    """An op as one server takes it: the request it makes, the fields it may carry, and those
    it must."""

    request: type[Request]
    fields: frozenset[str] = frozenset()
    required: frozenset[str] = frozenset()


def op(request: type[Request], *fields: str, required: tuple[str, ...] = ()) -> Op:
    return Op(request, frozenset(fields), frozenset(required))


def shared_ops() -> dict[str, Op]:
    """The ops both servers take alike: the lobby's, and those that end or replay a game."""
    return {
        "seek": op(Seek, "clock", required=("clock",)),
        "unseek": op(Unseek),
        "resign": op(Resign),
        "abort": op(Abort),
        "claim": op(Claim),
        "rematch": op(Rematch),
    }


# The wire's name of a request's field, where the two differ: "opponent" is what the first
# clients sent, and stays.
WIRE_NAMES = {"kind": "opponent"}
ATTRIBUTES = {wire: attribute for attribute, wire in WIRE_NAMES.items()}


@dataclass(frozen=True)
class Entry:
    """One request or event of the vocabulary: what it means and what each field holds."""

    meaning: str
    fields: Mapping[str, str]


# Every request either server takes, by op: kelmo-rooms takes them all, kelmo-web all but
# "ping" and without "room" (its URL names the room).
REQUESTS: Mapping[str, Entry] = {
    "ping": Entry("is the server serving?", {}),
    "join": Entry(
        "join a room: a new one, a seat, a seat back, or a place to watch",
        {
            "room": "the room's code (kelmo-rooms; kelmo-web takes it from /ws?room=CODE)",
            "depth": "the computer's search depth, 1 to the server's --max-depth",
            "side": '"A" (first to move, the default) or "B": the person\'s side',
            "opponent": '"computer" (the default), "person" or "watch": the kind of a new room',
            "token": "a seat's token, to take the seat back",
            "clock": 'a new room for two\'s time control, minutes+seconds ("5+3"); none: no clock',
        },
    ),
    "move": Entry("play a move in one's room", {"move": 'a square, or two: "B3", "A2A1"'}),
    "computer": Entry("let the computer take the free seat of one's room for two", {}),
    "leave": Entry("leave one's room (a game against a person in progress is lost)", {}),
    "seek": Entry(
        "wait in the lobby for a stranger with the same time control",
        {"clock": "one of the server's --time-controls"},
    ),
    "unseek": Entry("leave the lobby's queue", {}),
    "resign": Entry("give one's game up: the other side wins", {}),
    "abort": Entry("end one's game before each side has moved: no result", {}),
    "claim": Entry("win a game whose other seat has been away for --claim-after seconds", {}),
    "rematch": Entry(
        "at a game's end: offer a new game with the sides swapped, or accept the offer", {}
    ),
}

# Every event either server sends, by name. kelmo-web adds "max_depth" to "joined" and
# "squares" and "material" to each event that carries "board".
EVENTS: Mapping[str, Entry] = {
    "joined": Entry(
        "the whole state of the room, to whoever joins it",
        {
            "room": "the room's code",
            "game": "the game's id in the store, its record at /games/ID (kept games only)",
            "depth": "the computer's search depth",
            "side": '"A", "B" or "watching"',
            "max_depth": "the server's deepest search (kelmo-web)",
            "opponent": '"computer", "person" or "watch": the kind of the room',
            "to_move": '"A" or "B"',
            "seats": 'each side\'s seat: "here", "away", "free" or "computer"',
            "history": 'the moves so far, each {"by", "move", "action", "text"}',
            "seat_grace": "seconds a seat whose connection is lost waits for its player",
            "clock": 'the game\'s time control ("3+2"; absent: no clock)',
            "clocks": 'each side\'s seconds left, {"A": s, "B": s}; the side to move\'s runs',
            "opponent_wait": "seconds before a person alone is offered the computer",
            "token": "the seat's token, sent once, to take the seat back",
            "board": "str(board): the position as text",
            "squares": 'A1 to C4, each {"square", "state", "owner", "kind"} (kelmo-web)',
            "material": '{"A": points, "B": points} (kelmo-web)',
        },
    ),
    "moved": Entry(
        "a move played, to everyone in the room",
        {
            "by": '"A" or "B"',
            "move": "the move in notation",
            "action": '"played", "took" or "turned"',
            "text": 'the move in words for the viewer ("B took your face-down Normal on C2")',
            "board": "the position after it",
            "squares": "as in joined (kelmo-web)",
            "material": "as in joined (kelmo-web)",
            "clocks": "each side's seconds left after it (a game with a clock)",
        },
    ),
    "turn": Entry(
        "the seat to move is told so",
        {"legal": "its legal moves", "clocks": "each side's seconds left (a game with a clock)"},
    ),
    "seat": Entry(
        "a seat filled, gone away, back, or taken by the computer",
        {
            "side": '"A" or "B"',
            "state": '"here", "away", "free" or "computer"',
            "grace": "seconds an away seat waits (with state away)",
            "claim_after": "seconds from now until the other may claim the win (state away)",
        },
    ),
    "seeking": Entry(
        "one is in the lobby's queue; told again as the numbers change",
        {"clock": "the time control asked for", "waiting": "the number waiting, by control"},
    ),
    "unseeking": Entry("one has left the lobby's queue", {}),
    "paired": Entry(
        "a stranger was found: join the room with the token, as a returning seat",
        {
            "room": "the new room's code",
            "side": '"A" or "B"',
            "token": "one's seat's token",
            "clock": "the time control",
        },
    ),
    "rematch": Entry("the other player offers a rematch, sides swapped", {"by": '"A" or "B"'}),
    "rejected": Entry(
        "a move the rules refuse, to the mover; the game waits for another",
        {
            "code": '"illegal_move"',
            "move": "the move refused",
            "message": "the rule's message (Portuguese)",
            "gloss": "its English gloss (kelmo-web)",
        },
    ),
    "over": Entry(
        "the game ended, to everyone in the room; the room is closed",
        {
            "reason": 'how it ended ("B left the game", "a side has no card left"...)',
            "material": '{"A": points, "B": points}',
            "winner": '"A", "B" or null',
            "game": "the game's id in the store (kept games only)",
        },
    ),
    "new_game": Entry(
        "a new game was dealt in the room whose game one saw end",
        {"room": "the room's code", "opponent": "the kind of the new room"},
    ),
    "left": Entry("one left one's room", {}),
    "pong": Entry("the answer to a ping", {"draining": "true while the server drains"}),
    "error": Entry(
        "a request refused, or why the connection ends",
        {
            "code": "what happened, from CODES: clients decide on it",
            "message": "the same in words, for people",
            "winner": 'with code game_ended: "A", "B" or null',
            "reason": "with code game_ended: how the game ended",
        },
    ),
}


def json_object(text: str | bytes, problem: str) -> dict[str, Any]:
    """The JSON object in `text`, which is UTF-8 with no byte order mark whether it came as bytes
    (a line) or text (a WebSocket message); ProtocolError(problem) for anything else."""
    try:
        # json.loads would guess UTF-16 or UTF-32 from bytes and skip a BOM there, but not in a
        # str: decoding first makes both servers read the same requests.
        request = json.loads(text.decode() if isinstance(text, bytes) else text)
    # Deeply nested arrays exhaust the decoder's recursion well within any size limit;
    # UnicodeDecodeError is a ValueError.
    except (ValueError, RecursionError):
        raise ProtocolError(problem) from None
    if not isinstance(request, dict):
        raise ProtocolError(problem)
    return request


def check_unicode(field: str, text: str) -> None:
    """JSON escapes can spell lone surrogates, which have no UTF-8 form: such a text is no move
    and no room name, and could not be echoed back."""
    if text.isascii():
        return
    try:
        text.encode()
    except UnicodeEncodeError:
        raise ProtocolError(f'"{field}" must be Unicode text (it holds a lone surrogate)') from None


def check_depth(depth: object, max_depth: int) -> int:
    # bool is an int to Python but not a depth to a client.
    if type(depth) is not int or not 1 <= depth <= max_depth:
        problem = f'"depth" must be an integer from 1 to {max_depth}'
        if type(depth) is int and depth > max_depth:
            # Deeper than the server searches: a limit, counted as a refusal.
            raise Refused(Code.DEPTH, problem)
        raise ProtocolError(problem)
    return depth


def check_side(side: object) -> str:
    if side not in ("A", "B"):
        raise ProtocolError('"side" must be "A" or "B"')
    assert isinstance(side, str)
    return side


def check_room(room: object) -> str:
    """The room's code in its one spelling: Unicode's composed form (NFC), so that the same
    name typed on two keyboards is one room."""
    if not isinstance(room, str) or not room:
        raise ProtocolError('"room" must be a non-empty string')
    check_unicode("room", room)
    # Bounded before normalising: NFC can grow a text, but only by a few times.
    if len(room) > 4 * ROOM_LENGTH or len(room := unicodedata.normalize("NFC", room)) > ROOM_LENGTH:
        raise ProtocolError(f'"room" must be at most {ROOM_LENGTH} characters')
    return room


def check_kind(kind: object) -> Kind:
    for known in KINDS:
        if kind == known:
            return known
    raise ProtocolError('"opponent" must be "computer", "person" or "watch"')


def check_token(token: object) -> str:
    # Tokens are made by the server (URL-safe base64): anything else holds no seat, and is not
    # compared with one.
    if not isinstance(token, str) or not token:
        raise ProtocolError('"token" must be a non-empty string')
    if TOKEN_PATTERN.fullmatch(token) is None:
        raise ProtocolError('"token" must be a token this server gave (URL-safe base64)')
    return token


def check_move(move: object) -> str:
    if not isinstance(move, str):
        raise ProtocolError('"move" must be a string')
    check_unicode("move", move)
    return move


class Protocol:
    """The requests one server takes: `ops` maps each op to its fields; `not_json` is the
    answer to anything that is not a JSON object; a missing "depth" is `default_depth`, or
    DEFAULT_DEPTH where that is deeper than `max_depth` allows."""

    def __init__(self, ops: Mapping[str, Op], *, not_json: str, max_depth: int) -> None:
        from kelmo_server.clocks import check_clock

        self.ops = ops
        self.not_json = not_json
        self.max_depth = max_depth
        self.default_depth = min(DEFAULT_DEPTH, max_depth)
        self.checks: dict[str, Callable[[object], Any]] = {
            "room": check_room,
            "depth": lambda depth: check_depth(depth, self.max_depth),
            "side": check_side,
            "move": check_move,
            "opponent": check_kind,
            "token": check_token,
            "clock": check_clock,
        }
        self.defaults: dict[str, object] = {
            "depth": self.default_depth,
            "side": "A",
            "opponent": "computer",
            "token": None,
            "clock": None,
        }

    def parse(self, text: str | bytes) -> Request:
        """The typed request `text` holds; ProtocolError (with its code) for anything else."""
        message = json_object(text, self.not_json)
        name = message.get("op")
        if not isinstance(name, str) or name not in self.ops:
            code = Code.UNKNOWN_OP if isinstance(name, str) else Code.BAD_REQUEST
            raise ProtocolError(f"unknown op {name!r}", code)
        spec = self.ops[name]
        unknown = sorted(set(message) - spec.fields - {"op"})
        if unknown:
            raise ProtocolError(f"unknown field {unknown[0]!r} for op {name!r}")
        values: dict[str, Any] = {}
        for field in sorted(spec.fields):
            if field in message or field in spec.required or field not in self.defaults:
                values[field] = self.checks[field](message.get(field))
            else:
                values[field] = self.defaults[field]
        return spec.request(**{ATTRIBUTES.get(f, f): value for f, value in values.items()})
