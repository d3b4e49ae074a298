"""The servers' Prometheus metrics (prometheus-client), summed over every worker of a server.

prometheus_client chooses, when first imported, whether values live in the process or in files
of PROMETHEUS_MULTIPROC_DIR that every process of a server writes and a scrape reads together.
So nothing here imports it before `serve` has decided: a supervisor makes a private directory
(`share_between_processes`) before it forks a worker, and the metrics are made on first use
(`get`), in the worker.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

from kelmo_server.game import GameSession, Ply

if TYPE_CHECKING:
    from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram

DIRECTORY_VARIABLE = "PROMETHEUS_MULTIPROC_DIR"
# From a shallow search, a few milliseconds, to the deepest a server should allow.
SEARCH_BUCKETS = (0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30)
# From a SQLite commit in the page cache to a PostgreSQL one across a network.
COMMIT_BUCKETS = (0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 2)
# A rebuild deals some 200,000 boards at worst, a fraction of a second each game.
REBUILD_BUCKETS = (0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10)


@dataclass(frozen=True)
class Metrics:
    rooms_open: Gauge
    connections_open: Gauge
    games_started: Counter
    games_ended: Counter
    refusals: Counter
    protocol_errors: Counter
    search_seconds: Histogram
    draining: Gauge
    store_commit_seconds: Histogram
    store_errors: Counter
    store_failing: Gauge
    games_resumed: Counter
    rebuild_seconds: Histogram


_metrics: Metrics | None = None


def get() -> Metrics:
    """This process's metrics, made on first use."""
    global _metrics
    if _metrics is None:
        from prometheus_client import Counter, Gauge, Histogram

        _metrics = Metrics(
            # A dead worker's rooms are gone: its share leaves the sum (mark_process_dead).
            rooms_open=Gauge(
                "kelmo_rooms_open", "rooms with a game in progress", multiprocess_mode="livesum"
            ),
            connections_open=Gauge(
                "kelmo_connections_open", "client connections open", multiprocess_mode="livesum"
            ),
            games_started=Counter("kelmo_games_started", "games dealt"),
            games_ended=Counter(
                "kelmo_games_ended",
                "games ended, by result: the winning side, draw, or abandoned (left, closed, "
                "or cut off by a stop)",
                ["result"],
            ),
            refusals=Counter(
                "kelmo_refusals",
                "requests or connections refused, by the limit that refused them",
                ["limit"],
            ),
            protocol_errors=Counter(
                "kelmo_protocol_errors", "requests the protocol does not allow"
            ),
            search_seconds=Histogram(
                "kelmo_search_seconds",
                "time of one search of the computer's move, by depth",
                ["depth"],
                buckets=SEARCH_BUCKETS,
            ),
            # 1 once the server drains: its supervisor, or any worker, has had SIGTERM.
            draining=Gauge(
                "kelmo_draining",
                "1 while the server drains (SIGTERM): it takes no new games",
                multiprocess_mode="livemax",
            ),
            store_commit_seconds=Histogram(
                "kelmo_store_commit_seconds",
                "time of one commit of a batch of writes to the store of games",
                buckets=COMMIT_BUCKETS,
            ),
            store_errors=Counter(
                "kelmo_store_errors",
                "calls to the store of games that failed, by operation (commit, load)",
                ["operation"],
            ),
            # 1 while a worker's last call to the store failed: the server is not ready.
            store_failing=Gauge(
                "kelmo_store_failing",
                "1 while the store of games fails to answer a worker",
                multiprocess_mode="livemax",
            ),
            games_resumed=Counter(
                "kelmo_games_resumed",
                "unfinished games taken back from the store, by what had stopped them: restart"
                " (a server stopped and kept them) or lost (a crash, a kill, a store that"
                " failed, another owner)",
                ["cause"],
            ),
            rebuild_seconds=Histogram(
                "kelmo_rebuild_seconds",
                "time to rebuild a stored game: its deal found again, its moves replayed",
                buckets=REBUILD_BUCKETS,
            ),
        )
    return _metrics


class TimedSession(GameSession):
    """A game session whose every computer move counts in kelmo_search_seconds."""

    def computer_move(self) -> Ply:
        started = time.perf_counter()
        try:
            return super().computer_move()
        finally:
            elapsed = time.perf_counter() - started
            get().search_seconds.labels(depth=str(self.depth)).observe(elapsed)


def share_between_processes() -> str:
    """Makes the private directory the workers' metrics are kept in and names it for every
    process started from now on; call before anything imports prometheus_client."""
    directory = tempfile.mkdtemp(prefix="kelmo-metrics-")
    os.environ[DIRECTORY_VARIABLE] = directory
    return directory


def remove_directory(directory: str) -> None:
    if os.environ.get(DIRECTORY_VARIABLE) == directory:
        del os.environ[DIRECTORY_VARIABLE]
    shutil.rmtree(directory, ignore_errors=True)


def process_dead(pid: int) -> None:
    """Takes a dead worker's live gauges out of the sums."""
    if DIRECTORY_VARIABLE in os.environ:
        from prometheus_client import multiprocess

        multiprocess.mark_process_dead(pid)  # type: ignore[no-untyped-call]


def registry() -> CollectorRegistry:
    """What a scrape reads: every process's files when they share a directory, else this
    process's own metrics."""
    import prometheus_client

    if DIRECTORY_VARIABLE in os.environ:
        from prometheus_client import multiprocess

        shared = prometheus_client.CollectorRegistry()
        multiprocess.MultiProcessCollector(shared)  # type: ignore[no-untyped-call]
        return shared
    return prometheus_client.REGISTRY


def store_failing() -> bool:
    """Whether any worker's last call to the store of games failed."""
    for family in registry().collect():
        if family.name == "kelmo_store_failing":
            return any(sample.value > 0 for sample in family.samples)
    return False


def exposition() -> tuple[bytes, str]:
    """A scrape in Prometheus's text format, and its content type."""
    from prometheus_client import CONTENT_TYPE_LATEST, generate_latest

    if DIRECTORY_VARIABLE not in os.environ:
        get()  # shown at zero before the first game; each worker makes its own as it starts
    return generate_latest(registry()), CONTENT_TYPE_LATEST
