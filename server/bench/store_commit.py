"""What storing one move costs: a commit of one move, each back end side by side.

    python server/bench/store_commit.py                       every candidate, 5 rounds
    python server/bench/store_commit.py --rounds 9 --commits 2000
    python server/bench/store_commit.py --postgresql postgresql://kelmo@127.0.0.1:5432/bench

The workload is the store's own write of a move: in one transaction, the compare-and-set of
the game's ply count and the insert of the move. The candidates:
- sqlite-normal, sqlite-full: the store on a SQLite file (WAL, synchronous NORMAL or FULL),
  each commit run in the store's thread;
- aiosqlite: the same statements on the same file (NORMAL) through aiosqlite, when installed;
- psycopg-thread: the store on PostgreSQL (psycopg 3's blocking connection, each commit run
  in a thread of the store);
- psycopg-async: the same statements through a psycopg 3 async connection;
- asyncpg: the same statements through asyncpg's pool.
Without --postgresql, a throw-away PostgreSQL with its defaults is started in a temporary
folder (server/tests/support/postgres.py) and removed at the end. The SQLite file is made
beside it, on the same disk.

Each round runs every candidate once, in a shuffled order, --commits commits one after another
into a game of its own; it prints each candidate's median and 99th percentile per round, then
over all rounds: the medians' spread (min, median, max) and the 99th percentile of every commit
together. Bounded: --rounds, --commits, and --seconds in all.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.util
import os
import random
import statistics
import sys
import tempfile
import time
from typing import Any

from kelmo_server import store as st

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support.postgres import Postgres

DEAL = "AN BF AN BN AF BN AN BF BN AN AF BN"
BOARD = "   1   2   3   4\nA [ AN ][ BF ][ AN ][ BN ]\nB [ AF ][ BN ][ AN ][ BF ]\n"
UPDATE = (
    "UPDATE games SET plies = ?, updated_at = ? WHERE id = ? AND plies = ? AND ended_at IS NULL"
)
INSERT = "INSERT INTO moves (game, ply, side, move, board, played_at) VALUES (?, ?, ?, ?, ?, ?)"

CANDIDATES = (
    "sqlite-normal",
    "sqlite-full",
    "aiosqlite",
    "psycopg-thread",
    "psycopg-async",
    "asyncpg",
)


def move(game: str, ply: int) -> st.Move:
    return st.Move(game, ply, "AB"[ply % 2], "B3", BOARD, time.time())


class StoreCandidate:
    def __init__(self, store: st.Store) -> None:
        self.store = store

    async def open(self) -> None:
        await self.store.open()

    async def close(self) -> None:
        await self.store.close()

    async def new_game(self, game: str) -> None:
        await self.store.write(st.NewGame(game, game, "computer", 1, 10**9, DEAL, time.time()))

    async def commit(self, game: str, ply: int) -> None:
        if await self.store.write(move(game, ply)) is not st.Outcome.STORED:
            raise AssertionError("a bench move was refused")


class Aiosqlite:
    def __init__(self, path: str) -> None:
        self.path = path

    async def open(self) -> None:
        import aiosqlite

        self.connection: Any = await aiosqlite.connect(self.path, isolation_level=None)
        await self.connection.execute("PRAGMA synchronous=NORMAL")

    async def close(self) -> None:
        await self.connection.close()

    async def new_game(self, game: str) -> None:
        pass

    async def commit(self, game: str, ply: int) -> None:
        write = move(game, ply)
        await self.connection.execute("BEGIN IMMEDIATE")
        cursor = await self.connection.execute(UPDATE, (ply + 1, write.at, game, ply))
        assert cursor.rowcount == 1
        await self.connection.execute(
            INSERT, (game, ply, write.side, write.move, write.board, write.at)
        )
        await self.connection.execute("COMMIT")


class PsycopgAsync:
    def __init__(self, url: str) -> None:
        self.url = url

    async def open(self) -> None:
        import psycopg

        self.connection: Any = await psycopg.AsyncConnection.connect(self.url, autocommit=True)

    async def close(self) -> None:
        await self.connection.close()

    async def new_game(self, game: str) -> None:
        pass  # the store candidates make the games for everyone

    async def commit(self, game: str, ply: int) -> None:
        write = move(game, ply)
        connection = self.connection
        async with connection.transaction():
            cursor = await connection.execute(
                UPDATE.replace("?", "%s"), (ply + 1, write.at, game, ply)
            )
            assert cursor.rowcount == 1
            await connection.execute(
                INSERT.replace("?", "%s"),
                (game, ply, write.side, write.move, write.board, write.at),
            )


class Asyncpg:
    def __init__(self, url: str) -> None:
        self.url = url

    async def open(self) -> None:
        import asyncpg

        self.pool: Any = await asyncpg.create_pool(self.url, min_size=1, max_size=4)

    async def close(self) -> None:
        await self.pool.close()

    async def new_game(self, game: str) -> None:
        pass

    async def commit(self, game: str, ply: int) -> None:
        write = move(game, ply)
        async with self.pool.acquire() as connection, connection.transaction():
            status = await connection.execute(numbered(UPDATE), ply + 1, write.at, game, ply)
            assert status == "UPDATE 1"
            await connection.execute(
                numbered(INSERT), game, ply, write.side, write.move, write.board, write.at
            )


def numbered(sql: str) -> str:
    """`sql` with asyncpg's $1, $2, ... for its ? marks."""
    parts = sql.split("?")
    return "".join(f"{part}${n}" for n, part in enumerate(parts[:-1], 1)) + parts[-1]


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


async def bench(arguments: argparse.Namespace, folder: str, url: str) -> None:
    sqlite_path = os.path.join(folder, "bench.sqlite3")
    postgres_store = StoreCandidate(st.PostgresStore(url))
    candidates: dict[str, Any] = {
        "sqlite-normal": StoreCandidate(st.SQLiteStore(sqlite_path, "NORMAL")),
        "sqlite-full": StoreCandidate(st.SQLiteStore(sqlite_path, "FULL")),
        "aiosqlite": Aiosqlite(sqlite_path),
        "psycopg-thread": postgres_store,
        "psycopg-async": PsycopgAsync(url),
        "asyncpg": Asyncpg(url),
    }
    if importlib.util.find_spec("aiosqlite") is None:
        del candidates["aiosqlite"]
    chosen = {name: candidates[name] for name in arguments.only or candidates}
    for candidate in chosen.values():
        await candidate.open()
    if "psycopg-thread" not in chosen:
        await postgres_store.open()
    sqlite_maker = StoreCandidate(st.SQLiteStore(sqlite_path))
    await sqlite_maker.open()
    times: dict[str, list[list[float]]] = {name: [] for name in chosen}
    deadline = time.monotonic() + arguments.seconds
    try:
        for round_number in range(arguments.rounds):
            order = list(chosen)
            random.shuffle(order)
            for name in order:
                candidate = chosen[name]
                game = f"{name}-{round_number}"
                maker = candidate if isinstance(candidate, StoreCandidate) else postgres_store
                if name.startswith("sqlite") or name == "aiosqlite":
                    maker = sqlite_maker
                await maker.new_game(game)
                spent = []
                for ply in range(arguments.commits):
                    start = time.perf_counter()
                    await candidate.commit(game, ply)
                    spent.append(time.perf_counter() - start)
                times[name].append(spent)
            print(
                f"round {round_number + 1}: "
                + "  ".join(
                    f"{name} {statistics.median(times[name][-1]) * 1e6:.0f}/"
                    f"{percentile(times[name][-1], 0.99) * 1e6:.0f} µs"
                    for name in chosen
                ),
                flush=True,
            )
            if time.monotonic() > deadline:
                print("stopped: --seconds reached")
                break
    finally:
        for candidate in chosen.values():
            await candidate.close()
        if "psycopg-thread" not in chosen:
            await postgres_store.close()
        await sqlite_maker.close()
    print(f"\n{'candidate':<15} {'median of round medians (min..max)':>36} {'p99 of all':>11}")
    for name, rounds in times.items():
        medians = [statistics.median(r) * 1e6 for r in rounds]
        every = [t for r in rounds for t in r]
        print(
            f"{name:<15} {statistics.median(medians):>14.0f} µs"
            f" ({min(medians):.0f}..{max(medians):.0f}){percentile(every, 0.99) * 1e6:>14.0f} µs"
        )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="cost of a commit of one move, per store",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--commits", type=int, default=1000, help="commits per candidate and round")
    parser.add_argument(
        "--seconds", type=float, default=300.0, help="stop after the round that passes this"
    )
    parser.add_argument("--postgresql", help="a database to use instead of a throw-away server")
    parser.add_argument(
        "--only",
        action="append",
        help="run only this candidate (repeat for each)",
        choices=CANDIDATES,
    )
    arguments = parser.parse_args(argv)
    server = None
    folder = tempfile.mkdtemp(prefix="kelmo-store-bench-")
    try:
        if arguments.postgresql:
            url = arguments.postgresql
        else:
            server = Postgres.start()
            url = server.new_database()
        asyncio.run(bench(arguments, folder, url))
    finally:
        if server is not None:
            server.remove()
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
