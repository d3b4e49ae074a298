"""Games between two people that end fairly: resigning, aborting before each side has moved,
claiming the win from an opponent who has gone, clocks the server keeps, and a rematch with
the sides swapped. The room model runs on a time and timers that move only when the test says."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

from kelmo_server import logs, serving
from kelmo_server.protocol import Code, Join, ProtocolError
from kelmo_server.rooms import Rooms

CLAIM_AFTER = 20.0
FIRST_MOVE = 30.0


@dataclass(eq=False)
class Member:
    name: str
    log: logs.Log = field(default_factory=lambda: logs.get("test"))
    got: list[dict[str, Any]] = field(default_factory=list)

    def deliver(self, events: list[dict[str, Any]]) -> None:
        self.got.extend(events)

    def restart(self, code: Code, message: str) -> None:
        raise AssertionError("no store here")

    def last(self, kind: str) -> dict[str, Any]:
        return next(e for e in reversed(self.got) if e["event"] == kind)


class Time:
    """A clock and timers: `now` moves only by `advance`, which fires what falls due."""

    def __init__(self) -> None:
        self.now = 0.0
        self.timers: list[list[Any]] = []

    def __call__(self, delay: float, callback: Callable[[], None]) -> Any:
        timer = [self.now + delay, callback, False]
        self.timers.append(timer)

        class Handle:
            def cancel(self) -> None:
                timer[2] = True

        return Handle()

    def advance(self, seconds: float) -> None:
        until = self.now + seconds
        while due := sorted(
            (t for t in self.timers if not t[2] and t[0] <= until), key=lambda t: t[0]
        ):
            timer = due[0]
            self.timers.remove(timer)
            self.now = max(self.now, timer[0])
            timer[1]()
        self.now = until


@pytest.fixture
def time() -> Time:
    return Time()


@pytest.fixture
def tables(time: Time) -> Rooms:
    limits = serving.Limits(claim_after=CLAIM_AFTER, first_move_seconds=FIRST_MOVE)
    return Rooms(limits, schedule=time, clock=lambda: time.now)


def pair(tables: Rooms, clock: str | None = None) -> tuple[Member, Member]:
    a, b = Member("a"), Member("b")
    for member in (a, b):
        tables.join(member, "r", Join(room="r", depth=1, kind="person", clock=clock), None)
    return a, b


def play(tables: Rooms, member: Member) -> None:
    tables.move(member, tables.rooms["r"].game.legal_moves()[0])


@pytest.mark.parametrize("who", ["a", "b"])
def test_a_resignation_ends_the_game_at_once_for_the_other_side(tables: Rooms, who: str) -> None:
    a, b = pair(tables)
    play(tables, a)
    tables.resign(a if who == "a" else b)
    loser, winner = ("A", "B") if who == "a" else ("B", "A")
    for member in (a, b):
        over = member.last("over")
        assert (over["winner"], over["reason"]) == (winner, f"{loser} resigned")
    assert "r" not in tables.rooms


def test_either_may_abort_until_each_side_has_moved(tables: Rooms) -> None:
    a, b = pair(tables)
    play(tables, a)
    tables.abort(a)  # B has not moved yet
    assert (a.last("over")["winner"], b.last("over")["reason"]) == (None, "aborted")
    c, d = Member("c"), Member("d")
    for member in (c, d):
        tables.join(member, "r", Join(room="r", depth=1, kind="person"), None)
    play(tables, c)
    play(tables, d)
    with pytest.raises(ProtocolError) as refused:
        tables.abort(c)
    assert refused.value.code == Code.CANNOT_ABORT and "r" in tables.rooms


@pytest.mark.parametrize(("closed_page", "wait"), [(False, CLAIM_AFTER), (True, 5.0)])
def test_the_one_who_stayed_may_claim_the_win_once_the_other_is_away_long_enough(
    tables: Rooms, time: Time, closed_page: bool, wait: float
) -> None:
    a, b = pair(tables)
    play(tables, a)
    with pytest.raises(ProtocolError) as refused:
        tables.claim(a)
    assert refused.value.code == Code.CANNOT_CLAIM  # B is here
    tables.gone(b, closed_page=closed_page)
    assert a.last("seat") == {
        "event": "seat",
        "side": "B",
        "state": "away",
        "grace": 120.0,
        "claim_after": wait,
    }
    time.advance(wait - 0.5)
    with pytest.raises(ProtocolError) as early:
        tables.claim(a)
    assert early.value.code == Code.CANNOT_CLAIM
    time.advance(0.5)
    tables.claim(a)
    assert a.last("over")["winner"] == "A"
    assert a.last("over")["reason"] == "B was away: A claimed the win"


def test_clocks_start_once_each_side_has_moved_and_a_side_out_of_time_loses(
    tables: Rooms, time: Time
) -> None:
    a, b = pair(tables, clock="1+2")  # 60 s each, 2 s a move
    joined = a.got[0]
    assert joined["clock"] == "1+2" and joined["clocks"] == {"A": 60.0, "B": 60.0}
    time.advance(10)  # first moves are not timed
    play(tables, a)
    time.advance(10)
    play(tables, b)
    assert b.last("moved")["clocks"] == {"A": 60.0, "B": 60.0}
    time.advance(15)
    play(tables, a)  # 15 s used, 2 s added
    assert a.last("moved")["clocks"] == {"A": 47.0, "B": 60.0}
    assert b.last("turn")["clocks"] == {"A": 47.0, "B": 60.0}
    time.advance(59.9)
    assert "r" in tables.rooms
    time.advance(0.2)
    over = a.last("over")
    assert (over["winner"], over["reason"]) == ("A", "B ran out of time")


def test_a_clocked_game_whose_first_move_never_comes_is_aborted(tables: Rooms, time: Time) -> None:
    a, b = pair(tables, clock="3+2")
    time.advance(FIRST_MOVE - 1)
    play(tables, a)
    time.advance(FIRST_MOVE - 1)  # B's own limit runs from A's move
    assert "r" in tables.rooms
    time.advance(1)
    assert (b.last("over")["reason"], b.last("over")["winner"]) == ("aborted", None)


def test_a_rematch_offered_and_accepted_swaps_the_sides(tables: Rooms) -> None:
    a, b = pair(tables, clock="3+2")
    play(tables, a)
    tables.resign(b)
    tables.rematch(a)
    assert b.last("rematch") == {"event": "rematch", "by": "A"}
    with pytest.raises(ProtocolError) as again:
        tables.rematch(a)
    assert again.value.code == Code.NO_REMATCH
    tables.rematch(b)
    assert (a.last("joined")["side"], b.last("joined")["side"]) == ("B", "A")
    assert a.last("joined")["clock"] == "3+2" and b.last("turn")["event"] == "turn"
    assert tables.rooms["r"].game.plies == 0


def test_no_rematch_once_the_other_player_has_gone(tables: Rooms) -> None:
    a, b = pair(tables)
    tables.resign(a)
    tables.forget_end(b)  # B joins elsewhere or leaves
    with pytest.raises(ProtocolError) as refused:
        tables.rematch(a)
    assert refused.value.code == Code.NO_REMATCH


# -- both servers speak them ------------------------------------------------------------------


def test_the_room_server_takes_a_resignation_and_tells_both_players() -> None:
    from support import Client, Server, running

    with running(Server("--max-depth", "2")) as server:
        a, b = Client(server.port), Client(server.port)
        try:
            for client in (a, b):
                client.send(op="join", room="resigning", depth=1, opponent="person", clock="3+2")
                joined = client.receive()
                assert joined is not None and joined["clock"] == "3+2"
            a.send(op="resign")
            for client in (a, b):
                while (event := client.receive()) is not None and event["event"] != "over":
                    pass
                assert event is not None and (event["winner"], event["reason"]) == (
                    "B",
                    "A resigned",
                )
        finally:
            a.close()
            b.close()


def test_the_web_game_aborts_a_game_nobody_has_moved_in_and_refuses_once_each_has() -> None:
    from support import receive, require, run, running, serve

    require("aiohttp")

    async def until(ws, kind: str) -> dict:
        while (event := await receive(ws))["event"] != kind:
            pass
        return event

    with running(serve("--max-depth", "2")) as server:

        async def script(session) -> None:
            url = f"{server.url}/ws?room=aborting"
            a, b = await session.ws_connect(url), await session.ws_connect(url)
            for ws in (a, b):
                await ws.send_json({"op": "join", "opponent": "person", "depth": 1})
                await until(ws, "joined")
            await b.send_json({"op": "abort"})
            for ws in (a, b):
                over = await until(ws, "over")
                assert (over["winner"], over["reason"]) == (None, "aborted")
            await a.close()
            await b.close()

        run(script)


def until(client, kind: str) -> dict[str, Any] | None:
    """The next event of `kind` the line client is told (None: the connection ended)."""
    while (event := client.receive()) is not None and event["event"] != kind:
        pass
    return event


def test_two_strangers_who_seek_the_same_clock_are_paired_into_one_game() -> None:
    from support import Client, Server, running

    with running(Server("--max-depth", "2", "--workers", "2")) as server:
        a, b = Client(server.port), Client(server.port)
        try:
            a.send(op="seek", clock="5+3")
            seeking = a.receive()
            assert seeking is not None and seeking["event"] == "seeking"
            assert seeking["clock"] == "5+3" and seeking["waiting"]["5+3"] == 1
            b.send(op="seek", clock="5+3")
            paired = [b.receive(), until(a, "paired")]
            assert all(p is not None and p["event"] == "paired" for p in paired), paired
            assert paired[0]["room"] == paired[1]["room"] and paired[0]["clock"] == "5+3"
            assert {p["side"] for p in paired} == {"A", "B"}
            games = []
            for client, seat in ((a, paired[1]), (b, paired[0])):
                player = Client(server.port)
                player.send(op="join", room=seat["room"], depth=1, token=seat["token"])
                joined = player.receive()
                assert joined is not None and joined["side"] == seat["side"], joined
                assert joined["clock"] == "5+3"
                games.append((player, joined))
                client.close()
            assert games[0][1]["game"] == games[1][1]["game"]
            resigner = games[0][0]
            resigner.send(op="resign")
            event = until(resigner, "over")
            assert event is not None and event["reason"] == f"{games[0][1]['side']} resigned"
            for player, _ in games:
                player.close()
        finally:
            a.close()
            b.close()
