"""Games outlive their processes: a small round of server/bench/chaos.py. Two servers of three
workers behind HAProxy share a store; while their games go on, the busiest worker is killed and
then the busiest server restarted (SIGTERM, started again on its ports). Every game must end
with a result, replay under the rules model from the store, and hold every move its players
were told, once; some players must have come back to their game with its history."""

from __future__ import annotations

import asyncio
import os
import sys

import pytest
from support import HANG_GUARD, SERVER_TREE, require
from support.proxies import HAPROXY

require("aiohttp")
sys.path.insert(0, os.path.join(SERVER_TREE, "bench"))
import chaos  # noqa: E402

pytestmark = pytest.mark.skipif(
    HAPROXY is None and not os.environ.get("CI"), reason="needs Debian's haproxy package"
)

GAMES = 6
# Each act waits for the clients to have been told so many moves in all (no clock): the first
# while every game has barely begun, the second well before any can end.
ACTIONS = [
    chaos.Action("worker", after_moves=12, busiest=True, hold=True),
    chaos.Action("restart", after_moves=40, busiest=True, hold=True),
]


@pytest.mark.parametrize("store", ["sqlite", "postgresql"])
def test_games_survive_a_killed_worker_and_a_restarted_server(store, request):
    postgres = request.getfixturevalue("postgres") if store == "postgresql" else None
    settings = chaos.Settings(
        store=store,
        games=GAMES,
        # A bound against a hang only: the round ends when its games do.
        seconds=2 * HANG_GUARD,
        seed=7,
        depth=2,
        think=0.0,
        max_plies=120,
        # The drain ends at once: the restarted server's games are kept, not played out.
        drain_seconds=0.05,
        # One game a room.
        new_games=0.0,
        actions=ACTIONS,
    )
    report = asyncio.run(chaos.run_chaos(settings, postgres))
    assert report.problems == [], chaos.describe(report)
    assert [d.kind for d in report.done] == ["worker", "restart"], chaos.describe(report)
    assert len(report.records) == GAMES
    assert [len(seat.games) for seat in report.seats] == [1] * len(report.seats)
    assert all(game.over is not None for game in report.games)
    assert sum(game.resumed for game in report.games) > 0, chaos.describe(report)
