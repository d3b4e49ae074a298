"""The lobby: seekers on several workers (each a Lobby on its own connection to one store)
are paired through the store, each exactly once, the longest waiting first, and the game
they are told of is in the store for any worker's rooms to take back with their tokens."""

from __future__ import annotations

import asyncio
import random
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

import pytest
from support import require

from kelmo_server import logs, serving
from kelmo_server import store as st
from kelmo_server.clocks import parse_controls
from kelmo_server.journal import Journal
from kelmo_server.lobby import Lobby, add_routes
from kelmo_server.protocol import Code, Join, ProtocolError, Refused
from kelmo_server.rooms import Rooms
from kelmo_server.shares import ShareLimits, Shares, Ticket

CONTROLS = parse_controls("3+2,5+3,10+5")
MAX_PLIES = 120
# Guards against a hang only: every test waits for the events it expects.
HANG_GUARD = 60.0


@dataclass(eq=False)
class Seeker:
    name: str
    ticket: Ticket | None = None
    log: logs.Log = field(default_factory=lambda: logs.get("test"))
    got: list[dict[str, Any]] = field(default_factory=list)
    arrived: asyncio.Event = field(default_factory=asyncio.Event)

    def deliver(self, events: list[dict[str, Any]]) -> None:
        self.got.extend(events)
        self.arrived.set()

    def restart(self, code: Code, message: str) -> None:
        raise AssertionError(f"{self.name} told to reconnect: {code}")

    def named(self, event: str) -> list[dict[str, Any]]:
        return [e for e in self.got if e["event"] == event]

    async def told(self, event: str) -> dict[str, Any]:
        """The first `event` it was told, once it has been."""

        async def wait() -> dict[str, Any]:
            while not self.named(event):
                self.arrived.clear()
                await self.arrived.wait()
            return self.named(event)[0]

        return await asyncio.wait_for(wait(), HANG_GUARD)


@dataclass
class Place:
    """Where the store is: a SQLite file, or a PostgreSQL database."""

    url: str

    def store(self) -> st.Store:
        found = st.open_store(self.url)
        assert found is not None
        return found


@pytest.fixture(params=["sqlite", "postgresql"])
def place(request, tmp_path) -> Place:
    if request.param == "sqlite":
        return Place(str(tmp_path / "games.sqlite3"))
    return Place(request.getfixturevalue("postgres").new_database())


Workers = Callable[..., Awaitable[Lobby]]


def in_loop(place: Place, test: Callable[[Workers], Awaitable[None]]) -> None:
    """Runs `test` with a maker of lobbies, each on a store connection of its own."""

    async def run() -> None:
        made: list[tuple[Lobby, st.Store]] = []

        async def lobby(**settings: Any) -> Lobby:
            store = place.store()
            await store.open()
            made.append((Lobby(store, CONTROLS, max_plies=MAX_PLIES, **settings), store))
            return made[-1][0]

        try:
            await asyncio.wait_for(test(lobby), HANG_GUARD)
        finally:
            for each, store in made:
                await each.close()
                await store.close()

    asyncio.run(run())


def waiting(**counts: int) -> dict[str, int]:
    every = {control.text: 0 for control in CONTROLS}
    every.update({text.replace("_", "+"): n for text, n in counts.items()})
    return every


class Timers:
    """Seat timers that never fire: the test decides when seats come."""

    def __call__(self, delay: float, callback: Callable[[], None]) -> Any:
        class Handle:
            def cancel(self) -> None:
                pass

        return Handle()


async def take_back(place: Place, room: str, seekers: list[Seeker]) -> None:
    """A worker's rooms on the store give each seeker its seat back with its token."""
    store = place.store()
    await store.open()
    journal = Journal(store)
    tables = Rooms(serving.Limits(), journal=journal, schedule=Timers())
    try:
        for seeker in seekers:
            paired = seeker.named("paired")[0]
            await tables.load(room)
            tables.join(seeker, room, Join(room=room, kind="person", token=paired["token"]), None)
            await journal.settled()
            joined = await seeker.told("joined")
            assert (joined["room"], joined["side"], joined["opponent"]) == (
                room,
                paired["side"],
                "person",
            )
    finally:
        await journal.close()
        await store.close()


def test_two_workers_pair_two_seekers_once_in_a_stored_game(place: Place) -> None:
    shares = Shares(ShareLimits(rooms=3))
    a = Seeker("a", shares.connect("127.0.0.1"))  # type: ignore[arg-type]
    b = Seeker("b", shares.connect("127.0.0.2"))  # type: ignore[arg-type]

    async def test(lobbies: Workers) -> None:
        first, second = await lobbies(), await lobbies()
        await first.seek(a, "5+3")
        assert a.got == [{"event": "seeking", "clock": "5+3", "waiting": waiting(**{"5_3": 1})}]
        assert first.seeking(a) and a.ticket is not None and a.ticket.source.rooms == 1
        await second.seek(b, "5+3")
        told = [await a.told("paired"), await b.told("paired")]
        assert not first.seeking(a) and not second.seeking(b)
        assert a.ticket.source.rooms == 0 and b.ticket is not None and b.ticket.source.rooms == 0
        assert {e["side"] for e in told} == {"A", "B"}
        assert {e["room"] for e in told} == {told[0]["room"]}
        assert [e["clock"] for e in told] == ["5+3", "5+3"]
        assert told[0]["token"] != told[1]["token"]
        room = told[0]["room"]
        assert await first.waiting() == waiting()

        store = place.store()
        await store.open()
        try:
            record = await store.unfinished(room)
        finally:
            await store.close()
        assert record is not None
        assert (record.kind, record.clock, record.max_plies, record.moves) == (
            "person",
            "5+3",
            MAX_PLIES,
            (),
        )
        assert record.seats == {e["side"]: st.token_sha256(e["token"]) for e in told}
        await take_back(place, room, [a, b])
        # Each was told of one pairing only, the seeker that waited of its seek first.
        assert [e["event"] for e in a.got][:3] == ["seeking", "paired", "joined"]
        assert [e["event"] for e in b.got][:2] == ["paired", "joined"]
        assert len(a.named("paired")) == len(b.named("paired")) == 1

    in_loop(place, test)


def test_two_seekers_of_one_worker_are_paired_at_once(place: Place) -> None:
    a, b = Seeker("a"), Seeker("b")

    async def test(lobbies: Workers) -> None:
        one = await lobbies()
        await one.seek(a, "10+5")
        await one.seek(b, "10+5")
        # Both told by the seek that paired them, before any poll.
        assert a.named("paired")[0]["room"] == b.named("paired")[0]["room"]
        now = time.time()
        state = await one.store.lobby_poll(one.id, now, now - 1, now - 60)
        assert (state.waiting, state.paired, state.counts) == (frozenset(), (), {})

    in_loop(place, test)


def test_the_longest_waiting_is_paired_first(place: Place) -> None:
    """Seeks that queued side by side (each passed over the others: their lobbies seemed
    away then) are paired oldest first, each with a seeker of its own control."""
    x, y = Seeker("x"), Seeker("y")
    now = time.time()
    # Queued youngest first, and one of another control.
    queued = {"young": ("3+2", 1.0), "old": ("3+2", 3.0), "other": ("10+5", 4.0)}
    queued["middle"] = ("3+2", 2.0)
    lobby_of = {name: f"{i + 1:x}0" for i, name in enumerate(queued)}
    never = lambda mine, other: pytest.fail("a seek passed over the others paired")  # noqa: E731

    async def test(lobbies: Workers) -> None:
        one, two = await lobbies(), await lobbies()
        for name, (clock, age) in queued.items():
            seek = st.Seek(f"seek-{name}", lobby_of[name], clock, st.token_sha256(name), now - age)
            assert await one.store.seek(seek, now, now + 60, never) is None
        assert await one.waiting() == waiting(**{"3_2": 3, "10_5": 1})
        await two.seek(x, "3+2")
        await one.seek(y, "3+2")
        for seeker, name in ((x, "old"), (y, "middle")):
            paired = await seeker.told("paired")
            state = await one.store.lobby_poll(lobby_of[name], now, now - 1, now - 60)
            assert [(p.room, p.side) for p in state.paired] == [
                (paired["room"], "B" if paired["side"] == "A" else "A")
            ], name
        assert await two.waiting() == waiting(**{"3_2": 1, "10_5": 1})

    in_loop(place, test)


@pytest.mark.parametrize("leave", ["unseek", "gone"])
def test_a_seeker_that_leaves_is_out_of_the_queue(place: Place, leave: str) -> None:
    shares = Shares(ShareLimits(rooms=1))
    a = Seeker("a", shares.connect("127.0.0.1"))  # type: ignore[arg-type]
    b, c = Seeker("b"), Seeker("c")

    async def test(lobbies: Workers) -> None:
        one, two = await lobbies(), await lobbies()
        await one.seek(a, "3+2")
        getattr(one, leave)(a)
        assert not one.seeking(a)
        assert a.ticket is not None and a.ticket.source.rooms == 0
        if leave == "unseek":
            assert a.got[-1] == {"event": "unseeking"}
        else:
            assert a.got[-1]["event"] == "seeking"
        with pytest.raises(ProtocolError, match="not seeking") as raised:
            one.unseek(a)
        assert raised.value.code == Code.NOT_SEEKING
        await one.settled()
        await two.seek(b, "3+2")
        assert b.got == [{"event": "seeking", "clock": "3+2", "waiting": waiting(**{"3_2": 1})}]
        await one.seek(c, "3+2")
        assert (await c.told("paired"))["room"] == (await b.told("paired"))["room"]
        assert not a.named("paired")

    in_loop(place, test)


def test_a_seek_while_seeking_and_an_unknown_control_are_refused(place: Place) -> None:
    shares = Shares(ShareLimits(rooms=1))
    a = Seeker("a", shares.connect("127.0.0.1"))  # type: ignore[arg-type]
    b = Seeker("b", shares.connect("127.0.0.1"))  # type: ignore[arg-type]

    async def test(lobbies: Workers) -> None:
        one = await lobbies()
        with pytest.raises(ProtocolError, match="'3\\+2', '5\\+3', '10\\+5'") as raised:
            await one.seek(a, "1+0")
        assert raised.value.code == Code.BAD_REQUEST and a.got == []
        assert a.ticket is not None and a.ticket.source.rooms == 0
        await one.seek(a, "3+2")
        with pytest.raises(ProtocolError) as raised:
            await one.seek(a, "5+3")
        assert raised.value.code == Code.SEEKING
        # Its source's one room is held by a's seek.
        with pytest.raises(Refused) as refused:
            await one.seek(b, "3+2")
        assert refused.value.code == Code.SOURCE_ROOMS and not one.seeking(b)
        assert await one.waiting() == waiting(**{"3_2": 1})
        # A store that does not answer: the seek is refused and its share given back.
        c = Seeker("c", shares.connect("127.0.0.3"))  # type: ignore[arg-type]
        await one.store.close()
        with pytest.raises(ProtocolError) as raised:
            await one.seek(c, "3+2")
        assert raised.value.code == Code.STORE_UNAVAILABLE and not one.seeking(c)
        assert c.ticket is not None and c.ticket.source.rooms == 0 and c.got == []

    in_loop(place, test)


def test_the_seeks_of_a_lobby_not_seen_are_passed_over(place: Place) -> None:
    a, b, c = Seeker("a"), Seeker("b"), Seeker("c")

    async def test(lobbies: Workers) -> None:
        dead = await lobbies()
        await dead.seek(a, "3+2")
        # Another lobby whose clock is a minute on: the first was not seen for as long.
        later = await lobbies(wall=lambda: time.time() + 60)
        assert await later.waiting() == waiting()
        await later.seek(b, "3+2")
        assert b.named("seeking") and not b.named("paired")
        await later.seek(c, "3+2")
        assert (await c.told("paired"))["room"] == (await b.told("paired"))["room"]
        assert not a.named("paired")

    in_loop(place, test)


def test_lobby_json_tells_the_controls_and_the_numbers_waiting(tmp_path) -> None:
    require("aiohttp")
    from aiohttp import ClientSession, web
    from aiohttp.test_utils import TestServer

    place = Place(str(tmp_path / "games.sqlite3"))

    async def test(lobbies: Workers) -> None:
        one, two = await lobbies(), await lobbies()
        app = web.Application()
        add_routes(app, one)
        await two.seek(Seeker("a"), "10+5")
        async with TestServer(app, host="127.0.0.1") as server, ClientSession() as session:

            async def fetch() -> tuple[int, Any]:
                async with session.get(server.make_url("/lobby.json")) as response:
                    return response.status, await response.json()

            assert await fetch() == (
                200,
                {"time_controls": ["3+2", "5+3", "10+5"], "waiting": waiting(**{"10_5": 1})},
            )
            await one.store.close()
            status, answer = await fetch()
            assert status == 503 and "error" in answer

    in_loop(place, test)


def test_seekers_passed_over_while_their_lobby_was_away_are_paired_when_it_is_back(
    place: Place,
) -> None:
    a, b = Seeker("a"), Seeker("b")
    # The first lobby's clock is 10 s behind: it seems away, though not long enough for
    # its seeks to be forgotten.
    behind = [10.0]

    async def test(lobbies: Workers) -> None:
        away = await lobbies(wall=lambda: time.time() - behind[0])
        here = await lobbies()
        await away.seek(a, "3+2")
        await here.seek(b, "3+2")
        assert b.named("seeking") and not b.named("paired")
        behind[0] = 0.0
        assert (await a.told("paired"))["room"] == (await b.told("paired"))["room"]
        assert {a.named("paired")[0]["side"], b.named("paired")[0]["side"]} == {"A", "B"}
        assert await here.waiting() == waiting()

    in_loop(place, test)


def test_a_paired_seeker_is_woken_by_postgresql_not_by_its_poll(postgres) -> None:
    place = Place(postgres.new_database())
    a, b = Seeker("a"), Seeker("b")

    async def test(lobbies: Workers) -> None:
        # Polls far apart (beyond the test's guard): only NOTIFY tells a in time.
        one, two = await lobbies(poll=2 * HANG_GUARD), await lobbies(poll=2 * HANG_GUARD)
        await one.seek(a, "5+3")
        await two.seek(b, "5+3")
        assert (await a.told("paired"))["room"] == (await b.told("paired"))["room"]

    in_loop(place, test)


def test_seekers_on_four_workers_are_each_paired_once(postgres) -> None:
    """200 seekers in rounds of 8 that seek at once on four workers, half of each round on
    each of two controls: once a round's seeks are answered nobody waits (no two seeks that
    came at once both queued), and every seeker was paired once, on its control, A with B."""
    place = Place(postgres.new_database())
    rounds, size = 25, 8
    rng = random.Random(22)
    clocks: list[str] = []
    for _ in range(rounds):
        round_clocks = [CONTROLS[i % 2].text for i in range(size)]
        rng.shuffle(round_clocks)
        clocks += round_clocks
    seekers = [Seeker(f"s{i}") for i in range(len(clocks))]

    async def test(lobbies: Workers) -> None:
        workers = [await lobbies() for _ in range(4)]
        for start in range(0, len(seekers), size):
            await asyncio.gather(
                *(
                    workers[i % len(workers)].seek(seekers[i], clocks[i])
                    for i in range(start, start + size)
                )
            )
            assert await workers[0].waiting() == waiting(), start
        told = [await seeker.told("paired") for seeker in seekers]
        rooms: dict[str, list[int]] = {}
        for i, event in enumerate(told):
            assert event["clock"] == clocks[i]
            rooms.setdefault(event["room"], []).append(i)
        assert sorted(len(pair) for pair in rooms.values()) == [2] * (len(seekers) // 2)
        for pair in rooms.values():
            assert clocks[pair[0]] == clocks[pair[1]]
            assert {told[i]["side"] for i in pair} == {"A", "B"}
        assert all(len(seeker.named("paired")) == 1 for seeker in seekers)
        store = place.store()
        await store.open()
        try:
            for room, pair in rooms.items():
                record = await store.unfinished(room)
                assert record is not None and record.clock == clocks[pair[0]]
                assert record.seats == {
                    told[i]["side"]: st.token_sha256(told[i]["token"]) for i in pair
                }
        finally:
            await store.close()

    in_loop(place, test)
