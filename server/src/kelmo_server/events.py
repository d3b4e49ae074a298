"""A game session told as the events both servers send (rooms.py, web.py).

    from kelmo_server import events
    events.joined("sala-1", game)        # {"event": "joined", "room": ..., "board": ...}
    events.after_move(game, "B3")        # "rejected", or "moved" and what follows it
    events.replies(game)                 # the computer's "moved"s, then "turn" or "over"

Each event is a dictionary ready for json.dumps; how it travels (lines on TCP, WebSocket
messages) is the server's business. The servers tell the board differently, so every event
that carries the position takes a `position` function: `board` (the room server's) gives only
"board": str(board); the web server adds the fields its page draws. What clients send is read
by protocol.py.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from kelmo_server.game import GameSession, Ply, name

Event = dict[str, Any]
Position = Callable[[GameSession], Event]


def board(game: GameSession) -> Event:
    return {"board": game.picture()}


def joined(room: str, game: GameSession, position: Position = board, **extra: Any) -> Event:
    """The game just dealt in `room`; `extra` fields stand between the side and the position."""
    assert game.human is not None
    event: Event = {"event": "joined", "room": room, "depth": game.depth}
    event.update(side=name(game.human), **extra, **position(game))
    return event


def moved(
    game: GameSession, ply: Ply, position: Position = board, *, viewer: str | None = None
) -> Event:
    """A move played: by whom, in notation, what it did ("played", "took", "turned") and in
    words for `viewer`, the side the client plays ("B took your face-down Figure on C2"; None
    for a watcher), then the position."""
    return {"event": "moved", **told(ply, viewer), **position(game)}


def told(ply: Ply, viewer: str | None) -> Event:
    """A move as a history entry: by whom, in notation, what it did and in words for `viewer`."""
    return {"by": ply.by, "move": ply.move, "action": ply.action, "text": ply.words(viewer)}


def human(game: GameSession) -> str | None:
    return None if game.human is None else name(game.human)


def after_move(
    game: GameSession, move: str, position: Position = board, *, gloss: bool = False
) -> list[Event]:
    """The client's move and what follows it, or its rejection: the rule's message (with its
    English gloss if asked), the game waiting for another move."""
    rejection = game.play(move)
    if rejection is not None:
        rejected: Event = {"event": "rejected", "move": move, "message": rejection.message}
        if gloss:
            rejected["gloss"] = rejection.gloss
        return [rejected]
    return [moved(game, game.history[-1], position, viewer=human(game)), *replies(game, position)]


def replies(game: GameSession, position: Position = board) -> list[Event]:
    """The computer's moves until the client is to move or the game is over, then the event
    that says which."""
    events: list[Event] = []
    while not game.over and not game.human_to_move:
        # Each search holds the interpreter lock: the whole process waits here.
        events.append(moved(game, game.computer_move(), position, viewer=human(game)))
    events.append(turn(game) if game.outcome() is None else over(game))
    return events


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


def counted(number: int, noun: str) -> str:
    """ "1 room", "2 rooms": a count in words a player reads."""
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def left() -> Event:
    return {"event": "left"}


def error(message: str) -> Event:
    return {"event": "error", "message": message}
