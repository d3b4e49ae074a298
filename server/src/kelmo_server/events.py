"""A game told as the events both servers send (tcp.py, web.py, through rooms.py).

    from kelmo_server import events
    events.moved(ply, events.board(game), viewer="A")   # {"event": "moved", ..., "board": ...}
    events.turn(game)                                   # {"event": "turn", "legal": [...]}
    events.over(game)                                   # {"event": "over", "reason": ...}

Each event is a dictionary ready for json.dumps; how it travels (lines on TCP, WebSocket
messages) is the server's business. The servers tell the board differently, so each has a
`position` function: `board` (the room server's) gives only "board": str(board); the web server
adds the fields its page draws. What clients send is read by protocol.py.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterable
from typing import Any

from kelmo_server.game import GameSession, Ply, Rejection, Square
from kelmo_server.protocol import Code, ProtocolError

Event = dict[str, Any]
Position = Callable[[GameSession], Event]


class Told(dict[str, Any]):
    """An event sent alike to many (everyone in a room): its JSON text is made once, by the
    first connection that sends it, whatever the number of watchers. Not changed once made."""

    text: str | None = None
    line: bytes | None = None


def text(event: Event) -> str:
    """The event as JSON text, as both servers send it."""
    if not isinstance(event, Told):
        return json.dumps(event, ensure_ascii=False)
    if event.text is None:
        event.text = json.dumps(event, ensure_ascii=False)
    return event.text


def line(event: Event) -> bytes:
    """The event as a line of the room server's protocol: UTF-8 JSON and a line end."""
    if not isinstance(event, Told):
        return text(event).encode() + b"\n"
    if event.line is None:
        event.line = text(event).encode() + b"\n"
    return event.line


def board(game: GameSession) -> Event:
    return {"board": game.picture()}


def moved(ply: Ply, where: Event, *, viewer: str | None = None) -> Event:
    """A move played: by whom, in notation, what it did ("played", "took", "turned") and in
    words for `viewer`, the side the client plays ("B took your face-down Figure on C2"; None
    for a watcher), then the position after it, `where` (a `position` of the game)."""
    return {"event": "moved", **told(ply, viewer), **where}


def told(ply: Ply, viewer: str | None) -> Event:
    """A move as a history entry: by whom, in notation, what it did and in words for `viewer`."""
    return {"by": ply.by, "move": ply.move, "action": ply.action, "text": ply.words(viewer)}


def turn(game: GameSession) -> Event:
    return {"event": "turn", "legal": game.legal_moves()}


def over(game: GameSession, reason: str | None = None) -> Event:
    """How the game ended; with `reason`, a game that ended without a result (a room closed
    before its end): no winner."""
    outcome = game.outcome()
    if outcome is None or reason is not None:
        return {
            "event": "over",
            "reason": reason or "the room closed",
            "material": game.material(),
            "winner": None,
        }
    return {
        "event": "over",
        "reason": outcome.reason,
        "material": outcome.material,
        "winner": outcome.winner_name,
    }


def rejected(rejection: Rejection, *, gloss: bool = False) -> Event:
    """A move the rules refused: the rule's message, with its English gloss if asked."""
    event: Event = {
        "event": "rejected",
        "code": Code.ILLEGAL_MOVE,
        "move": rejection.move,
        "message": rejection.message,
    }
    if gloss:
        event["gloss"] = rejection.gloss
    return event


def counted(number: int, noun: str) -> str:
    """ "1 room", "2 rooms": a count in words a player reads."""
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def left() -> Event:
    return {"event": "left"}


def error(message: str, code: Code) -> Event:
    return {"event": "error", "code": code, "message": message}


def problem(refused: ProtocolError) -> Event:
    """The error event that tells a client why its request was refused."""
    return error(str(refused), refused.code) | dict(refused.told)


def drawn(picture: str, squares: Iterable[Square], material: dict[str, int]) -> Event:
    """A position as the web page draws it: str(board), each square, the material (the game's
    page and a game's record alike)."""
    return {
        "board": picture,
        "squares": [
            {"square": s.name, "state": s.state, "owner": s.owner, "kind": s.kind} for s in squares
        ],
        "material": material,
    }
