"""A game session told as the events both servers send (room_server.py, web/server.py).

    import game_events as events
    events.joined("sala-1", game)        # {"event": "joined", "room": ..., "board": ...}
    events.after_move(game, "B3")        # "rejected", or "moved" and what follows it
    events.replies(game)                 # the computer's "moved"s, then "turn" or "over"

Each event is a dictionary ready for json.dumps; how it travels (lines on TCP, WebSocket
messages) is the server's business. The servers tell the board differently, so every event
that carries the position takes a `position` function: `board` (the room server's) gives only
"board": str(board); the web server adds the fields its page draws. The checks of a request's
fields that both protocols share are here too, raising ProtocolError with the text that goes
back to the client.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

from kelmo_game import GameSession, Ply, name

Event = dict[str, Any]
Position = Callable[[GameSession], Event]


class ProtocolError(Exception):
    """A request that the protocol does not allow; its text goes back to the client."""


def board(game: GameSession) -> Event:
    return {"board": game.picture()}


def joined(room: str, game: GameSession, position: Position = board, **extra: Any) -> Event:
    """The game just dealt in `room`; `extra` fields stand between the side and the position."""
    assert game.human is not None
    event: Event = {"event": "joined", "room": room, "depth": game.depth}
    event.update(side=name(game.human), **extra, **position(game))
    return event


def moved(game: GameSession, ply: Ply, position: Position = board) -> Event:
    return {"event": "moved", "by": ply.by, "move": ply.move, **position(game)}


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
    return [moved(game, game.history[-1], position), *replies(game, position)]


def replies(game: GameSession, position: Position = board) -> list[Event]:
    """The computer's moves until the client is to move or the game is over, then the event
    that says which."""
    events: list[Event] = []
    while not game.over and not game.human_to_move:
        # Each search holds the interpreter lock: the whole process waits here.
        events.append(moved(game, game.computer_move(), position))
    outcome = game.outcome()
    if outcome is None:
        events.append({"event": "turn", "legal": game.legal_moves()})
    else:
        events.append(
            {
                "event": "over",
                "reason": outcome.reason,
                "material": outcome.material,
                "winner": outcome.winner_name,
            }
        )
    return events


def left() -> Event:
    return {"event": "left"}


def error(message: str) -> Event:
    return {"event": "error", "message": message}


def json_object(text: str | bytes, problem: str) -> dict[str, Any]:
    """The JSON object in `text`; ProtocolError(problem) for anything else."""
    try:
        request = json.loads(text)
    # Deeply nested arrays exhaust the decoder's recursion well within any size limit.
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
