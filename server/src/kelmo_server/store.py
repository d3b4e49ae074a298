"""The store of games: every game's deal, seats, moves and end, kept beyond any one process.

    store = open_store("/var/lib/kelmo/games.sqlite3")     # or "postgresql://...", or "none"
    await store.open()                                     # creates or upgrades the schema
    committed = await store.commit([NewGame(...), Move(...), ...])   # one transaction
    committed.outcome(game_id)                             # STORED, or STALE
    await GroupCommit(store).write(Move(...))              # batched with the turn's others
    record = await store.unfinished("sala-1")              # a GameRecord with its moves
    await store.sweep(cutoff(keep_days=30))                # forgets games that ended before
    await store.close()

Writes are values (`NewGame`, `Seat`, `Move`, `End`), checked when they are made, so a worker
can gather those of one turn of its loop and commit them at once. A write that another owner of
its game has made impossible (a move at a ply already stored, an end of a game already ended or
moved on, a second unfinished game in a room) is not stored and leaves the rest of the batch to
land: its game is STALE, every later write of that game in the batch is skipped, and its owner
gives the game up. Every write is idempotent: repeating one that landed (a commit whose answer
was lost) is STORED again, so a batch can be retried.

Each back end runs the same statements in a thread of its own, off the event loop:
- SQLite, in WAL mode: one file for every process of a machine, each writing in short
  transactions that wait for one another (`BUSY_SECONDS`). With synchronous=NORMAL a commit
  survives the crash of any process but the last commits may be lost to a power cut or a
  kernel crash; with FULL it survives those too, at the cost of a sync of the disk per commit.
- PostgreSQL through psycopg 3: one database for several machines; a commit survives a crash
  of the server's machine (its defaults: fsync, synchronous_commit on). A connection that broke
  (the server restarted) is made anew by the next batch, and a batch that fails on a broken
  connection is tried once more on a new one.
Whatever goes wrong in a store (a full disk, a database that is down) is a StoreError: the
batch did not land, and the next one tries again.

Nothing here holds an address or a token: a seat keeps the SHA-256 of its token.
"""

from __future__ import annotations

import abc
import asyncio
import enum
import hashlib
import hmac
import os
import re
import secrets
import sqlite3
import threading
import time
from collections import Counter
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Literal, Protocol, TypeVar

from kelmo_server.game import MAX_DEPTH
from kelmo_server.protocol import KINDS as KINDS
from kelmo_server.protocol import Kind as Kind
from kelmo_server.rebuild import CARDS

# A game's kind is its room's (protocol.Kind), its sides and results the session's.
Side = Literal["A", "B"]
Result = Literal["A", "B", "draw"]
Synchronous = Literal["NORMAL", "FULL"]
SIDES = ("A", "B")
RESULTS = ("A", "B", "draw")
SYNCHRONOUS = ("NORMAL", "FULL")
DEFAULT_SYNCHRONOUS: Synchronous = "NORMAL"

NONE = "none"
POSTGRESQL_SCHEMES = ("postgresql://", "postgres://")
STORE_FILE = "games.sqlite3"

# Every process of a machine writes the one SQLite file in transactions of a few
# milliseconds: one waits for the others this long before the store counts as failing.
BUSY_SECONDS = 5.0
WAL_RETRY_SECONDS = 0.01
# A writer that finds the lock taken tries again this soon: SQLite's own busy handler sleeps up
# to 100 ms between tries, far longer than another worker's transaction holds the lock.
LOCK_RETRY_SECONDS = 0.0005
# How long a PostgreSQL store waits for a connection to be made before the batch fails; a
# server that is down refuses at once.
CONNECT_SECONDS = 5.0
# A server that stops answering (a partition) is given up after about 5 + 3 x 2 seconds.
KEEPALIVES = {"keepalives_idle": 5, "keepalives_interval": 2, "keepalives_count": 3}
POSTGRES_CONNECTIONS = 4
SWEEP_BATCH = 500
SECONDS_A_DAY = 86400.0

# A game's id: 16 random bytes, as unguessable as a seat's token.
GAME_ID_BYTES = 16
TOKEN_SHA256 = re.compile(r"[0-9a-f]{64}")


class StoreError(Exception):
    """The store could not do what was asked (a full disk, a database down, a schema newer
    than this server): nothing of the batch was stored."""


class Outcome(enum.Enum):
    """What became of a game's writes in a commit."""

    STORED = "stored"
    STALE = "another owner moved this game"


def new_game_id() -> str:
    return secrets.token_urlsafe(GAME_ID_BYTES)


def token_sha256(token: str) -> str:
    """What the store keeps of a seat's token."""
    return hashlib.sha256(token.encode()).hexdigest()


def cutoff(keep_days: float, now: float | None = None) -> float:
    """The time before which a game's last write makes it older than `keep_days` days."""
    return (time.time() if now is None else now) - keep_days * SECONDS_A_DAY


def _check(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


def _check_text(value: object, what: str) -> None:
    _check(type(value) is str and value != "", f"{what} must be a non-empty str, not {value!r}")


def _check_time(value: object, what: str) -> None:
    _check(type(value) in (int, float), f"{what} must be a time in seconds, not {value!r}")


def _check_count(value: object, what: str, high: int | None = None) -> None:
    _check(
        type(value) is int and value >= 0 and (high is None or value <= high),
        f"{what} must be an integer from 0{'' if high is None else f' to {high}'}, not {value!r}",
    )


def _check_side(value: object) -> None:
    _check(value in SIDES, f"a side is 'A' or 'B', not {value!r}")


# -- what is written ------------------------------------------------------------------------


@dataclass(frozen=True)
class Seat:
    """A seat taken: by a person (the SHA-256 of its token) or by the computer (None)."""

    game: str
    side: Side
    token_sha256: str | None
    at: float
    # Every write but a new game's carries the epoch of the owner that made it (see Claim).
    epoch: int = 0

    def __post_init__(self) -> None:
        _check_text(self.game, "game")
        _check_count(self.epoch, "epoch")
        _check_side(self.side)
        if self.token_sha256 is not None:
            _check(
                type(self.token_sha256) is str
                and TOKEN_SHA256.fullmatch(self.token_sha256) is not None,
                "token_sha256 must be 64 lower-case hex digits",
            )
        _check_time(self.at, "at")


@dataclass(frozen=True)
class NewGame:
    """A game dealt in room `room`, with the seats taken at its start."""

    id: str
    room: str
    kind: Kind
    depth: int
    max_plies: int
    deal: str
    started_at: float
    seats: tuple[Seat, ...] = ()
    # Its time control ("3+2", clocks.TimeControl), or None: no clock.
    clock: str | None = None

    def __post_init__(self) -> None:
        _check_text(self.id, "id")
        _check_text(self.room, "room")
        _check(self.kind in KINDS, f"kind must be one of {KINDS}, not {self.kind!r}")
        _check(
            type(self.depth) is int and 1 <= self.depth <= MAX_DEPTH,
            f"depth must be an integer from 1 to {MAX_DEPTH}, not {self.depth!r}",
        )
        _check_count(self.max_plies, "max_plies")
        _check(
            type(self.deal) is str
            and len(self.deal) == len(" ".join(CARDS.elements()))
            and Counter(self.deal.split(" ")) == CARDS,
            f"deal must be the twelve cards, A1 to C4, like 'AN BF ...', not {self.deal!r}",
        )
        _check_time(self.started_at, "started_at")
        if self.clock is not None:
            _check_text(self.clock, "clock")
        sides = [seat.side for seat in self.seats]
        _check(
            all(type(s) is Seat and s.game == self.id for s in self.seats)
            and len(set(sides)) == len(sides),
            "seats must be Seats of this game, one a side",
        )


@dataclass(frozen=True)
class Move:
    """Move `move` played by `side` as the game's ply `ply` (counted from 0); `board` is
    str(board) after it."""

    game: str
    ply: int
    side: Side
    move: str
    board: str
    at: float
    epoch: int = 0
    # The mover's seconds left after the move, its increment added (None: no clock).
    remaining: float | None = None

    def __post_init__(self) -> None:
        _check_text(self.game, "game")
        _check_count(self.epoch, "epoch")
        if self.remaining is not None:
            _check_time(self.remaining, "remaining")
        _check_count(self.ply, "ply")
        _check_side(self.side)
        _check_text(self.move, "move")
        _check_text(self.board, "board")
        _check_time(self.at, "at")


@dataclass(frozen=True)
class End:
    """The end of a game after `plies` moves: who won (`result` None: the game had none, as a
    computer room its player left) and why."""

    game: str
    plies: int
    result: Result | None
    reason: str
    at: float
    epoch: int = 0

    def __post_init__(self) -> None:
        _check_text(self.game, "game")
        _check_count(self.epoch, "epoch")
        _check_count(self.plies, "plies")
        _check(self.result is None or self.result in RESULTS, f"bad result {self.result!r}")
        _check_text(self.reason, "reason")
        _check_time(self.at, "at")


@dataclass(frozen=True)
class Release:
    """The game's owner gave it up unfinished (`cause`: why, told to whoever takes it back), or
    took it back (None)."""

    game: str
    cause: str | None
    at: float
    epoch: int = 0

    def __post_init__(self) -> None:
        _check_text(self.game, "game")
        _check_count(self.epoch, "epoch")
        if self.cause is not None:
            _check_text(self.cause, "cause")
        _check_time(self.at, "at")


@dataclass(frozen=True)
class Claim:
    """An owner takes the unfinished game back at `epoch`, the one it read: the game's epoch
    becomes epoch + 1, and every write of an owner that holds it at an older epoch is STALE
    from then on (a fencing token: a server that still believes it holds the game learns at
    its next write that it does not). STALE when another owner claimed it first, or it ended."""

    game: str
    epoch: int

    def __post_init__(self) -> None:
        _check_text(self.game, "game")
        _check_count(self.epoch, "epoch")


Write = NewGame | Seat | Move | End | Release | Claim


def game_of(write: Write) -> str:
    """The id of the game a write is about."""
    return write.id if isinstance(write, NewGame) else write.game


@dataclass(frozen=True)
class Committed:
    """What a commit did: each write's outcome, in the order of the writes, and the games
    whose writes another owner made impossible (their writes before that one landed)."""

    outcomes: tuple[Outcome, ...]
    stale: frozenset[str]

    def outcome(self, game: str) -> Outcome:
        return Outcome.STALE if game in self.stale else Outcome.STORED


# -- what is read ---------------------------------------------------------------------------


@dataclass(frozen=True)
class StoredMove:
    ply: int
    side: Side
    move: str
    board: str
    at: float
    remaining: float | None = None


@dataclass(frozen=True)
class GameRecord:
    id: str
    room: str
    kind: Kind
    depth: int
    max_plies: int
    deal: str
    started_at: float
    ended_at: float | None
    result: Result | None
    reason: str | None
    plies: int
    # The seats taken, by side: a token's SHA-256, or None for the computer.
    seats: dict[str, str | None]
    moves: tuple[StoredMove, ...]
    # Why its last owner gave it up unfinished, if it did (a drain, another owner).
    released: str | None = None
    # How many times an owner took it back (Claim).
    epoch: int = 0
    # Its time control, if it has one.
    clock: str | None = None

    @property
    def over(self) -> bool:
        return self.ended_at is not None

    def seat_of(self, token: str) -> str | None:
        """The side whose seat `token` holds, if any."""
        digest = token_sha256(token)
        for side, held in self.seats.items():
            if held is not None and hmac.compare_digest(held, digest):
                return side
        return None


# -- the schema -----------------------------------------------------------------------------

# Each step is applied once, in order, and recorded in schema_version. The types are those
# both back ends read alike: SQLite gives BIGINT the affinity INTEGER and DOUBLE PRECISION
# that of REAL.
MIGRATIONS: tuple[tuple[int, str, tuple[str, ...]], ...] = (
    (
        1,
        "games, their seats and their moves",
        (
            """CREATE TABLE games (
                id TEXT PRIMARY KEY,
                room TEXT NOT NULL,
                kind TEXT NOT NULL CHECK (kind IN ('computer', 'person', 'watch')),
                depth BIGINT NOT NULL CHECK (depth BETWEEN 1 AND 4294967295),
                max_plies BIGINT NOT NULL CHECK (max_plies >= 0),
                deal TEXT NOT NULL CHECK (length(deal) = 35),
                started_at DOUBLE PRECISION NOT NULL,
                ended_at DOUBLE PRECISION,
                result TEXT CHECK (result IN ('A', 'B', 'draw')),
                reason TEXT,
                plies BIGINT NOT NULL DEFAULT 0 CHECK (plies >= 0),
                updated_at DOUBLE PRECISION NOT NULL
            )""",
            """CREATE TABLE seats (
                game TEXT NOT NULL REFERENCES games (id) ON DELETE CASCADE,
                side TEXT NOT NULL CHECK (side IN ('A', 'B')),
                token_sha256 TEXT CHECK (length(token_sha256) = 64),
                taken_at DOUBLE PRECISION NOT NULL,
                PRIMARY KEY (game, side)
            )""",
            """CREATE TABLE moves (
                game TEXT NOT NULL REFERENCES games (id) ON DELETE CASCADE,
                ply BIGINT NOT NULL CHECK (ply >= 0),
                side TEXT NOT NULL CHECK (side IN ('A', 'B')),
                move TEXT NOT NULL,
                board TEXT NOT NULL,
                played_at DOUBLE PRECISION NOT NULL,
                PRIMARY KEY (game, ply)
            )""",
        ),
    ),
    (
        2,
        "one unfinished game per room; games in the order the sweep reads them",
        (
            # A room with several unfinished games keeps its newest.
            "UPDATE games SET ended_at = updated_at, reason = 'superseded by a newer game'"
            " WHERE ended_at IS NULL AND EXISTS (SELECT 1 FROM games AS newer"
            " WHERE newer.room = games.room AND newer.ended_at IS NULL"
            " AND (newer.started_at, newer.id) > (games.started_at, games.id))",
            "CREATE UNIQUE INDEX games_unfinished_room ON games (room) WHERE ended_at IS NULL",
            "CREATE INDEX games_updated_at ON games (updated_at)",
        ),
    ),
    (
        3,
        "why an unfinished game's owner gave it up",
        ("ALTER TABLE games ADD COLUMN released TEXT",),
    ),
    (
        4,
        "the epoch of a game's owner, a fencing token",
        ("ALTER TABLE games ADD COLUMN epoch BIGINT NOT NULL DEFAULT 0 CHECK (epoch >= 0)",),
    ),
    (
        5,
        "time controls and each move's time left",
        (
            "ALTER TABLE games ADD COLUMN clock TEXT",
            "ALTER TABLE moves ADD COLUMN remaining DOUBLE PRECISION",
        ),
    ),
    (
        6,
        "the lobby's queue",
        (
            # Each lobby (one a worker) says it is alive here; its seeks count while it does.
            """CREATE TABLE lobbies (
                lobby TEXT PRIMARY KEY,
                seen_at DOUBLE PRECISION NOT NULL
            )""",
            # A seek waits (room NULL) until another pairs it: then it holds the room, its
            # side and the game, for its lobby to tell its seeker and forget it.
            """CREATE TABLE seeks (
                id TEXT PRIMARY KEY,
                lobby TEXT NOT NULL,
                clock TEXT NOT NULL,
                token_sha256 TEXT NOT NULL CHECK (length(token_sha256) = 64),
                queued_at DOUBLE PRECISION NOT NULL,
                room TEXT,
                side TEXT CHECK (side IN ('A', 'B')),
                game TEXT
            )""",
            "CREATE INDEX seeks_waiting ON seeks (clock, queued_at, id) WHERE room IS NULL",
            "CREATE INDEX seeks_lobby ON seeks (lobby)",
        ),
    ),
)
SCHEMA_VERSION = MIGRATIONS[-1][0]


class Cursor(Protocol):
    """What the statements need of a DB-API cursor (sqlite3's, psycopg's)."""

    @property
    def rowcount(self) -> int: ...

    def execute(self, sql: Any, parameters: Any = ..., /) -> Any: ...

    def fetchone(self) -> Any: ...

    def fetchall(self) -> list[Any]: ...


Run = Callable[[Cursor, str, Sequence[Any]], None]


# -- the statements, the same for both back ends ---------------------------------------------


def _migrate(cursor: Cursor, run: Run, upto: int = SCHEMA_VERSION) -> int:
    """Applies the missing steps up to `upto` inside the caller's transaction, which holds the
    schema's lock; the version the schema then has."""
    run(
        cursor,
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
        " applied_at DOUBLE PRECISION NOT NULL)",
        (),
    )
    run(cursor, "SELECT COALESCE(MAX(version), 0) FROM schema_version", ())
    version = int(cursor.fetchone()[0])
    if version > SCHEMA_VERSION:
        raise StoreError(
            f"the store's schema is version {version}, newer than this server's"
            f" {SCHEMA_VERSION}: run a newer kelmo-server"
        )
    for number, description, statements in MIGRATIONS:
        if version < number <= upto:
            for statement in statements:
                run(cursor, statement, ())
            run(
                cursor,
                "INSERT INTO schema_version (version, description, applied_at) VALUES (?, ?, ?)",
                (number, description, time.time()),
            )
            version = number
    return version


def _apply(cursor: Cursor, run: Run, writes: Sequence[Write]) -> Committed:
    """Runs `writes` inside the caller's transaction."""
    stale: set[str] = set()
    outcomes = []
    for write in writes:
        game = game_of(write)
        if game not in stale and not _write(cursor, run, write):
            stale.add(game)
        outcomes.append(Outcome.STALE if game in stale else Outcome.STORED)
    return Committed(tuple(outcomes), frozenset(stale))


def _ended(cursor: Cursor, run: Run, game: str) -> bool:
    run(cursor, "SELECT 1 FROM games WHERE id = ? AND ended_at IS NOT NULL", (game,))
    return cursor.fetchone() is not None


def _owned(cursor: Cursor, run: Run, game: str, epoch: int) -> bool:
    """Whether the owner at `epoch` still holds `game` (no newer owner claimed it)."""
    run(cursor, "SELECT epoch FROM games WHERE id = ?", (game,))
    row = cursor.fetchone()
    return row is not None and int(row[0]) == epoch


def _seat(cursor: Cursor, run: Run, write: Seat) -> bool:
    """A seat taken, once; one found already taken counts as done when it is the same."""
    run(
        cursor,
        "INSERT INTO seats (game, side, token_sha256, taken_at) VALUES (?, ?, ?, ?)"
        " ON CONFLICT DO NOTHING",
        (write.game, write.side, write.token_sha256, write.at),
    )
    if cursor.rowcount == 1:
        return True
    run(
        cursor,
        "SELECT token_sha256 FROM seats WHERE game = ? AND side = ?",
        (write.game, write.side),
    )
    row = cursor.fetchone()
    return row is not None and row[0] == write.token_sha256


def _write(cursor: Cursor, run: Run, write: Write) -> bool:
    """One write; False when another owner of its game made it impossible. Each is a
    compare-and-set, and one found already done counts as done."""
    if isinstance(write, NewGame):
        run(
            cursor,
            "INSERT INTO games"
            " (id, room, kind, depth, max_plies, deal, started_at, updated_at, clock)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
            (
                write.id,
                write.room,
                write.kind,
                write.depth,
                write.max_plies,
                write.deal,
                write.started_at,
                write.started_at,
                write.clock,
            ),
        )
        if cursor.rowcount != 1:
            run(cursor, "SELECT room, deal FROM games WHERE id = ?", (write.id,))
            if tuple(cursor.fetchone() or ()) != (write.room, write.deal):
                return False
        return all(_seat(cursor, run, seat) for seat in write.seats)
    if isinstance(write, Claim):
        run(
            cursor,
            "UPDATE games SET epoch = ?, released = NULL"
            " WHERE id = ? AND epoch = ? AND ended_at IS NULL",
            (write.epoch + 1, write.game, write.epoch),
        )
        return cursor.rowcount == 1
    # A write of an owner a newer one fenced off (Claim) is refused: the compare-and-sets
    # below hold the epoch themselves, so that a move costs no statement more.
    if isinstance(write, Seat):
        return _owned(cursor, run, write.game, write.epoch) and _seat(cursor, run, write)
    if isinstance(write, Release):
        run(
            cursor,
            "UPDATE games SET released = ? WHERE id = ? AND ended_at IS NULL AND epoch = ?",
            (write.cause, write.game, write.epoch),
        )
        return cursor.rowcount == 1 or _ended(cursor, run, write.game)
    if isinstance(write, Move):
        run(
            cursor,
            "UPDATE games SET plies = ?, updated_at = ?"
            " WHERE id = ? AND plies = ? AND ended_at IS NULL AND epoch = ?",
            (write.ply + 1, write.at, write.game, write.ply, write.epoch),
        )
        if cursor.rowcount == 1:
            run(
                cursor,
                "INSERT INTO moves (game, ply, side, move, board, played_at, remaining)"
                " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                (
                    write.game,
                    write.ply,
                    write.side,
                    write.move,
                    write.board,
                    write.at,
                    write.remaining,
                ),
            )
            if cursor.rowcount == 1:
                return True
        run(
            cursor,
            "SELECT side, move, board FROM moves WHERE game = ? AND ply = ?",
            (write.game, write.ply),
        )
        return tuple(cursor.fetchone() or ()) == (write.side, write.move, write.board)
    run(
        cursor,
        "UPDATE games SET ended_at = ?, result = ?, reason = ?, updated_at = ?"
        " WHERE id = ? AND plies = ? AND ended_at IS NULL AND epoch = ?",
        (write.at, write.result, write.reason, write.at, write.game, write.plies, write.epoch),
    )
    if cursor.rowcount == 1:
        return True
    run(
        cursor,
        "SELECT plies, result, reason FROM games WHERE id = ? AND ended_at IS NOT NULL",
        (write.game,),
    )
    return tuple(cursor.fetchone() or ()) == (write.plies, write.result, write.reason)


GAME_COLUMNS = (
    "id, room, kind, depth, max_plies, deal, started_at, ended_at, result, reason, plies,"
    " released, epoch, clock"
)


def _load(cursor: Cursor, run: Run, where: str, key: str) -> GameRecord | None:
    run(cursor, f"SELECT {GAME_COLUMNS} FROM games WHERE {where}", (key,))
    row = cursor.fetchone()
    if row is None:
        return None
    game = row[0]
    run(cursor, "SELECT side, token_sha256 FROM seats WHERE game = ? ORDER BY side", (game,))
    seats = {side: digest for side, digest in cursor.fetchall()}
    run(
        cursor,
        "SELECT ply, side, move, board, played_at, remaining FROM moves WHERE game = ?"
        " ORDER BY ply",
        (game,),
    )
    moves = tuple(
        StoredMove(int(ply), side, move, board, float(at), None if left is None else float(left))
        for ply, side, move, board, at, left in cursor.fetchall()
    )
    return GameRecord(
        id=game,
        room=row[1],
        kind=row[2],
        depth=int(row[3]),
        max_plies=int(row[4]),
        deal=row[5],
        started_at=float(row[6]),
        ended_at=None if row[7] is None else float(row[7]),
        result=row[8],
        reason=row[9],
        plies=int(row[10]),
        seats=seats,
        moves=moves,
        released=row[11],
        epoch=int(row[12]),
        clock=row[13],
    )


def _expired(cursor: Cursor, run: Run, before: float, limit: int) -> list[str]:
    # A game is as old as its last write: an ended game dates from its end, an unfinished one
    # (its players may still come back) from its last move.
    run(
        cursor,
        "SELECT id FROM games WHERE updated_at < ? ORDER BY updated_at LIMIT ?",
        (before, limit),
    )
    return [row[0] for row in cursor.fetchall()]


def _forget(cursor: Cursor, run: Run, games: Sequence[str]) -> None:
    marks = ", ".join("?" for _ in games)
    for table, column in (("moves", "game"), ("seats", "game"), ("games", "id")):
        run(cursor, f"DELETE FROM {table} WHERE {column} IN ({marks})", tuple(games))


# -- the interface --------------------------------------------------------------------------

T = TypeVar("T")


class Store(abc.ABC):
    """A store of games: the schema is made or upgraded by `open`; every other call may raise
    StoreError and may be tried again."""

    name: str

    @abc.abstractmethod
    async def open(self) -> None: ...

    @abc.abstractmethod
    async def close(self) -> None: ...

    @abc.abstractmethod
    async def commit(self, writes: Sequence[Write]) -> Committed:
        """Stores `writes` in one transaction, in their order."""

    @abc.abstractmethod
    async def load(self, game: str) -> GameRecord | None:
        """The game with id `game`, its seats and its moves."""

    @abc.abstractmethod
    async def unfinished(self, room: str) -> GameRecord | None:
        """The unfinished game of room code `room`, if any."""

    @abc.abstractmethod
    async def held(self, games: Sequence[str]) -> dict[str, int]:
        """The epoch of each of `games` still unfinished (an ended or forgotten one is left
        out): an owner whose epoch is not its game's has been fenced off (Claim)."""

    @abc.abstractmethod
    async def seated(self, room: str, digest: str) -> GameRecord | None:
        """The newest game of room `room` with a seat whose token's SHA-256 is `digest`."""

    @abc.abstractmethod
    async def expired(self, before: float, limit: int = SWEEP_BATCH) -> list[str]:
        """Ids of the games whose last write (start, move, end) came before `before` (see
        `cutoff`), oldest first."""

    @abc.abstractmethod
    async def sweep(self, before: float) -> int:
        """Forgets the games `expired` lists, in short transactions; how many."""

    async def write(self, write: Write) -> Outcome:
        """Commits one write."""
        return (await self.commit([write])).outcomes[0]

    # The lobby's queue (lobby.py): a store that keeps none refuses it.

    async def seek(
        self, seek: Seek, now: float, alive_since: float, game: Callable[[Seek, Seek], NewGame]
    ) -> Paired | None:
        """Pairs `seek` with the longest-waiting other seek of its clock whose lobby was seen
        since `alive_since`, storing `game(seek, other)`, in one transaction; or, when none
        waits, queues it. The pairing, or None: queued."""
        raise StoreError(f"the store {self.name} keeps no lobby")

    async def unseek(self, seek: str) -> bool:
        """Takes a waiting seek out of the queue; False when it is not waiting (paired)."""
        raise StoreError(f"the store {self.name} keeps no lobby")

    async def lobby_poll(
        self, lobby: str, now: float, alive_since: float, dead_before: float
    ) -> LobbyState:
        """Lobby `lobby` is alive at `now`: its seeks, the paired ones taken out (each told
        once), and the numbers waiting; seeks of lobbies not seen since `dead_before` are
        forgotten."""
        raise StoreError(f"the store {self.name} keeps no lobby")

    async def seeks_waiting(self, alive_since: float) -> dict[str, int]:
        """How many seeks wait, by clock, in lobbies seen since `alive_since`."""
        raise StoreError(f"the store {self.name} keeps no lobby")


class ThreadedStore(Store):
    """A store whose driver blocks: each call runs in one of its threads as one transaction."""

    _run: Run
    # What locks the seek a pairing takes, and passes over those another transaction holds.
    _skip_locked = ""

    def __init__(self, threads: int) -> None:
        self._threads = threads
        self._executor: ThreadPoolExecutor | None = None

    @abc.abstractmethod
    def _connect(self) -> None:
        """Makes ready what transactions need; in a thread of the store."""

    @abc.abstractmethod
    def _disconnect(self) -> None: ...

    @abc.abstractmethod
    def _transact(self, work: Callable[[Cursor], T], write: bool, migrating: bool = False) -> T:
        """`work` on a cursor inside one transaction, committed when it returns, rolled back
        when it raises; the driver's errors raised as StoreError. `migrating` holds the lock
        that orders every process's migrations."""

    async def _call(self, work: Callable[[], T]) -> T:
        if self._executor is None:
            raise StoreError(f"the store {self.name} is not open")
        return await asyncio.get_running_loop().run_in_executor(self._executor, work)

    async def _in_transaction(self, work: Callable[[Cursor], T], write: bool) -> T:
        return await self._call(lambda: self._transact(work, write))

    async def open(self) -> None:
        await self.migrate()

    async def migrate(self, upto: int = SCHEMA_VERSION) -> int:
        """Opens the store if need be and brings its schema up to `upto`; the version."""
        if self._executor is None:
            self._executor = ThreadPoolExecutor(self._threads, thread_name_prefix="kelmo-store")
            try:
                await self._call(self._connect)
            except BaseException:
                await self.close()
                raise
        return await self._call(
            lambda: self._transact(
                lambda cursor: _migrate(cursor, self._run, upto), write=True, migrating=True
            )
        )

    async def close(self) -> None:
        executor, self._executor = self._executor, None
        if executor is not None:
            await asyncio.get_running_loop().run_in_executor(executor, self._disconnect)
            executor.shutdown(wait=True)

    async def commit(self, writes: Sequence[Write]) -> Committed:
        writes = list(writes)
        _check(all(isinstance(w, Write) for w in writes), "writes must be store writes")
        return await self._in_transaction(
            lambda cursor: _apply(cursor, self._run, writes), write=True
        )

    async def load(self, game: str) -> GameRecord | None:
        return await self._in_transaction(
            lambda cursor: _load(cursor, self._run, "id = ?", game), write=False
        )

    async def unfinished(self, room: str) -> GameRecord | None:
        return await self._in_transaction(
            lambda cursor: _load(cursor, self._run, "room = ? AND ended_at IS NULL", room),
            write=False,
        )

    async def held(self, games: Sequence[str]) -> dict[str, int]:
        def read(cursor: Cursor) -> dict[str, int]:
            found: dict[str, int] = {}
            for start in range(0, len(games), SWEEP_BATCH):
                chunk = tuple(games[start : start + SWEEP_BATCH])
                marks = ", ".join("?" for _ in chunk)
                self._run(
                    cursor,
                    f"SELECT id, epoch FROM games WHERE ended_at IS NULL AND id IN ({marks})",
                    chunk,
                )
                found.update((game, int(epoch)) for game, epoch in cursor.fetchall())
            return found

        return await self._in_transaction(read, write=False) if games else {}

    async def seated(self, room: str, digest: str) -> GameRecord | None:
        def read(cursor: Cursor) -> GameRecord | None:
            self._run(
                cursor,
                "SELECT games.id FROM games JOIN seats ON seats.game = games.id"
                " WHERE games.room = ? AND seats.token_sha256 = ?"
                " ORDER BY games.started_at DESC LIMIT 1",
                (room, digest),
            )
            row = cursor.fetchone()
            return None if row is None else _load(cursor, self._run, "id = ?", row[0])

        return await self._in_transaction(read, write=False)

    async def expired(self, before: float, limit: int = SWEEP_BATCH) -> list[str]:
        return await self._in_transaction(
            lambda cursor: _expired(cursor, self._run, before, limit), write=False
        )

    async def sweep(self, before: float) -> int:
        def sweep_batch(cursor: Cursor) -> int:
            games = _expired(cursor, self._run, before, SWEEP_BATCH)
            if games:
                _forget(cursor, self._run, games)
            return len(games)

        swept = 0
        while True:
            count = await self._in_transaction(sweep_batch, write=True)
            swept += count
            if count < SWEEP_BATCH:
                return swept

    def _lock_queue(self, cursor: Cursor, clock: str) -> None:
        """Makes the pairings of `clock` wait for one another, so that two seeks that come at
        once cannot both queue; SQLite's writers take the file's one lock already."""

    def _tell_lobby(self, cursor: Cursor, lobby: str) -> None:
        """Wakes lobby `lobby` once this transaction commits; others poll."""

    async def seek(
        self, seek: Seek, now: float, alive_since: float, game: Callable[[Seek, Seek], NewGame]
    ) -> Paired | None:
        def work(cursor: Cursor) -> Paired | None:
            self._lock_queue(cursor, seek.clock)
            paired = _seek(cursor, self._run, self._skip_locked, seek, now, alive_since, game)
            if paired is not None and paired.other_lobby != seek.lobby:
                self._tell_lobby(cursor, paired.other_lobby)
            return paired

        return await self._in_transaction(work, write=True)

    async def unseek(self, seek: str) -> bool:
        return await self._in_transaction(
            lambda cursor: _unseek(cursor, self._run, seek), write=True
        )

    async def lobby_poll(
        self, lobby: str, now: float, alive_since: float, dead_before: float
    ) -> LobbyState:
        return await self._in_transaction(
            lambda cursor: _lobby_poll(cursor, self._run, lobby, now, alive_since, dead_before),
            write=True,
        )

    async def seeks_waiting(self, alive_since: float) -> dict[str, int]:
        return await self._in_transaction(
            lambda cursor: _seeks_waiting(cursor, self._run, alive_since), write=False
        )


class GroupCommit:
    """Writes from every room of a process, committed together: those made in one turn of the
    event loop, and those that arrive while a commit is under way, go in one transaction. Each
    writer learns its own write's outcome, or the StoreError that refused the whole batch."""

    def __init__(self, store: Store) -> None:
        self.store = store
        self.commits = 0
        self._pending: list[tuple[Write, asyncio.Future[Outcome]]] = []
        self._committer: asyncio.Task[None] | None = None

    async def write(self, write: Write) -> Outcome:
        future: asyncio.Future[Outcome] = asyncio.get_running_loop().create_future()
        self._pending.append((write, future))
        if self._committer is None or self._committer.done():
            self._committer = asyncio.create_task(self._commit())
        return await future

    async def _commit(self) -> None:
        # The rest of this turn's writes join first.
        await asyncio.sleep(0)
        while self._pending:
            batch, self._pending = self._pending, []
            self.commits += 1
            try:
                committed = await self.store.commit([write for write, _ in batch])
            except Exception as failure:
                for _, future in batch:
                    if not future.done():
                        future.set_exception(failure)
                continue
            for (_, future), outcome in zip(batch, committed.outcomes, strict=True):
                if not future.done():
                    future.set_result(outcome)


# -- SQLite ---------------------------------------------------------------------------------


def _sqlite_run(cursor: Cursor, sql: str, parameters: Sequence[Any]) -> None:
    cursor.execute(sql, parameters)


class SQLiteStore(ThreadedStore):
    """The store in one SQLite file in WAL mode, which every process of a machine may share.
    Its folder is made when missing."""

    def __init__(
        self,
        path: str,
        synchronous: Synchronous = DEFAULT_SYNCHRONOUS,
        busy_seconds: float = BUSY_SECONDS,
    ) -> None:
        # One connection, used by one thread: SQLite lets one writer at a time in anyway.
        super().__init__(threads=1)
        _check(synchronous in SYNCHRONOUS, f"synchronous must be one of {SYNCHRONOUS}")
        self.path = path
        self.name = path
        self.synchronous = synchronous
        self.busy_seconds = busy_seconds
        self._connection: sqlite3.Connection | None = None
        self._run = _sqlite_run

    def _connect(self) -> None:
        with self._errors():
            os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
            # Autocommit: every transaction is begun by hand, IMMEDIATE where it writes, so
            # that a writer waits for the lock at its start and never fails half-way.
            connection = sqlite3.connect(
                self.path, timeout=self.busy_seconds, isolation_level=None, check_same_thread=False
            )
            try:
                self._use_wal(connection)
                connection.execute(f"PRAGMA synchronous={self.synchronous}")
                connection.execute("PRAGMA foreign_keys=ON")
            except BaseException:
                connection.close()
                raise
            self._connection = connection

    def _use_wal(self, connection: sqlite3.Connection) -> None:
        """Sets WAL mode, which stays in the file. Processes that open a new file at once each
        ask for it, and asking while another holds a lock fails at once, without waiting as
        transactions do: each tries again until one has set it and the others find it set."""
        deadline = time.monotonic() + self.busy_seconds
        while True:
            try:
                mode = connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
                break
            except sqlite3.OperationalError as failure:
                if "locked" not in str(failure) or time.monotonic() > deadline:
                    raise
                time.sleep(WAL_RETRY_SECONDS)
        if mode != "wal":
            raise StoreError(f"the store {self.path} cannot be in WAL mode (it is in {mode})")

    def _disconnect(self) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.close()

    def _begin(self, cursor: sqlite3.Cursor, begin: str) -> None:
        """Begins a transaction; a writer waits up to busy_seconds for another process's write
        lock, trying again every LOCK_RETRY_SECONDS (what follows waits as SQLite does)."""
        if begin == "BEGIN":
            cursor.execute(begin)
            return
        deadline = time.monotonic() + self.busy_seconds
        cursor.execute("PRAGMA busy_timeout = 0")
        try:
            while True:
                try:
                    cursor.execute(begin)
                    return
                except sqlite3.OperationalError as failure:
                    if "locked" not in str(failure) or time.monotonic() > deadline:
                        raise
                    time.sleep(LOCK_RETRY_SECONDS)
        finally:
            cursor.execute(f"PRAGMA busy_timeout = {round(self.busy_seconds * 1000)}")

    @contextmanager
    def _errors(self) -> Iterator[None]:
        try:
            yield
        except (sqlite3.Error, OSError) as failure:
            raise StoreError(f"the store {self.path} failed: {failure}") from failure

    def _transact(self, work: Callable[[Cursor], T], write: bool, migrating: bool = False) -> T:
        # BEGIN IMMEDIATE takes the file's one write lock, so migrations too go one by one.
        with self._errors():
            if self._connection is None:
                self._connect()
            connection = self._connection
            assert connection is not None
            cursor = connection.cursor()
            try:
                self._begin(cursor, "BEGIN IMMEDIATE" if write else "BEGIN")
                result = work(cursor)
                cursor.execute("COMMIT")
                return result
            except BaseException:
                try:
                    if connection.in_transaction:
                        connection.execute("ROLLBACK")
                except sqlite3.Error:
                    # A connection that cannot even roll back is made anew by the next call.
                    self._disconnect()
                raise
            finally:
                cursor.close()


# -- PostgreSQL -----------------------------------------------------------------------------


def _postgres_run(cursor: Cursor, sql: str, parameters: Sequence[Any]) -> None:
    cursor.execute(sql.replace("?", "%s"), parameters)


# Taken by every process's migration, so that they create and upgrade the schema in turn.
_MIGRATION_LOCK = 0x6B656C6D6F


class PostgresStore(ThreadedStore):
    """The store in a PostgreSQL database, through psycopg 3: each of the store's threads
    holds a connection of its own, made when it is first needed and made anew after it broke,
    so the store is back with the first batch after the server is."""

    def __init__(
        self,
        url: str,
        connect_seconds: float = CONNECT_SECONDS,
        connections: int = POSTGRES_CONNECTIONS,
    ) -> None:
        super().__init__(threads=connections)
        self.url = url
        self.name = _without_password(url)
        self.connect_seconds = connect_seconds
        self._run = _postgres_run
        self._held = threading.local()
        self._every: list[Any] = []
        self._every_lock = threading.Lock()

    def _connection(self) -> Any:
        """The calling thread's connection: a broken one is let go, a missing one made."""
        import psycopg

        connection = getattr(self._held, "connection", None)
        if connection is not None and (connection.closed or connection.broken):
            connection.close()
            connection = None
        if connection is None:
            settings = psycopg.conninfo.make_conninfo(
                self.url,
                # libpq takes whole seconds, and counts 1 as 2.
                connect_timeout=max(2, round(self.connect_seconds)),
                **KEEPALIVES,
            )
            connection = psycopg.connect(settings, autocommit=True)
            self._held.connection = connection
            with self._every_lock:
                self._every = [c for c in self._every if not c.closed] + [connection]
        return connection

    def _connect(self) -> None:
        try:
            import psycopg
        except ImportError as missing:
            raise StoreError(
                "a PostgreSQL store needs psycopg: pip install 'kelmo-server[postgresql]'"
            ) from missing
        try:
            self._connection()
        except psycopg.Error as failure:
            raise StoreError(f"the store {self.name} failed: {failure}") from failure

    def _disconnect(self) -> None:
        with self._every_lock:
            every, self._every = self._every, []
        for connection in every:
            connection.close()

    _skip_locked = " FOR UPDATE OF seeks SKIP LOCKED"

    def _lock_queue(self, cursor: Cursor, clock: str) -> None:
        cursor.execute(f"SELECT pg_advisory_xact_lock({_LOBBY_LOCK}, hashtext(%s))", (clock,))

    def _tell_lobby(self, cursor: Cursor, lobby: str) -> None:
        cursor.execute("SELECT pg_notify(%s, '')", (lobby_channel(lobby),))

    def listen(self, lobby: str, woken: Callable[[], None], stopping: threading.Event) -> None:
        """Calls `woken` once it listens, and whenever another lobby paired a seek of lobby
        `lobby`, until
        `stopping` is set; blocks, on a connection of its own (run it in a thread). A
        connection that breaks is made anew; the lobby polls meanwhile."""
        import psycopg

        while not stopping.is_set():
            try:
                settings = psycopg.conninfo.make_conninfo(
                    self.url, connect_timeout=max(2, round(self.connect_seconds)), **KEEPALIVES
                )
                with psycopg.connect(settings, autocommit=True) as connection:
                    connection.execute(f"LISTEN {lobby_channel(lobby)}")
                    # What was paired before it listened is read at once.
                    woken()
                    while not stopping.is_set():
                        for _ in connection.notifies(timeout=LISTEN_SECONDS):
                            woken()
            except psycopg.Error:
                stopping.wait(LISTEN_SECONDS)

    def _transact(self, work: Callable[[Cursor], T], write: bool, migrating: bool = False) -> T:
        import psycopg

        # A connection the server dropped (it restarted) fails at its first use: the batch is
        # tried once more on a new one; every write is idempotent.
        for attempt in (1, 2):
            connection = None
            try:
                connection = self._connection()
                with connection.transaction(), connection.cursor() as cursor:
                    if not write:
                        # A game and its moves read in one snapshot, as SQLite reads them.
                        cursor.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")
                    if migrating:
                        cursor.execute("SELECT pg_advisory_xact_lock(%s)", (_MIGRATION_LOCK,))
                    return work(cursor)
            except psycopg.OperationalError as failure:
                if attempt == 2 or connection is None or not connection.broken:
                    raise StoreError(f"the store {self.name} failed: {failure}") from failure
            except psycopg.Error as failure:
                raise StoreError(f"the store {self.name} failed: {failure}") from failure
        raise AssertionError("unreachable")


def _without_password(url: str) -> str:
    return re.sub(r"(://[^:/@]*):[^@/]*@", r"\1:***@", url)


# -- the --store option ---------------------------------------------------------------------


def default_path() -> str:
    """Where the SQLite store is when --store is not given: where operators look for a
    service's state, the state folder of the user who runs it ($XDG_STATE_HOME, or
    ~/.local/state), or the one systemd gives a unit with StateDirectory=kelmo."""
    folder = os.environ.get("STATE_DIRECTORY", "").split(":")[0]
    if not folder:
        state = os.environ.get("XDG_STATE_HOME") or os.path.join(
            os.path.expanduser("~"), ".local", "state"
        )
        folder = os.path.join(state, "kelmo")
    return os.path.join(folder, STORE_FILE)


def open_store(text: str, synchronous: Synchronous = DEFAULT_SYNCHRONOUS) -> Store | None:
    """The store that --store names: "none" (no store: rooms live in memory only), a
    postgresql:// URL, or the path of a SQLite file. ValueError for an empty text."""
    if text == NONE:
        return None
    if text.startswith(POSTGRESQL_SCHEMES):
        return PostgresStore(text)
    if not text or text.strip() != text:
        raise ValueError(f"a store is a path, a postgresql:// URL or 'none', not {text!r}")
    return SQLiteStore(os.path.expanduser(text), synchronous)


# -- the lobby's queue ----------------------------------------------------------------------

# The two-key advisory lock of a clock's pairings (PostgreSQL): this key and the clock's hash.
_LOBBY_LOCK = 0x6B6C6279
# How long a listening lobby waits for a notification before it looks whether to stop.
LISTEN_SECONDS = 0.5
LOBBY_ID = re.compile(r"[0-9a-f]{1,32}")


def lobby_channel(lobby: str) -> str:
    """The channel PostgreSQL wakes lobby `lobby` on (lobby ids are hex digits)."""
    _check(LOBBY_ID.fullmatch(lobby) is not None, f"a lobby's id is hex digits, not {lobby!r}")
    return f"kelmo_lobby_{lobby}"


@dataclass(frozen=True)
class Seek:
    """A seeker queued for a game of `clock` in lobby `lobby`, since `queued_at`; the store
    keeps the SHA-256 of the token its seat will have."""

    id: str
    lobby: str
    clock: str
    token_sha256: str
    queued_at: float

    def __post_init__(self) -> None:
        _check_text(self.id, "id")
        lobby_channel(self.lobby)
        _check_text(self.clock, "clock")
        _check(
            type(self.token_sha256) is str
            and TOKEN_SHA256.fullmatch(self.token_sha256) is not None,
            "token_sha256 must be 64 lower-case hex digits",
        )
        _check_time(self.queued_at, "queued_at")


@dataclass(frozen=True)
class Paired:
    """A seek paired: its game's room, its side there, the game's id, and the seek of the
    other player (its id and lobby)."""

    seek: str
    room: str
    side: Side
    game: str
    other: str = ""
    other_lobby: str = ""


@dataclass(frozen=True)
class LobbyState:
    """A lobby's seeks as the store has them: those still waiting, those paired since (taken
    out of the store, to be told), and how many wait by clock everywhere."""

    waiting: frozenset[str]
    paired: tuple[Paired, ...]
    counts: dict[str, int]


def _lobby_alive(cursor: Cursor, run: Run, lobby: str, now: float) -> None:
    run(
        cursor,
        "INSERT INTO lobbies (lobby, seen_at) VALUES (?, ?)"
        " ON CONFLICT (lobby) DO UPDATE SET seen_at = excluded.seen_at",
        (lobby, now),
    )


def _seek(
    cursor: Cursor,
    run: Run,
    skip_locked: str,
    seek: Seek,
    now: float,
    alive_since: float,
    game: Callable[[Seek, Seek], NewGame],
) -> Paired | None:
    _lobby_alive(cursor, run, seek.lobby, now)
    # A seek placed again: one paired already is told so; one that waits looks for a
    # partner again (others may have passed over it while its lobby seemed away).
    run(cursor, "SELECT room, side, game FROM seeks WHERE id = ?", (seek.id,))
    mine = cursor.fetchone()
    if mine is not None and mine[0] is not None:
        run(cursor, "DELETE FROM seeks WHERE id = ?", (seek.id,))
        return Paired(seek.id, mine[0], mine[1], mine[2])
    run(
        cursor,
        "SELECT seeks.id, seeks.lobby, seeks.token_sha256, seeks.queued_at"
        " FROM seeks JOIN lobbies ON lobbies.lobby = seeks.lobby"
        " WHERE seeks.clock = ? AND seeks.room IS NULL AND seeks.id <> ?"
        " AND lobbies.seen_at >= ?"
        " ORDER BY seeks.queued_at, seeks.id LIMIT 1" + skip_locked,
        (seek.clock, seek.id, alive_since),
    )
    row = cursor.fetchone()
    if row is None:
        if mine is None:
            run(
                cursor,
                "INSERT INTO seeks (id, lobby, clock, token_sha256, queued_at)"
                " VALUES (?, ?, ?, ?, ?)",
                (seek.id, seek.lobby, seek.clock, seek.token_sha256, seek.queued_at),
            )
        return None
    if mine is not None:
        run(cursor, "DELETE FROM seeks WHERE id = ?", (seek.id,))
    other = Seek(row[0], row[1], seek.clock, row[2], float(row[3]))
    made = game(seek, other)
    sides = {seat.token_sha256: seat.side for seat in made.seats}
    _check(
        set(sides) == {seek.token_sha256, other.token_sha256} and made.clock == seek.clock,
        "a pairing's game seats both seekers, with their clock",
    )
    if not _write(cursor, run, made):
        raise StoreError(f"room {made.room!r} holds an unfinished game already")
    if other.lobby == seek.lobby:
        # Its lobby is the caller's, which tells it now.
        run(cursor, "DELETE FROM seeks WHERE id = ? AND room IS NULL", (other.id,))
    else:
        run(
            cursor,
            "UPDATE seeks SET room = ?, side = ?, game = ? WHERE id = ? AND room IS NULL",
            (made.room, sides[other.token_sha256], made.id, other.id),
        )
    if cursor.rowcount != 1:
        raise StoreError(f"seek {other.id!r} was paired twice")
    return Paired(seek.id, made.room, sides[seek.token_sha256], made.id, other.id, other.lobby)


def _unseek(cursor: Cursor, run: Run, seek: str) -> bool:
    run(cursor, "DELETE FROM seeks WHERE id = ? AND room IS NULL", (seek,))
    return cursor.rowcount == 1


def _seeks_waiting(cursor: Cursor, run: Run, alive_since: float) -> dict[str, int]:
    run(
        cursor,
        "SELECT seeks.clock, COUNT(*) FROM seeks JOIN lobbies ON lobbies.lobby = seeks.lobby"
        " WHERE seeks.room IS NULL AND lobbies.seen_at >= ? GROUP BY seeks.clock",
        (alive_since,),
    )
    return {clock: int(count) for clock, count in cursor.fetchall()}


def _lobby_poll(
    cursor: Cursor, run: Run, lobby: str, now: float, alive_since: float, dead_before: float
) -> LobbyState:
    _lobby_alive(cursor, run, lobby, now)
    run(cursor, "SELECT id, room, side, game FROM seeks WHERE lobby = ?", (lobby,))
    waiting, paired = set(), []
    for seek, room, side, game in cursor.fetchall():
        if room is None:
            waiting.add(seek)
        else:
            paired.append(Paired(seek, room, side, game))
    for each in paired:
        run(cursor, "DELETE FROM seeks WHERE id = ?", (each.seek,))
    run(
        cursor,
        "DELETE FROM seeks WHERE lobby IN (SELECT lobby FROM lobbies WHERE seen_at < ?)",
        (dead_before,),
    )
    run(cursor, "DELETE FROM lobbies WHERE seen_at < ?", (dead_before,))
    counts = _seeks_waiting(cursor, run, alive_since)
    return LobbyState(frozenset(waiting), tuple(paired), counts)
