"""The conversation both servers hold: each request's case, whom the idle limit closes, and
how a refusal is counted; with sessions that record what they are sent and a time the test
sets."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import pytest

from kelmo_server import logs, metrics, serving
from kelmo_server.conversation import ROOMS_DIALECT, WEB_DIALECT, Conversation, Dialect
from kelmo_server.game import GameSession
from kelmo_server.protocol import Computer, Join, Leave, Move, Ping, Protocol, ProtocolError
from kelmo_server.rooms import Rooms
from kelmo_server.shares import Ticket
from kelmo_server.tcp import OPS

IDLE = 10.0


@dataclass(eq=False)
class Session:
    name: str
    log: logs.Log = field(default_factory=lambda: logs.get("test"))
    ticket: Ticket | None = None
    requests: serving.TokenBucket = field(default_factory=lambda: serving.TokenBucket(100.0))
    game: GameSession | None = None
    heard: float = 0.0
    got: list[dict[str, Any]] = field(default_factory=list)
    now: list[float] = field(default_factory=lambda: [0.0])

    def deliver(self, events: list[dict[str, Any]]) -> None:
        self.got.extend(events)
        self.heard = self.now[0]

    def room_for(self, join: Join) -> str:
        return join.room or "r"

    def take(self) -> list[dict[str, Any]]:
        got, self.got = self.got, []
        return got


def conversation(dialect: Dialect = ROOMS_DIALECT) -> Conversation:
    tables = Rooms(serving.Limits(), schedule=lambda delay, callback: None)  # type: ignore[arg-type, return-value]
    protocol = Protocol(OPS, not_json="not json", max_depth=6)
    return Conversation(tables, protocol, dialect, rate=100.0)


def person(room: str = "r") -> Join:
    return Join(room=room, depth=1, kind="person")


def test_each_request_has_its_case():
    talk = conversation()
    a, b = Session("a"), Session("b")
    talk.handle(a, Ping())
    assert a.take() == [{"event": "pong"}]
    talk.handle(a, person())
    talk.handle(b, person())
    assert [e["event"] for e in a.take()] == ["joined", "seat", "turn"]
    move = talk.tables.rooms["r"].game.legal_moves()[0]
    talk.handle(a, Move(move))
    assert [e["event"] for e in b.take()] == ["joined", "moved", "turn"]
    talk.handle(b, Leave())
    assert b.take() == [{"event": "left"}]
    assert a.take()[-1]["winner"] == "A"
    with pytest.raises(ProtocolError, match="join a room first") as refused:
        talk.handle(a, Computer())
    assert refused.value.code == "not_in_room"


@pytest.mark.parametrize(
    "dialect, answer, code",
    [
        (ROOMS_DIALECT, "join a room first", "not_in_room"),
        (WEB_DIALECT, "the game is over: join a new one", "game_over"),
    ],
)
def test_a_move_after_the_game_is_told_in_each_servers_words(dialect, answer, code):
    talk = conversation(dialect)
    a = Session("a")
    talk.handle(a, Join(room="r", depth=1, kind="computer"))
    # The game ends on nothing this connection sent.
    table = talk.tables.rooms["r"]
    table.game.forfeit(table.game.human)
    talk.tables.close(table)
    with pytest.raises(ProtocolError) as refused:
        talk.handle(a, Move("A1"))
    assert (str(refused.value), refused.value.code) == (answer, code)


def test_the_idle_limit_is_for_the_side_to_move_and_those_in_no_room():
    talk = conversation()
    clock = [0.0]
    a, b, w, lone = (Session(n, now=clock) for n in ("a", "b", "w", "lone"))
    assert talk.idle_left(lone, 4.0, IDLE) == 6.0
    talk.handle(a, person())
    # Alone in its room, A waits for a second player.
    assert talk.idle_left(a, 50.0, IDLE) is None
    clock[0] = 20.0
    talk.handle(b, person())
    talk.handle(w, Join(room="r", depth=1, kind="watch"))
    # A is to move, from the turn it was told of; B and the watcher wait on it.
    assert talk.idle_left(a, 25.0, IDLE) == 5.0
    assert talk.idle_left(b, 1000.0, IDLE) is None and talk.idle_left(w, 1000.0, IDLE) is None
    clock[0] = 27.0
    talk.handle(a, Move(talk.tables.rooms["r"].game.legal_moves()[0]))
    # Now B is, from the move that told it: its silence before does not count.
    assert talk.idle_left(b, 30.0, IDLE) == 7.0
    assert talk.idle_left(a, 1000.0, IDLE) is None


def test_a_stale_token_is_a_refused_return_not_a_protocol_error(caplog):
    talk = conversation()
    a = Session("a")
    errors = metrics.get().protocol_errors
    before = errors._value.get()
    with caplog.at_level("INFO"):
        talk.refuse(a, ProtocolError("no room 'r' here", "no_room"))  # type: ignore[arg-type]
        talk.refuse(a, ProtocolError("unknown op 'x'", "unknown_op"))  # type: ignore[arg-type]
    assert [r.getMessage() for r in caplog.records] == ["return refused", "protocol error"]
    assert errors._value.get() == before + 1
    assert [e["code"] for e in a.take()] == ["no_room", "unknown_op"]
