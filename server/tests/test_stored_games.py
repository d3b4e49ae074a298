"""Rooms that keep their games in a store: nothing is told before it is stored, a game is taken
back wherever its players come back, a store that fails loses no move anyone heard of, and only
one of two owners moves a game. Each test runs workers' rooms (Rooms with a Journal) on one real
SQLite store, with timers that fire only when the test says."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import pytest

from kelmo_server import logs, serving
from kelmo_server import store as st
from kelmo_server.journal import Journal
from kelmo_server.protocol import Code, Join, ProtocolError
from kelmo_server.rooms import Rooms

GRACE = 120.0
# Bounds a wait for an event; nothing is timed.
HANG_GUARD = 30.0


@dataclass(eq=False)
class Member:
    name: str
    log: logs.Log = field(default_factory=lambda: logs.get("test"))
    got: list[dict[str, Any]] = field(default_factory=list)
    # Why it was told to reconnect, if it was, and when.
    restarted: list[Code] = field(default_factory=list)
    told_to_reconnect: asyncio.Event = field(default_factory=asyncio.Event)
    tokens: list[str] = field(default_factory=list)

    def deliver(self, events: list[dict[str, Any]]) -> None:
        self.got.extend(events)
        self.tokens.extend(e["token"] for e in events if "token" in e)

    def restart(self, code: Code, message: str) -> None:
        self.restarted.append(code)
        self.told_to_reconnect.set()

    def take(self) -> list[dict[str, Any]]:
        got, self.got = self.got, []
        return got

    def token(self) -> str:
        return self.tokens[-1]


class Timers:
    """Timers that fire only when the test says."""

    def __init__(self) -> None:
        self.pending: list[tuple[float, Callable[[], None], list[bool]]] = []

    def __call__(self, delay: float, callback: Callable[[], None]) -> Any:
        cancelled = [False]
        self.pending.append((delay, callback, cancelled))

        class Handle:
            def cancel(self) -> None:
                cancelled[0] = True

        return Handle()

    def live(self) -> list[float]:
        return [delay for delay, _, cancelled in self.pending if not cancelled[0]]

    def fire(self, delay: float) -> None:
        due = [t for t in self.pending if t[0] == delay and not t[2][0]]
        assert due, f"no timer of {delay} s pending"
        for timer in due:
            self.pending.remove(timer)
            timer[1]()


class Gated(st.Store):
    """A store whose commits wait for the test to open the gate, or fail while `failing`."""

    def __init__(self, inner: st.Store) -> None:
        self.inner = inner
        self.name = inner.name
        self.gate = asyncio.Event()
        self.gate.set()
        self.failing = False
        self.commits: list[Sequence[st.Write]] = []

    async def open(self) -> None:
        await self.inner.open()

    async def close(self) -> None:
        await self.inner.close()

    async def commit(self, writes: Sequence[st.Write]) -> st.Committed:
        await self.gate.wait()
        if self.failing:
            raise st.StoreError("the disk is full")
        self.commits.append(list(writes))
        return await self.inner.commit(writes)

    async def load(self, game: str) -> st.GameRecord | None:
        return await self.inner.load(game)

    async def unfinished(self, room: str) -> st.GameRecord | None:
        if self.failing:
            raise st.StoreError("the disk is full")
        return await self.inner.unfinished(room)

    async def held(self, games: Sequence[str]) -> dict[str, int]:
        return await self.inner.held(games)

    async def seated(self, room: str, digest: str) -> st.GameRecord | None:
        return await self.inner.seated(room, digest)

    async def expired(self, before: float, limit: int = st.SWEEP_BATCH) -> list[str]:
        return await self.inner.expired(before, limit)

    async def sweep(self, before: float) -> int:
        return await self.inner.sweep(before)


@dataclass
class Worker:
    """One worker's rooms on the shared store."""

    tables: Rooms
    journal: Journal
    timers: Timers
    store: Gated

    async def join(self, member: Member, join: Join) -> None:
        assert join.room is not None
        await self.tables.load(join.room, join.token)
        self.tables.join(member, join.room, join, None)
        await self.journal.settled()

    async def pair(self) -> tuple[Member, Member, dict[str, str]]:
        """A room for two, both seats taken; its players and their seats' tokens."""
        a, b = Member("a"), Member("b")
        await self.join(a, person())
        await self.join(b, person())
        return a, b, {"A": a.token(), "B": b.token()}

    async def move(self, member: Member, move: str | None = None) -> str:
        table = self.tables.place(member)
        assert table is not None
        chosen = move or table.table.game.legal_moves()[0]
        self.tables.move(member, chosen)
        await self.journal.settled()
        return chosen


Workers = Callable[[], Awaitable[Worker]]


@pytest.fixture
def path(tmp_path) -> str:
    return str(tmp_path / "games.sqlite3")


def in_loop(test: Callable[[Workers], Awaitable[None]], path: str) -> None:
    """Runs `test` in an event loop, with a maker of workers on the store at `path`."""

    async def run() -> None:
        made: list[Worker] = []

        async def worker() -> Worker:
            store = Gated(st.SQLiteStore(path))
            await store.open()
            journal = Journal(store)
            timers = Timers()
            tables = Rooms(serving.Limits(), journal=journal, schedule=timers)
            made.append(Worker(tables, journal, timers, store))
            return made[-1]

        try:
            await test(worker)
        finally:
            for each in made:
                await each.journal.close()
                await each.store.close()

    asyncio.run(run())


def person(token: str | None = None) -> Join:
    return Join(room="r", depth=1, kind="person", token=token)


def computer(token: str | None = None, depth: int = 1) -> Join:
    return Join(room="r", depth=depth, kind="computer", token=token)


async def stored(path: str) -> st.GameRecord:
    store = st.SQLiteStore(path)
    await store.open()
    try:
        record = await store.unfinished("r")
        if record is None:
            (game,) = await store.expired(float("inf"))
            record = await store.load(game)
        assert record is not None
        return record
    finally:
        await store.close()


def test_nothing_is_told_before_it_is_stored(path: str) -> None:
    async def test(workers: Workers) -> None:
        w = await workers()
        a, b = Member("a"), Member("b")
        await w.join(a, person())
        await w.join(b, person())
        a.take(), b.take()
        w.store.gate.clear()
        move = w.tables.rooms["r"].game.legal_moves()[0]
        w.tables.move(a, move)
        await asyncio.sleep(0.01)
        assert a.got == [] and b.got == [], "told of a move before it was stored"
        w.store.gate.set()
        await w.journal.settled()
        assert [e["event"] for e in a.take()] == ["moved"]
        assert [e["event"] for e in b.take()] == ["moved", "turn"]
        assert [m.move for m in (await stored(path)).moves] == [move]

    in_loop(test, path)


def test_the_computers_reply_is_stored_with_the_move_before_either_is_told(path: str) -> None:
    async def test(workers: Workers) -> None:
        w = await workers()
        a = Member("a")
        await w.join(a, computer())
        a.take()
        mine = await w.move(a)
        events = a.take()
        assert [e["event"] for e in events] == ["moved", "moved", "turn"]
        record = await stored(path)
        assert [m.move for m in record.moves] == [mine, events[1]["move"]]
        assert record.seats["B"] is None and record.seats["A"] == st.token_sha256(a.token())

    in_loop(test, path)


def test_a_game_is_taken_back_after_a_restart_with_its_seats_and_their_grace(path: str) -> None:
    async def test(workers: Workers) -> None:
        first = await workers()
        a, b, tokens = await first.pair()
        played = [await first.move(a), await first.move(b), await first.move(a)]
        board = first.tables.rooms["r"].game.picture()
        first.tables.close_all("server shutting down")
        await first.journal.settled()
        assert a.restarted == b.restarted == [Code.SERVER_RESTARTING]
        assert "r" not in first.tables.rooms

        second = await workers()
        b2 = Member("b2")
        await second.join(b2, person(tokens["B"]))
        (joined, turn) = b2.take()
        assert joined["event"] == "joined" and joined["side"] == "B"
        assert [m["move"] for m in joined["history"]] == played
        assert joined["board"] == board and joined["seats"] == {"A": "away", "B": "here"}
        assert turn["event"] == "turn"
        # A's grace runs from the resume: fired, B wins as the one who stayed.
        assert second.timers.live() == [GRACE]
        second.timers.fire(GRACE)
        await second.journal.settled()
        (over,) = b2.take()
        assert over["winner"] == "B" and over["game"] == joined["game"]
        record = await stored(path)
        assert (record.result, record.reason, record.plies) == ("B", "A left the game", 3)

    in_loop(test, path)


def test_a_refused_commit_tells_nothing_and_the_game_comes_back_as_stored(path: str) -> None:
    async def test(workers: Workers) -> None:
        w = await workers()
        a, b, tokens = await w.pair()
        kept = await w.move(a)
        a.take(), b.take()
        w.store.failing = True
        await w.move(b)
        assert a.got == [] and b.got == [], "told of a move the store refused"
        assert a.restarted == b.restarted == [Code.STORE_UNAVAILABLE]
        assert w.journal.failing and "r" not in w.tables.rooms
        # While the store fails, a return is refused, and nothing is dealt in its place.
        with pytest.raises(ProtocolError) as refused:
            await w.join(Member("a2"), person(tokens["A"]))
        assert refused.value.code == Code.STORE_UNAVAILABLE
        w.store.failing = False
        b2 = Member("b2")
        await w.join(b2, person(tokens["B"]))
        assert not w.journal.failing
        (joined, *_) = b2.take()
        assert [m["move"] for m in joined["history"]] == [kept] and joined["to_move"] == "B"

    in_loop(test, path)


def test_only_one_of_two_owners_moves_a_game_the_last_to_take_it(path: str) -> None:
    async def test(workers: Workers) -> None:
        one, two = await workers(), await workers()
        a, b, tokens = await one.pair()
        # A partition: the other worker takes the game while the first still holds it.
        a2 = Member("a2")
        await two.join(a2, person(tokens["A"]))
        a2.take(), a.take(), b.take()
        await one.move(a)
        assert a.restarted == b.restarted == [Code.MOVED_ELSEWHERE] and "r" not in one.tables.rooms
        assert a.got == [] and b.got == [], "told of a move that did not land"
        theirs = await two.move(a2)
        assert [e["event"] for e in a2.take()] == ["moved"]
        assert [m.move for m in (await stored(path)).moves] == [theirs]
        # B, told to reconnect, finds the game where it now is, with the move that landed.
        b2 = Member("b2")
        await two.join(b2, person(tokens["B"]))
        (joined, turn) = b2.take()
        assert [m["move"] for m in joined["history"]] == [theirs] and turn["event"] == "turn"

    in_loop(test, path)


def test_a_game_that_no_longer_replays_is_ended_and_the_room_dealt_anew(path: str) -> None:
    async def test(workers: Workers) -> None:
        w = await workers()
        a = Member("a")
        await w.join(a, computer())
        token = a.token()
        await w.move(a)
        game = w.tables.rooms["r"].id
        w.tables.close_all("server shutting down")
        await w.journal.settled()
        raw = st.SQLiteStore(path)
        await raw.open()
        await raw._in_transaction(
            lambda cursor: cursor.execute("UPDATE moves SET board = 'no board' WHERE ply = 0"),
            write=True,
        )
        await raw.close()
        fresh = await workers()
        with pytest.raises(ProtocolError) as refused:
            await fresh.join(Member("a2"), computer(token))
        # Its player is told why, and the room deals anew for the next join.
        assert refused.value.code == Code.GAME_ENDED
        assert refused.value.told["reason"] == "the stored game could not be rebuilt"
        await fresh.join(Member("a3"), computer())
        assert fresh.tables.rooms["r"].id != game
        ended = await raw_load(path, game)
        assert ended.reason == "the stored game could not be rebuilt" and ended.result is None

    in_loop(test, path)


async def raw_load(path: str, game: str | None) -> st.GameRecord:
    assert game is not None
    store = st.SQLiteStore(path)
    await store.open()
    try:
        record = await store.load(game)
        assert record is not None
        return record
    finally:
        await store.close()


def test_an_owner_that_only_waits_learns_soon_that_another_took_its_game(path: str) -> None:
    async def test(workers: Workers) -> None:
        one, two = await workers(), await workers()
        a, b, tokens = await one.pair()
        # B's players come back on the other worker; A, to move, stays on the first and writes
        # nothing: the first worker finds out from the store, not from a write of its own.
        b2 = Member("b2")
        await two.join(b2, person(tokens["B"]))
        await asyncio.wait_for(a.told_to_reconnect.wait(), HANG_GUARD)
        assert a.restarted == b.restarted == [Code.MOVED_ELSEWHERE]
        assert "r" not in one.tables.rooms and "r" in two.tables.rooms
        a2 = Member("a2")
        await two.join(a2, person(tokens["A"]))
        assert [e["event"] for e in a2.take()] == ["joined", "turn"]

    in_loop(test, path)


def test_a_seat_back_after_its_game_ended_elsewhere_is_told_how(path: str) -> None:
    async def test(workers: Workers) -> None:
        one, two = await workers(), await workers()
        a, b = Member("a"), Member("b")
        await one.join(a, person())
        await one.join(b, person())
        token = b.token()
        one.tables.gone(b)
        one.timers.fire(GRACE)
        await one.journal.settled()
        with pytest.raises(ProtocolError) as ended:
            await two.join(Member("b2"), person(token))
        assert ended.value.code == Code.GAME_ENDED
        assert ended.value.told == {"winner": "A", "reason": "B left the game"}

    in_loop(test, path)


def test_a_game_against_the_computer_whose_player_never_moved_gives_way_to_a_fresh_join(
    path: str,
) -> None:
    async def test(workers: Workers) -> None:
        w = await workers()
        lost = Member("lost")
        await w.join(lost, computer())
        game = w.tables.rooms["r"].id
        # Its connection went before it moved, and maybe before its seat's token reached it.
        w.tables.close_all("server shutting down")
        await w.journal.settled()
        again, fresh = await workers(), Member("fresh")
        await again.join(fresh, computer())
        assert [e["event"] for e in fresh.take()][:1] == ["joined"]
        assert again.tables.rooms["r"].id != game
        ended = await raw_load(path, game)
        assert (ended.result, ended.reason) == (None, "aborted")
        # One who has moved keeps its game: a fresh join of its room is refused.
        await again.move(fresh)
        again.tables.close_all("server shutting down")
        await again.journal.settled()
        third = await workers()
        with pytest.raises(ProtocolError) as taken:
            await third.join(Member("other"), computer())
        assert taken.value.code == Code.ROOM_TAKEN

    in_loop(test, path)
