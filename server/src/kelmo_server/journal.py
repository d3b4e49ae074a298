"""What one worker's rooms write to the store, and what they tell only once it is stored.

    journal = Journal(store, lost=rooms.lost)
    journal.write(Move(...))                        # joins the batch of this turn of the loop
    journal.then(game_id, lambda: member.deliver(told))   # once every write before it landed
    await journal.settled()                         # every batch so far committed, or lost

Nothing is told before what came before it is stored: a room's events wait behind every batch
not yet committed, so each member hears them in the order they were made, and a move nobody
has heard of is all a crash can lose. A batch is one transaction: the writes of one turn of the
event loop, and those made while the last commit was under way.

A game is lost when another owner made its write impossible (the store says STALE: a partition,
two workers that each believe they hold it) or when the store refused the whole batch (a full
disk, a database that is down): `lost(game, code)` gives its room up, its members are told to
reconnect, and whatever waited for that game is dropped, never told. The store keeps the game
as it was before the batch, and whoever reconnects takes it back from there.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import time
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass, field

from kelmo_server import logs, metrics
from kelmo_server.protocol import Code
from kelmo_server.store import (
    Store,
    StoreError,
    Synchronous,
    Write,
    cutoff,
    default_path,
    game_of,
    open_store,
)

log = logs.get("store")

# How often a worker whose store failed asks it again, so that /readyz recovers by itself.
PROBE_SECONDS = 1.0
# How often a worker asks whether another has taken any of its games (a partition, HAProxy
# sending a room's players elsewhere): a split lasts about this long, not until its next write.
OWNERSHIP_SECONDS = 1.0


@dataclass
class Batch:
    writes: list[Write] = field(default_factory=list)
    # What to do once the writes before it are stored, with the game it is about (None: none).
    after: list[tuple[str | None, Callable[[], None]]] = field(default_factory=list)
    # Set once it is committed (or lost) and what waited for it is done; made when awaited.
    done: asyncio.Future[None] | None = None


def nobody(game: str, code: Code) -> None:
    pass


class Journal:
    """The writes of one worker to `store`, committed in batches, and what waits for them."""

    def __init__(self, store: Store, lost: Callable[[str, Code], None] = nobody) -> None:
        self.store = store
        self.lost = lost
        # Whether the last call to the store failed: the worker is not ready for new games.
        self.failing = False
        self._open = Batch()
        self._committer: asyncio.Task[None] | None = None
        self._prober: asyncio.Task[None] | None = None
        # Games given up since they were lost: their later writes and events are dropped.
        self._gone: set[str] = set()
        # The games this worker holds, stored, by id: the epoch it holds each at.
        self._held: dict[str, int] = {}
        self._watcher: asyncio.Task[None] | None = None

    @property
    def busy(self) -> bool:
        return self._committer is not None and not self._committer.done()

    def write(self, write: Write) -> None:
        if game_of(write) in self._gone:
            return
        self._open.writes.append(write)
        if not self.busy:
            self._committer = asyncio.get_running_loop().create_task(self._commit())

    def then(self, game: str | None, action: Callable[[], None]) -> None:
        """Runs `action` once every write so far is stored; at once when none waits. Dropped
        when `game` is lost first."""
        if not self.busy and not self._open.writes:
            action()
        else:
            self._open.after.append((game, action))

    def taken_back(self, game: str) -> None:
        """The game was loaded again from the store: its writes count again."""
        self._gone.discard(game)

    def hold(self, game: str, epoch: int) -> None:
        """This worker holds `game`, stored, at `epoch`: it is told (lost, moved_elsewhere)
        within OWNERSHIP_SECONDS when another takes it or it ends elsewhere."""
        self._held[game] = epoch
        if self._watcher is None or self._watcher.done():
            self._watcher = asyncio.get_running_loop().create_task(self._watch())

    def let_go(self, game: str) -> None:
        self._held.pop(game, None)

    async def _watch(self) -> None:
        while self._held:
            await asyncio.sleep(OWNERSHIP_SECONDS)
            games = list(self._held)
            try:
                found = await self.store.held(games)
            except StoreError:
                continue  # a commit finds it too, and says so
            for game in games:
                epoch = self._held.get(game)
                if epoch is not None and found.get(game) != epoch:
                    log.warning("game taken elsewhere", game=game)
                    self._lose({game: Code.MOVED_ELSEWHERE})

    async def settled(self) -> None:
        """Returns once every write made so far is committed or lost, and what waited for it
        is done (not waiting for writes made meanwhile)."""
        if not self.busy:
            return
        if self._open.done is None:
            self._open.done = asyncio.get_running_loop().create_future()
        await asyncio.shield(self._open.done)

    async def _commit(self) -> None:
        # The rest of this turn's writes join the batch first.
        await asyncio.sleep(0)
        while self._open.writes or self._open.after or self._open.done is not None:
            batch, self._open = self._open, Batch()
            lost = await self._store(batch.writes)
            if lost:
                self._lose(lost)
            for about, action in batch.after:
                if about is None or about not in self._gone:
                    self._run(action)
            if batch.done is not None and not batch.done.done():
                batch.done.set_result(None)

    def _lose(self, lost: dict[str, Code]) -> None:
        """Gives up the games of `lost`: their writes not yet made are dropped, and so is
        whatever waits for them."""
        self._gone.update(lost)
        self._open.writes = [w for w in self._open.writes if game_of(w) not in lost]
        for game, code in lost.items():
            self._held.pop(game, None)
            self._run(functools.partial(self.lost, game, code))

    async def _store(self, writes: list[Write]) -> dict[str, Code]:
        """Commits `writes`; the games lost, each with why."""
        if not writes:
            return {}
        found = metrics.get()
        started = time.perf_counter()
        try:
            committed = await self.store.commit(writes)
        except StoreError as failure:
            self.failed("commit", failure)
            return {game_of(write): Code.STORE_UNAVAILABLE for write in writes}
        found.store_commit_seconds.observe(time.perf_counter() - started)
        self.recovered()
        for game in committed.stale:
            log.warning("game moved elsewhere", game=game)
        return {game: Code.MOVED_ELSEWHERE for game in committed.stale}

    def failed(self, operation: str, failure: StoreError) -> None:
        """A call to the store failed: logged, counted, and the worker not ready until the
        store answers again."""
        log.error("store failed", operation=operation, reason=str(failure))
        metrics.get().store_errors.labels(operation=operation).inc()
        if not self.failing:
            self.failing = True
            metrics.get().store_failing.set(1)
        if self._prober is None or self._prober.done():
            self._prober = asyncio.get_running_loop().create_task(self._probe())

    def recovered(self) -> None:
        if self.failing:
            self.failing = False
            metrics.get().store_failing.set(0)
            log.info("store answers again")

    async def _probe(self) -> None:
        while self.failing:
            await asyncio.sleep(PROBE_SECONDS)
            try:
                await self.store.unfinished("")
            except StoreError:
                continue
            self.recovered()

    async def close(self) -> None:
        """Commits what is left and stops asking the store."""
        await self.settled()
        for task in (self._prober, self._watcher):
            if task is not None:
                task.cancel()

    @staticmethod
    def _run(action: Callable[[], None]) -> None:
        try:
            action()
        except Exception:
            log.exception("telling what was stored failed")


# -- a server's store, from its command line ------------------------------------------------

# How often the records older than --keep-days are forgotten.
SWEEP_EVERY = 3600.0


@dataclass(frozen=True)
class Keeping:
    """Where and how a server keeps its games: --store, --store-sync, --keep-days."""

    store: str
    synchronous: Synchronous
    keep_days: float

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> Keeping:
        return cls(args.store or default_path(), args.store_sync, args.keep_days)

    def open(self) -> Store | None:
        return open_store(self.store, self.synchronous)

    def check(self) -> str | None:
        """Opens the store once, making or upgrading its schema before any worker starts;
        why it cannot be, or None."""

        async def opened() -> None:
            store = self.open()
            if store is not None:
                try:
                    await store.open()
                finally:
                    await store.close()

        try:
            asyncio.run(opened())
        except StoreError as failure:
            return f"cannot use the store: {failure}"
        return None

    @contextlib.asynccontextmanager
    async def journal(self, sweeps: bool) -> AsyncIterator[Journal | None]:
        """This worker's journal on the store (None: games live in memory only); `sweeps`:
        this worker forgets the old records."""
        store = self.open()
        if store is None:
            yield None
            return
        await store.open()
        journal = Journal(store)
        sweeper = asyncio.create_task(sweep(store, self.keep_days)) if sweeps else None
        try:
            yield journal
        finally:
            if sweeper is not None:
                sweeper.cancel()
            await journal.close()
            await store.close()


async def sweep(store: Store, keep_days: float, every: float = SWEEP_EVERY) -> None:
    """Forgets the records of games older than `keep_days`, now and every `every` seconds."""
    while True:
        try:
            swept = await store.sweep(cutoff(keep_days))
        except StoreError as failure:
            log.warning("sweep failed", reason=str(failure))
        else:
            if swept:
                log.info("records forgotten", games=swept, keep_days=keep_days)
        await asyncio.sleep(every)
