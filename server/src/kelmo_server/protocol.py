"""What clients send: one validation of every request, for both servers.

    protocol = Protocol(ROOM_OPS, not_json="a request is one JSON object per line", max_depth=6)
    request = protocol.parse(line)      # a Request, or ProtocolError with the text to send back

A request is a JSON object with an "op" and the fields that op takes, nothing else. Each field
is checked by one function here, so both servers refuse a bad "depth", "side", "room" or "move"
with the same words; what a server does with a valid request is its own business.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, Literal, get_args

from kelmo_server.game import DEFAULT_DEPTH


class ProtocolError(Exception):
    """A request that the protocol does not allow; its text goes back to the client."""


@dataclass(frozen=True)
class Request:
    """A valid request: its op and the fields that op took (None where it took none)."""

    op: str
    room: str | None = None
    depth: int | None = None
    side: str | None = None
    move: str | None = None
    opponent: Opponent | None = None
    token: str | None = None


@dataclass(frozen=True)
class Op:
    """The fields an op may carry, and those it must."""

    fields: frozenset[str] = frozenset()
    required: frozenset[str] = frozenset()


def op(*fields: str, required: tuple[str, ...] = ()) -> Op:
    return Op(frozenset(fields), frozenset(required))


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
        raise ProtocolError(f'"depth" must be an integer from 1 to {max_depth}')
    return depth


def check_side(side: object) -> str:
    if side not in ("A", "B"):
        raise ProtocolError('"side" must be "A" or "B"')
    assert isinstance(side, str)
    return side


def check_room(room: object) -> str:
    if not isinstance(room, str) or not room:
        raise ProtocolError('"room" must be a non-empty string')
    check_unicode("room", room)
    return room


# Whom a join plays: the kinds of room (tables.py).
Opponent = Literal["computer", "person", "watch"]
OPPONENTS: tuple[Opponent, ...] = get_args(Opponent)


def check_opponent(opponent: object) -> Opponent:
    for known in OPPONENTS:
        if opponent == known:
            return known
    raise ProtocolError('"opponent" must be "computer", "person" or "watch"')


def check_token(token: object) -> str:
    # Tokens are made by the server (URL-safe base64); anything else holds no seat anyway.
    if not isinstance(token, str) or not token:
        raise ProtocolError('"token" must be a non-empty string')
    check_unicode("token", token)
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
        self.ops = ops
        self.not_json = not_json
        self.max_depth = max_depth
        self.default_depth = min(DEFAULT_DEPTH, max_depth)
        self.checks: dict[str, Callable[[object], Any]] = {
            "room": check_room,
            "depth": lambda depth: check_depth(depth, self.max_depth),
            "side": check_side,
            "move": check_move,
            "opponent": check_opponent,
            "token": check_token,
        }
        self.defaults: dict[str, object] = {
            "depth": self.default_depth,
            "side": "A",
            "opponent": "computer",
            "token": None,
        }

    def parse(self, text: str | bytes) -> Request:
        message = json_object(text, self.not_json)
        name = message.get("op")
        if not isinstance(name, str) or name not in self.ops:
            raise ProtocolError(f"unknown op {name!r}")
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
        return Request(name, **values)
