"""What a restart costs the players of kelmo-web who keep their games: the time from a client's
reconnect to its board (the "joined" with the whole game), after the server it played on was
stopped and the next one started on the same store.

    python server/bench/resume.py                          200 games, SQLite, 2 workers
    python server/bench/resume.py --games 500 --store postgresql://user@127.0.0.1:5432/db

Each game is played against the computer at depth 1 for a random number of moves (seeded), so
the stored games have histories of every length. Then the server gets SIGTERM (it gives every
game up, kept, and tells its players to reconnect), a new server starts on the same port and
store, and the clients come back in two ways: one at a time (a reload alone: each game is
rebuilt by itself) and all at once (every page reloading after a deploy: the worker rebuilds
them from one stream of deals). For each it prints the median, the 99th percentile and the
most of reconnect-to-board, and the server's own rebuild times from /metrics.

Everything is bounded: --games, a timeout on every wait, and every server stopped at the end.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import urllib.request

import aiohttp

SERVER = os.path.join(sysconfig.get_path("scripts"), "kelmo-web")
HOST = "127.0.0.1"
WAIT = 60.0
LIMITS = [
    *("--max-rooms", "100000", "--rate", "100000", "--idle-timeout", "600"),
    *("--max-connections", "100000", "--per-source-connections", "100000"),
    *("--per-source-rooms", "100000", "--per-source-rate", "1000000"),
    *("--log-level", "ERROR", "--drain-seconds", "0.2", "--seat-grace", "600"),
]


class Server:
    def __init__(self, port: int, store: str, workers: int) -> None:
        self.process = subprocess.Popen(
            [SERVER, "--host", HOST, "--port", str(port), "--ops-port", "0", "--store", store,
             "--workers", str(workers), *LIMITS],
            stdout=subprocess.PIPE,
            text=True,
        )  # fmt: skip
        assert self.process.stdout is not None
        first = self.process.stdout.readline()
        found = re.search(r"listening on \S+:(\d+).*ops on \S+:(\d+)", first)
        if found is None:
            self.process.kill()
            sys.exit(f"kelmo-web did not start: {first!r}")
        self.port, self.ops = int(found.group(1)), int(found.group(2))

    def rebuilds(self) -> tuple[float, float]:
        """The count and total seconds of the server's rebuilds."""
        url = f"http://{HOST}:{self.ops}/metrics"
        with urllib.request.urlopen(url, timeout=WAIT) as answer:
            text = answer.read().decode()
        count = re.search(r"^kelmo_rebuild_seconds_count (\S+)$", text, re.M)
        total = re.search(r"^kelmo_rebuild_seconds_sum (\S+)$", text, re.M)
        return (float(count.group(1)) if count else 0.0, float(total.group(1)) if total else 0.0)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


async def receive(ws) -> dict:
    message = await asyncio.wait_for(ws.receive(), WAIT)
    if message.type != aiohttp.WSMsgType.TEXT:
        raise ConnectionError(f"closed: {message.type} {message.data}")
    return message.json()


async def play(session, port: int, code: str, moves: int, rng: random.Random) -> tuple:
    """A game against the computer for `moves` of the player's moves; its socket and token."""
    ws = await session.ws_connect(f"http://{HOST}:{port}/ws?room={code}")
    await ws.send_json({"op": "join", "depth": 1, "opponent": "computer"})
    token = None
    played = 0
    while True:
        event = await receive(ws)
        if event["event"] == "joined":
            token = event["token"]
        elif event["event"] == "turn":
            if played == moves:
                return ws, token
            await ws.send_json({"op": "move", "move": rng.choice(event["legal"])})
            played += 1
        elif event["event"] == "over":
            return None, None


async def told_to_reconnect(ws) -> None:
    while True:
        message = await asyncio.wait_for(ws.receive(), WAIT)
        if message.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED):
            return


async def come_back(session, port: int, code: str, token: str) -> float:
    """Seconds from the reconnect to the "joined" with the whole game."""
    started = time.perf_counter()
    ws = await session.ws_connect(f"http://{HOST}:{port}/ws?room={code}")
    await ws.send_json({"op": "join", "token": token})
    event = await receive(ws)
    elapsed = time.perf_counter() - started
    assert event["event"] == "joined", event
    await ws.close()
    return elapsed


def free_port() -> int:
    import socket

    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return int(sock.getsockname()[1])


def summary(name: str, seconds: list[float]) -> str:
    ordered = sorted(seconds)
    p99 = ordered[min(len(ordered) - 1, round(0.99 * (len(ordered) - 1)))]
    return (
        f"{name:<28} n={len(ordered):<5} median {statistics.median(ordered) * 1000:7.1f} ms"
        f"   p99 {p99 * 1000:7.1f} ms   most {ordered[-1] * 1000:7.1f} ms"
    )


async def round_trip(args: argparse.Namespace, store: str, together: bool) -> list[str]:
    rng = random.Random(args.seed)
    port = free_port()
    first = Server(port, store, args.workers)
    connector = aiohttp.TCPConnector(limit=0)
    async with aiohttp.ClientSession(connector=connector) as session:
        try:
            prefix = "all" if together else "one"
            games = await asyncio.gather(
                *(
                    play(session, port, f"{prefix}-{n}", rng.randint(0, args.moves), rng)
                    for n in range(args.games)
                )
            )
            kept = [(f"{prefix}-{n}", ws, token) for n, (ws, token) in enumerate(games) if ws]
            first.process.send_signal(signal.SIGTERM)
            await asyncio.gather(*(told_to_reconnect(ws) for _, ws, _ in kept))
        finally:
            first.stop()
        second = Server(port, store, args.workers)
        try:
            if together:
                times = await asyncio.gather(
                    *(come_back(session, port, code, token) for code, _, token in kept)
                )
            else:
                times = [await come_back(session, port, code, token) for code, _, token in kept]
            count, total = second.rebuilds()
        finally:
            second.stop()
    name = "all at once" if together else "one at a time"
    return [
        summary(f"reconnect to board, {name}", list(times)),
        f"{'':<28} the server rebuilt {count:.0f} games, {total / max(count, 1) * 1000:.1f} ms"
        " each on average",
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=200)
    parser.add_argument("--moves", type=int, default=8, help="most moves of a player a game")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--store", default=None, help="a postgresql:// URL (default: SQLite)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        store = args.store or os.path.join(folder, "games.sqlite3")
        print(f"{args.games} games, {args.workers} workers, store {args.store or 'SQLite'}")
        for together in (False, True):
            for line in asyncio.run(round_trip(args, store, together)):
                print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
