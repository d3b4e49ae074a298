"""The record of a stored game on kelmo-web: a page to step through it, and its export.

    records.add_routes(app, store)     # on the app of web.create_app, with the server's store

    GET /games/ID         the page (static/record.html), which reads the export below
    GET /games/ID.json    the export: the game, its deal, and every ply with the position after it
    GET /games/ID.txt     the same as plain text, one line a ply, for people and for diff

Everything is read from the store (store.GameRecord): each position from the picture stored
with its ply, str(board) after it, and the owners and kinds of the deal, which never change
(game.read_deal): nothing is dealt or replayed. The words of a ply are the game page's
(game.Ply.words for a watcher), from the squares before it. The store keeps no address and no
token, only the SHA-256 of a seat's token, which the answers leave out: a seat is "person" or
"computer".

An id that is not one the store makes, or a game the store does not have, is answered 404; a
store that fails (StoreError) 503, and a record this server cannot read 500, each with a short
text. A finished game no longer changes, so its answers may be kept a while; a running one's
are not kept.
"""

from __future__ import annotations

import json
import math
import re
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

from aiohttp import web

from kelmo_server import logs
from kelmo_server.events import drawn
from kelmo_server.game import (
    Card,
    Square,
    described,
    material_of,
    player_named,
    read_deal,
    squares_of,
)
from kelmo_server.rebuild import deal_picture
from kelmo_server.store import GAME_ID_BYTES, GameRecord, Store, StoreError

# In the web's static folder (web.STATIC), whose /static files it loads.
PAGE = Path(__file__).resolve().parent / "static" / "record.html"
# The ids store.new_game_id makes: GAME_ID_BYTES random bytes in unpadded URL-safe base64.
GAME_ID = re.compile(rf"[A-Za-z0-9_-]{{{math.ceil(GAME_ID_BYTES * 4 / 3)}}}")
# The forms of a record, by the suffix of its path.
FORMS = {"": "page", ".json": "json", ".txt": "txt"}
# A finished game's answers may be kept this long: it changes only when the sweep forgets it.
FINISHED_MAX_AGE = 300
NOT_FOUND = "no such game"
STORE_FAILED = "the games cannot be read just now: try again shortly"
DAMAGED = "this game's record cannot be read"
# What a seat's stored value says of it in the answers: never the token's hash.
PERSON, COMPUTER = "person", "computer"
# The text form's value of what a game does not have yet, and of a result it never got.
NOT_YET = "-"
NO_RESULT = "none"

log = logs.get("web")
Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


def add_routes(app: web.Application, store: Store) -> None:
    """GET (and HEAD) /games/ID, /games/ID.json and /games/ID.txt on `app`, read from
    `store`. The page's script and styles are the app's /static files."""
    app.add_routes([web.get("/games/{name}", answer_from(store))])


def answer_from(store: Store) -> Handler:
    async def answer(request: web.Request) -> web.StreamResponse:
        game_id, form = split_name(request.match_info["name"])
        if game_id is None:
            return plain(404, NOT_FOUND)
        try:
            record = await store.load(game_id)
        except StoreError as failure:
            log.warning("store failed", reading="record", error=str(failure))
            return plain(503, STORE_FAILED)
        if record is None:
            return plain(404, NOT_FOUND)
        try:
            exported = export(record)
        except (ValueError, KeyError, IndexError) as damage:
            # A stored picture or move this server cannot read: written by another program.
            log.error("record unreadable", game=game_id, error=repr(damage))
            return plain(500, DAMAGED)
        response: web.StreamResponse
        if form == "page":
            response = web.FileResponse(PAGE)
        elif form == "json":
            response = web.Response(
                text=json.dumps(exported, ensure_ascii=False) + "\n",
                content_type="application/json",
            )
        else:
            response = web.Response(text=as_text(exported), content_type="text/plain")
        response.headers["Cache-Control"] = cache_control(record)
        return response

    return answer


def split_name(name: str) -> tuple[str | None, str]:
    """The game id and the form ("page", "json", "txt") of the last segment of a record's
    path; no id when it is not one the store makes."""
    game_id, dot, suffix = name.partition(".")
    form = FORMS.get(dot + suffix)
    if form is None or GAME_ID.fullmatch(game_id) is None:
        return None, ""
    return game_id, form


def plain(status: int, text: str) -> web.Response:
    response = web.Response(status=status, text=text + "\n", content_type="text/plain")
    response.headers["Cache-Control"] = "no-store"
    return response


def cache_control(record: GameRecord) -> str:
    return f"max-age={FINISHED_MAX_AGE}" if record.over else "no-store"


def utc(seconds: float) -> str:
    """A time as UTC ISO 8601, to the millisecond: 2026-12-19T02:45:47.123Z."""
    whole, milliseconds = divmod(round(seconds * 1000), 1000)
    return f"{time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(whole))}.{milliseconds:03d}Z"


def seat_of(record: GameRecord, side: str) -> str | None:
    """Who took `side`'s seat: "person", "computer", or None for a seat never taken."""
    if side not in record.seats:
        return None
    return COMPUTER if record.seats[side] is None else PERSON


def position(picture: str, cards: list[Card]) -> tuple[dict[str, Any], list[Square]]:
    """A stored picture as the game page draws it (events.drawn), and its squares."""
    squares = squares_of(picture, cards)
    return drawn(picture, squares, material_of(squares)), squares


def export(record: GameRecord) -> dict[str, Any]:
    """The record as the JSON export gives it: the game, the position of its deal, and each
    ply (counted from 0, as stored) with its words and the position after it."""
    dealt = deal_picture(record.deal)
    cards = read_deal(dealt)
    start, before = position(dealt, cards)
    plies = []
    for stored in record.moves:
        ply = described(player_named(stored.side), stored.move, before)
        after, before = position(stored.board, cards)
        plies.append(
            {
                "ply": stored.ply,
                "side": stored.side,
                "move": stored.move,
                "action": ply.action,
                "text": ply.words(),
                "at": utc(stored.at),
                "remaining": stored.remaining,
                **after,
            }
        )
    return {
        "id": record.id,
        "room": record.room,
        "kind": record.kind,
        "depth": record.depth,
        "clock": record.clock,
        "max_plies": record.max_plies,
        "started_at": utc(record.started_at),
        "ended_at": None if record.ended_at is None else utc(record.ended_at),
        "over": record.over,
        "result": record.result,
        "reason": record.reason,
        "plies": record.plies,
        "seats": {side: seat_of(record, side) for side in ("A", "B")},
        "deal": record.deal,
        "start": start,
        "moves": plies,
    }


def time_left(seconds: float | None) -> str:
    """What a move's line says of its mover's clock after it: "  (4:58 left)", or nothing."""
    if seconds is None:
        return ""
    whole = math.ceil(seconds)
    return f"  ({whole // 60}:{whole % 60:02d} left)"


def as_text(exported: dict[str, Any]) -> str:
    """The export as plain text: a header of "name: value" lines, the board of the deal, one
    line a ply ("1. A B2  A played B2", numbered from 1), and the board at the end."""
    if exported["over"]:
        result = exported["result"] or NO_RESULT
    else:
        result = NOT_YET
    seats = ", ".join(f"{side} {taken or NOT_YET}" for side, taken in exported["seats"].items())
    header = [
        ("id", exported["id"]),
        ("room", exported["room"]),
        ("kind", exported["kind"]),
        ("depth", exported["depth"]),
        *([("clock", exported["clock"])] if exported["clock"] else []),
        ("seats", seats),
        ("started", exported["started_at"]),
        ("ended", exported["ended_at"] or NOT_YET),
        ("result", result),
        ("reason", exported["reason"] or NOT_YET),
        ("plies", exported["plies"]),
    ]
    lines = [f"{name}: {value}" for name, value in header]
    moves = [
        f"{m['ply'] + 1}. {m['side']} {m['move']}  {m['text']}{time_left(m['remaining'])}"
        for m in exported["moves"]
    ]
    final = exported["moves"][-1]["board"] if exported["moves"] else exported["start"]["board"]
    parts = ["\n".join(lines), exported["start"]["board"].rstrip("\n")]
    if moves:
        parts.append("\n".join(moves))
    parts.append(final.rstrip("\n"))
    return "\n\n".join(parts) + "\n"
