"""The store of games, each test run against both back ends: a SQLite file and a database on
a throw-away PostgreSQL server."""

from __future__ import annotations

import asyncio
import hashlib
import multiprocessing
import os
import resource
import signal
import sqlite3
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest
from support import HANG_GUARD

from kelmo_server import store as st
from kelmo_server.store import End, Move, NewGame, Seat, StoreError

STORED, STALE = st.Outcome.STORED, st.Outcome.STALE

DEAL = "AN BF AN BN AF BN AN BF BN AN AF BN"
T0 = 1_800_000_000.0
DAY = 86400.0
BOARD = "   1   2   3   4\nA [ AN ][ BF ][ AN ][ BN ]\n"


@dataclass
class Place:
    """Where a test's store lives: the text --store takes, and the PostgreSQL server."""

    text: str
    server: Any = None

    def store(self, **settings: Any) -> st.Store:
        if self.server is None:
            return st.SQLiteStore(self.text, **settings)
        return st.PostgresStore(self.text, **settings)

    def rows(self, sql: str) -> list[tuple]:
        """What `sql` reads from the store's database, read past the store."""
        if self.server is None:
            with sqlite3.connect(self.text) as connection:
                return connection.execute(sql).fetchall()
        import psycopg

        with psycopg.connect(self.text) as connection:
            cursor = connection.execute(sql)
            return [tuple(row) for row in cursor.fetchall()] if cursor.description else []


@pytest.fixture(params=["sqlite", "postgresql"])
def place(request, tmp_path) -> Place:
    if request.param == "sqlite":
        return Place(str(tmp_path / "state" / "games.sqlite3"))
    server = request.getfixturevalue("postgres")
    return Place(server.new_database(), server)


def run(work: Callable[[], Any]) -> Any:
    return asyncio.run(work())


async def opened(place: Place, **settings: Any) -> st.Store:
    store = place.store(**settings)
    await store.open()
    return store


def new_game(
    game: str = "g1", room: str = "sala-1", at: float = T0, tokens=("tok-a", None)
) -> NewGame:
    """A person room whose A seat is taken (with `tokens`[0]); B is taken when given."""
    seats = tuple(
        Seat(game, side, st.token_sha256(token), at)
        for side, token in zip("AB", tokens, strict=True)
        if token is not None
    )
    return NewGame(game, room, "person", 4, 200, DEAL, at, seats)


def move(game: str, ply: int, text: str = "B3", at: float = T0) -> Move:
    return Move(game, ply, "AB"[ply % 2], text, BOARD + text, at)


def end(game: str, plies: int, result: st.Result | None = "A", at: float = T0) -> End:
    return End(game, plies, result, "a side has no card left", at)


# -- the schema -----------------------------------------------------------------------------


def test_the_store_makes_its_schema_once(place):
    async def work():
        for _ in range(2):
            store = await opened(place)
            await store.close()

    run(work)
    versions = place.rows("SELECT version FROM schema_version ORDER BY version")
    assert versions == [(number,) for number, _, _ in st.MIGRATIONS]
    assert versions[-1] == (st.SCHEMA_VERSION,)


def test_a_version_1_store_is_upgraded_keeping_its_games(place):
    """Version 1 let a room hold several unfinished games: the upgrade keeps the newest."""

    async def work():
        old = place.store()
        assert await old.migrate(upto=1) == 1
        await old.close()
        # Two games and a move each as version 1 stored them, written past this version's.
        for game, at in (("older", T0), ("newer", T0 + 5)):
            stored, seat = move(game, 0), new_game(game).seats[0]
            for sql in (
                "INSERT INTO games (id, room, kind, depth, max_plies, deal, started_at,"
                f" updated_at, plies) VALUES ('{game}', 'sala-1', 'person', 1, 200, '{DEAL}',"
                f" {at}, {at}, 1)",
                "INSERT INTO seats (game, side, token_sha256, taken_at) VALUES"
                f" ('{game}', 'A', '{seat.token_sha256}', {at})",
                "INSERT INTO moves (game, ply, side, move, board, played_at) VALUES"
                f" ('{game}', 0, '{stored.side}', '{stored.move}', '{stored.board}', {at})",
            ):
                place.rows(sql)
        store = await opened(place)
        try:
            return (
                await store.unfinished("sala-1"),
                await store.load("older"),
                await store.write(new_game("third", at=T0 + 9)),
            )
        finally:
            await store.close()

    unfinished, older, third = run(work)
    assert place.rows("SELECT MAX(version) FROM schema_version") == [(st.SCHEMA_VERSION,)]
    assert unfinished is not None and unfinished.id == "newer"
    assert [m.move for m in unfinished.moves] == ["B3"]
    assert older is not None and (older.ended_at, older.reason, older.result) == (
        T0,
        "superseded by a newer game",
        None,
    )
    # What version 2 adds: one unfinished game a room.
    assert third is STALE


def test_a_schema_newer_than_the_server_is_refused(place):
    async def work():
        store = await opened(place)
        await store.close()

    run(work)
    if place.server is None:
        with sqlite3.connect(place.text) as connection:
            connection.execute("INSERT INTO schema_version VALUES (99, 'from the future', 0)")
    else:
        import psycopg

        with psycopg.connect(place.text) as connection:
            connection.execute("INSERT INTO schema_version VALUES (99, 'from the future', 0)")
    with pytest.raises(StoreError, match="schema is version 99, newer than this server's"):
        run(work)


# -- a game's life --------------------------------------------------------------------------


def test_a_game_is_stored_and_loaded_whole(place):
    async def work():
        store = await opened(place)
        try:
            first = await store.commit([new_game(), move("g1", 0, at=T0 + 1)])
            seated = await store.write(Seat("g1", "B", st.token_sha256("tok-b"), T0 + 2))
            moved = await store.commit([move("g1", 1, "A1C4", T0 + 3), move("g1", 2, "C1", T0 + 4)])
            running = await store.unfinished("sala-1")
            ended = await store.write(end("g1", 3, "draw", T0 + 5))
            return first, seated, moved, running, ended, await store.load("g1")
        finally:
            await store.close()

    first, seated, moved, running, ended, record = run(work)
    assert (first.stale, seated, moved.stale, ended) == (frozenset(), STORED, frozenset(), STORED)
    assert running is not None and running.id == "g1" and not running.over
    assert record is not None and record.over
    assert (record.room, record.kind, record.depth, record.max_plies, record.deal) == (
        "sala-1",
        "person",
        4,
        200,
        DEAL,
    )
    assert (record.started_at, record.ended_at, record.result, record.plies) == (
        T0,
        T0 + 5,
        "draw",
        3,
    )
    assert record.reason == "a side has no card left"
    assert [(m.ply, m.side, m.move, m.board, m.at) for m in record.moves] == [
        (0, "A", "B3", BOARD + "B3", T0 + 1),
        (1, "B", "A1C4", BOARD + "A1C4", T0 + 3),
        (2, "A", "C1", BOARD + "C1", T0 + 4),
    ]
    assert (record.seat_of("tok-a"), record.seat_of("tok-b"), record.seat_of("tok-c")) == (
        "A",
        "B",
        None,
    )


def test_the_store_keeps_no_token(place):
    async def work():
        store = await opened(place)
        await store.commit([new_game(tokens=("tok-a", "tok-b"))])
        await store.close()

    run(work)
    # The SHA-256 of each token, as any tool computes it.
    assert sorted(place.rows("SELECT side, token_sha256 FROM seats")) == [
        ("A", hashlib.sha256(b"tok-a").hexdigest()),
        ("B", hashlib.sha256(b"tok-b").hexdigest()),
    ]


def test_nothing_is_found_for_an_unknown_game_or_a_room_without_one(place):
    async def work():
        store = await opened(place)
        try:
            await store.commit([new_game(), end("g1", 0)])
            return await store.load("nope"), await store.unfinished("sala-1")
        finally:
            await store.close()

    assert run(work) == (None, None)


# Each from a game whose A seat is taken (B free) and whose first move is stored.
WRITES = [
    ("the same move again: a retried commit", [], move("g1", 0), STORED),
    ("another move at a stored ply", [], move("g1", 0, "C1"), STALE),
    ("a move beyond the next ply", [], move("g1", 2), STALE),
    ("the next move", [], move("g1", 1), STORED),
    ("a move after the end", [end("g1", 1)], move("g1", 1), STALE),
    ("the same end again", [end("g1", 1)], end("g1", 1), STORED),
    ("another end of an ended game", [end("g1", 1, "A")], end("g1", 1, "B"), STALE),
    ("an end that missed a move", [move("g1", 1)], end("g1", 1), STALE),
    ("the seat again with its token", [], Seat("g1", "A", st.token_sha256("tok-a"), T0), STORED),
    ("the seat with another token", [], Seat("g1", "A", st.token_sha256("tok-x"), T0), STALE),
    ("the free seat", [], Seat("g1", "B", st.token_sha256("tok-b"), T0), STORED),
    ("the computer in the free seat", [], Seat("g1", "B", None, T0), STORED),
    ("a second unfinished game in the room", [], new_game("g2"), STALE),
    ("a new game in the room once it ended", [end("g1", 1)], new_game("g2"), STORED),
    ("the same new game again", [], new_game(), STORED),
]


@pytest.mark.parametrize(
    "before, write, outcome", [case[1:] for case in WRITES], ids=[case[0] for case in WRITES]
)
def test_a_write_another_owner_made_impossible_is_stale(place, before, write, outcome):
    async def work():
        store = await opened(place)
        try:
            await store.commit([new_game(), move("g1", 0), *before])
            return await store.write(write), await store.load("g1")
        finally:
            await store.close()

    result, record = run(work)
    assert result is outcome
    if outcome is STALE and isinstance(write, Move):
        assert [m.move for m in record.moves] == [
            "B3",
            *[w.move for w in before if isinstance(w, Move)],
        ]


def test_only_one_owner_moves_a_game(place):
    """Two owners, each in a store of its own, play the same ply: one lands. A batch keeps the
    writes of its other games and skips every later one of the game it lost."""

    async def work():
        first, second = await opened(place), await opened(place)
        try:
            await first.commit([new_game("g1", "r1"), new_game("g2", "r2")])
            landed = await first.commit([move("g1", 0, "B3"), move("g2", 0, "B3")])
            lost = await second.commit(
                [move("g1", 1, "C1"), move("g2", 0, "C2"), move("g2", 1, "C3"), end("g2", 2)]
            )
            return landed, lost, await second.load("g1"), await second.load("g2")
        finally:
            await first.close()
            await second.close()

    landed, lost, g1, g2 = run(work)
    assert landed.stale == frozenset()
    assert lost.outcomes == (STORED, STALE, STALE, STALE)
    assert lost.stale == frozenset({"g2"})
    assert (lost.outcome("g1"), lost.outcome("g2")) == (STORED, STALE)
    assert [m.move for m in g1.moves] == ["B3", "C1"]
    assert [m.move for m in g2.moves] == ["B3"] and not g2.over and g2.plies == 1


def test_writes_made_in_one_turn_go_in_one_commit(place):
    async def work():
        store = await opened(place)
        group = st.GroupCommit(store)
        try:
            await group.write(new_game("g1", "r1"))
            first = await asyncio.gather(
                group.write(new_game("g2", "r2")),
                group.write(move("g1", 0)),
                group.write(move("g1", 0, "C1")),
            )
            after_first = group.commits
            # One while a commit is under way, two more behind it: those two go together.
            under_way = asyncio.create_task(group.write(move("g1", 1)))
            while group.commits == after_first:
                await asyncio.sleep(0)
            second = await asyncio.gather(
                group.write(move("g2", 0)), group.write(move("g1", 2)), under_way
            )
            return first, after_first, second, group.commits, await store.load("g1")
        finally:
            await store.close()

    first, after_first, second, commits, g1 = run(work)
    # The third write lost to the second, made in the same batch; the second landed.
    assert first == [STORED, STORED, STALE]
    assert after_first == 2
    assert second == [STORED, STORED, STORED]
    assert commits == 4
    assert [m.move for m in g1.moves] == ["B3", "B3", "B3"]


def test_a_failed_group_commit_refuses_each_of_its_writes(tmp_path):
    class Failing(st.SQLiteStore):
        async def commit(self, writes):
            raise StoreError("the store is full")

    async def work():
        group = st.GroupCommit(Failing(str(tmp_path / "games.sqlite3")))
        return await asyncio.gather(
            group.write(new_game("g1")), group.write(move("g1", 0)), return_exceptions=True
        )

    assert [str(failure) for failure in run(work)] == ["the store is full"] * 2


BAD_WRITES = [
    ("a negative ply", lambda: Move("g", -1, "A", "B3", BOARD, T0)),
    ("a side that is no side", lambda: Move("g", 0, "C", "B3", BOARD, T0)),
    ("an empty move", lambda: Move("g", 0, "A", "", BOARD, T0)),
    ("a time that is text", lambda: Move("g", 0, "A", "B3", BOARD, "now")),
    ("a depth of 0", lambda: NewGame("g", "r", "person", 0, 200, DEAL, T0)),
    ("a depth that is a bool", lambda: NewGame("g", "r", "person", True, 200, DEAL, T0)),
    ("a depth beyond the bot's", lambda: NewGame("g", "r", "person", 2**32, 200, DEAL, T0)),
    ("an unknown kind", lambda: NewGame("g", "r", "chess", 4, 200, DEAL, T0)),
    ("a deal without spaces", lambda: NewGame("g", "r", "person", 4, 200, "AN" * 12, T0)),
    ("a deal with a bad card", lambda: NewGame("g", "r", "person", 4, 200, "CN" + DEAL[2:], T0)),
    (
        "a deal of other cards",
        lambda: NewGame("g", "r", "person", 4, 200, "AN AN AN AN AN BN BN BN AF AF BF BF", T0),
    ),
    ("an empty room", lambda: NewGame("g", "", "person", 4, 200, DEAL, T0)),
    (
        "a seat of another game",
        lambda: NewGame("g", "r", "person", 4, 200, DEAL, T0, (Seat("h", "A", None, T0),)),
    ),
    (
        "two seats on one side",
        lambda: NewGame("g", "r", "person", 4, 200, DEAL, T0, (Seat("g", "A", None, T0),) * 2),
    ),
    ("a token kept as itself", lambda: Seat("g", "A", "tok-a", T0)),
    ("an unknown result", lambda: End("g", 3, "C", "why", T0)),
    ("an end without a reason", lambda: End("g", 3, "A", "", T0)),
]


@pytest.mark.parametrize("make", [c[1] for c in BAD_WRITES], ids=[c[0] for c in BAD_WRITES])
def test_a_write_is_checked_when_it_is_made(make):
    with pytest.raises(ValueError):
        make()


def test_a_commit_of_anything_but_writes_is_refused(tmp_path):
    async def work():
        store = await opened(Place(str(tmp_path / "games.sqlite3")))
        try:
            await store.commit([("g1", 0, "B3")])  # type: ignore[list-item]
        finally:
            await store.close()

    with pytest.raises(ValueError, match="writes must be store writes"):
        run(work)


# -- records kept for keep-days -------------------------------------------------------------


def test_the_sweep_forgets_games_untouched_for_keep_days(place):
    now = T0 + 100 * DAY

    async def work():
        store = await opened(place)
        try:
            await store.commit(
                [
                    new_game("ended-40", "r1", at=now - 41 * DAY),
                    move("ended-40", 0, at=now - 41 * DAY),
                    end("ended-40", 1, at=now - 40 * DAY),
                    new_game("ended-31", "r2", at=now - 31 * DAY),
                    end("ended-31", 0, at=now - 31 * DAY),
                    # Unfinished and old, but moved yesterday: its players may come back.
                    new_game("moving", "r3", at=now - 50 * DAY),
                    move("moving", 0, at=now - 1 * DAY),
                    new_game("ended-29", "r4", at=now - 29 * DAY),
                    end("ended-29", 0, at=now - 29 * DAY),
                ]
            )
            before = st.cutoff(30, now)
            listed = await store.expired(before)
            swept = await store.sweep(before)
            again = await store.sweep(before)
            kept = [await store.load(g) for g in ("ended-40", "ended-31", "moving", "ended-29")]
            return listed, swept, again, kept
        finally:
            await store.close()

    listed, swept, again, kept = run(work)
    assert listed == ["ended-40", "ended-31"]
    assert (swept, again) == (2, 0)
    assert [record is not None for record in kept] == [False, False, True, True]
    assert place.rows("SELECT DISTINCT game FROM moves") == [("moving",)]
    assert sorted(place.rows("SELECT DISTINCT game FROM seats")) == [("ended-29",), ("moving",)]


def test_the_sweep_goes_in_batches(place, monkeypatch):
    monkeypatch.setattr(st, "SWEEP_BATCH", 3)

    async def work():
        store = await opened(place)
        try:
            await store.commit(
                [w for n in range(7) for w in (new_game(f"g{n}", f"r{n}"), end(f"g{n}", 0))]
            )
            return await store.sweep(T0 + 1)
        finally:
            await store.close()

    assert run(work) == 7
    assert place.rows("SELECT COUNT(*) FROM games") == [(0,)]


# -- several processes on one store ---------------------------------------------------------

PROCESSES = 4
OWN_GAMES = 10
SHARED_PLIES = 12


def write_from_a_process(text: str, worker: int, barrier, results) -> None:
    """One worker process: opens the store with the others (all migrating at once), stores
    games of its own, then races the others for every ply of the shared game."""

    async def work() -> int:
        barrier.wait(HANG_GUARD)
        store = st.open_store(text)
        assert store is not None
        await store.open()
        try:
            for n in range(OWN_GAMES):
                game = f"w{worker}-{n}"
                batch = [new_game(game, game), move(game, 0), move(game, 1, "C1"), end(game, 2)]
                assert (await store.commit(batch)).stale == frozenset()
            await store.write(new_game("shared", "shared"))
            landed = 0
            for ply in range(SHARED_PLIES):
                outcome = await store.write(move("shared", ply, f"w{worker}"))
                landed += outcome is STORED
            return landed
        finally:
            await store.close()

    try:
        results.put((worker, asyncio.run(work())))
    except BaseException as failure:
        results.put((worker, repr(failure)))


def test_several_processes_share_one_store(place):
    context = multiprocessing.get_context("spawn")
    barrier = context.Barrier(PROCESSES)
    results = context.Queue()
    processes = [
        context.Process(target=write_from_a_process, args=(place.text, n, barrier, results))
        for n in range(PROCESSES)
    ]
    for process in processes:
        process.start()
    try:
        landed = dict(results.get(timeout=HANG_GUARD) for _ in processes)
    finally:
        for process in processes:
            process.join(HANG_GUARD)
            if process.is_alive():
                process.kill()
    assert all(isinstance(count, int) for count in landed.values()), landed
    # Each ply of the shared game landed once, for one of them.
    assert sum(landed.values()) == SHARED_PLIES
    plies = place.rows("SELECT ply, move FROM moves WHERE game = 'shared' ORDER BY ply")
    assert [ply for ply, _ in plies] == list(range(SHARED_PLIES))
    assert place.rows("SELECT COUNT(*) FROM games") == [(PROCESSES * OWN_GAMES + 1,)]
    assert place.rows("SELECT COUNT(*) FROM moves") == [(PROCESSES * OWN_GAMES * 2 + SHARED_PLIES,)]
    assert place.rows("SELECT version FROM schema_version ORDER BY version") == [
        (number,) for number, _, _ in st.MIGRATIONS
    ]


# -- a store that fails, and comes back -----------------------------------------------------


def test_postgresql_down_is_a_store_error_and_the_store_comes_back(request, postgres):
    place = Place(postgres.new_database(), postgres)

    async def work():
        store = await opened(place, connect_seconds=1.0)
        try:
            assert (await store.commit([new_game(), move("g1", 0)])).stale == frozenset()
            postgres.stop()
            try:
                with pytest.raises(StoreError, match="failed"):
                    await store.write(move("g1", 1))
                with pytest.raises(StoreError, match="failed"):
                    await store.load("g1")
            finally:
                postgres.start_again()
            return await store.write(move("g1", 1, "C1")), await store.load("g1")
        finally:
            await store.close()

    outcome, record = run(work)
    assert outcome is STORED
    assert [m.move for m in record.moves] == ["B3", "C1"]


def test_a_store_where_no_folder_can_be_made_fails_to_open(tmp_path):
    (tmp_path / "a-file").write_text("")
    store = st.SQLiteStore(str(tmp_path / "a-file" / "games.sqlite3"))
    with pytest.raises(StoreError, match="a-file"):
        run(store.open)


def fill_the_disk(path: str, results) -> None:
    """In a process of its own, whose file size limit (RLIMIT_FSIZE, which binds root too)
    stands for a full disk: a move too big to fit fails, and once there is room again the
    next one lands."""

    async def work() -> list[str]:
        said = []
        store = st.SQLiteStore(path)
        await store.open()
        try:
            await store.commit([new_game(), move("g1", 0)])
            used = max(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))
            soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
            resource.setrlimit(resource.RLIMIT_FSIZE, (used + 65536, hard))
            try:
                huge = Move("g1", 1, "B", "C1", "x" * (4 << 20), T0)
                try:
                    await store.write(huge)
                    said.append("stored")
                except StoreError as failure:
                    said.append(f"StoreError: {failure}")
            finally:
                resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            said.append((await store.write(move("g1", 1, "C1"))).name)
            record = await store.load("g1")
            assert record is not None
            said.append(" ".join(m.move for m in record.moves))
        finally:
            await store.close()
        return said

    # Past the limit a write fails (EFBIG) instead of the process being killed.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        results.put(asyncio.run(work()))
    except BaseException as failure:
        results.put([repr(failure)])


def test_a_full_disk_is_a_store_error_and_the_store_comes_back(tmp_path):
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    process = context.Process(target=fill_the_disk, args=(str(tmp_path / "games.sqlite3"), results))
    process.start()
    try:
        failed, after, moves = results.get(timeout=HANG_GUARD)
    finally:
        process.join(HANG_GUARD)
        if process.is_alive():
            process.kill()
    assert failed.startswith("StoreError: the store ") and "failed" in failed, failed
    assert after == "STORED"
    assert moves == "B3 C1"


# -- --store --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, kind, name",
    [
        ("none", None, None),
        (
            "postgresql://kelmo:secret@db.example/kelmo",
            st.PostgresStore,
            "postgresql://kelmo:***@db.example/kelmo",
        ),
        ("postgres://db.example/kelmo", st.PostgresStore, "postgres://db.example/kelmo"),
        ("/var/lib/kelmo/games.sqlite3", st.SQLiteStore, "/var/lib/kelmo/games.sqlite3"),
        ("games.sqlite3", st.SQLiteStore, "games.sqlite3"),
        ("~/games.sqlite3", st.SQLiteStore, os.path.expanduser("~/games.sqlite3")),
    ],
)
def test_the_store_option_names_a_store(text, kind, name):
    store = st.open_store(text)
    if kind is None:
        assert store is None
    else:
        assert type(store) is kind and store.name == name


@pytest.mark.parametrize("text", ["", " games.sqlite3"])
def test_the_store_option_refuses_what_names_none(text):
    with pytest.raises(ValueError, match="a path, a postgresql:// URL or 'none'"):
        st.open_store(text)


@pytest.mark.parametrize(
    "environment, path",
    [
        ({"STATE_DIRECTORY": "/var/lib/kelmo:/var/lib/other"}, "/var/lib/kelmo/games.sqlite3"),
        ({"XDG_STATE_HOME": "/srv/state"}, "/srv/state/kelmo/games.sqlite3"),
        ({"HOME": "/home/ana"}, "/home/ana/.local/state/kelmo/games.sqlite3"),
    ],
)
def test_the_default_store_is_in_the_state_folder(monkeypatch, environment, path):
    for variable in ("STATE_DIRECTORY", "XDG_STATE_HOME"):
        monkeypatch.delenv(variable, raising=False)
    for variable, value in environment.items():
        monkeypatch.setenv(variable, value)
    assert st.default_path() == path


def test_synchronous_full_is_what_the_connection_uses(tmp_path):
    async def work():
        store = st.SQLiteStore(str(tmp_path / "games.sqlite3"), synchronous="FULL")
        await store.open()
        try:
            await store.write(new_game())
            connection = store._connection  # what the store's own connection was told
            assert connection is not None
            return await asyncio.get_running_loop().run_in_executor(
                store._executor,
                lambda: (
                    connection.execute("PRAGMA synchronous").fetchone()[0],
                    connection.execute("PRAGMA journal_mode").fetchone()[0],
                ),
            )
        finally:
            await store.close()

    # FULL is 2; WAL is kept in the file.
    assert run(work) == (2, "wal")


def test_a_claim_fences_off_every_older_owner(place):
    """A worker that takes a game back claims it: the owner before it, which may still believe
    it holds the game, has each later write refused, and a second claim from the same reading
    loses to the first."""

    async def work():
        store = await opened(place)
        try:
            await store.commit([new_game("g1"), move("g1", 0)])
            first = await store.write(st.Claim("g1", 0))
            again = await store.write(st.Claim("g1", 0))
            old_owner = [
                await store.write(move("g1", 1)),
                await store.write(st.End("g1", 1, "A", "a side has no card left", T0)),
                await store.write(Seat("g1", "B", st.token_sha256("tok-b"), T0)),
            ]
            new_owner = await store.write(Move("g1", 1, "B", "C1", BOARD + "C1", T0, epoch=1))
            return first, again, old_owner, new_owner, await store.load("g1")
        finally:
            await store.close()

    first, again, old_owner, new_owner, record = run(work)
    assert (first, again) == (STORED, STALE)
    assert old_owner == [STALE] * 3
    assert new_owner is STORED
    assert record.epoch == 1 and [m.move for m in record.moves] == ["B3", "C1"]
    assert "B" not in record.seats and not record.over
