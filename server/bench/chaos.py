"""Chaos run of kelmo-web over 127.0.0.1: games outlive the processes that play them.

    python server/bench/chaos.py                       PostgreSQL, 100 games, 90 s, 15 kills
    python server/bench/chaos.py --store sqlite --games 100 --seconds 120 --kills 20 --seed 2

Two servers (`kelmo-web --workers 3 --store STORE`, each on a free loopback port and an ops
port) stand behind HAProxy on the repository's haproxy/web.cfg, which routes by room code; the
store is a throw-away PostgreSQL (server/tests/support/postgres.py) or, with --store sqlite, one
SQLite file both servers share. --games games are played at once through HAProxy, half in rooms
for two people (two clients each), half against the computer at --depth. Each client is an
aiohttp WebSocket on a loopback address of its own (127.1.x.y, so that HAProxy's per-address
limits count each client as the household it stands for): it joins /ws?room=CODE, keeps its
seat's token, plays a random legal move of each `turn` after a random pause (--think), and
after every close, whatever its code, connects again through HAProxy with its token and plays
on, after a capped backoff. It notes every move it is told (its ply is its place in the game:
the history of `joined`, then each `moved`).

Meanwhile, at seeded random times in the first three quarters of --seconds, --kills times one
of: a random worker of a random server gets SIGKILL (its supervisor starts another), a whole
server gets SIGKILL, or a whole server gets SIGTERM (it drains for --drain-seconds); a server
stopped so is started again on the same ports and store. One at a time: the next waits until
HAProxy sees both servers up.

At the end (every game over, or --seconds, whichever first; then everything is stopped), the
store is read (kelmo_server.store) and checked: each room holds one game, which is over with a
result; each stored game replays under the rules model (kelmo_testing.boardmodel) from its deal,
every stored picture as the model renders it, the result the final material's when the rules
ended it; every move a client was told is stored, at its ply. It prints the chaos done, what the
clients saw (closes by code, reconnects, joins that resumed a game with its history), the
servers' resumes (kelmo_games_resumed_total on the ops ports, summed over every life of every
server) and rebuild times (kelmo_rebuild_seconds, and the clients' time from reconnecting to
`joined`), then every problem found. Exit status 1 when there is one.

Bounded: --seconds for the games, HANG_GUARD for any one start or stop.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import urllib.request
from collections import Counter
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from kelmo_server import serving
from kelmo_server import store as st
from kelmo_server.clocks import TimeControl
from kelmo_server.protocol import Code
from kelmo_server.rebuild import deal_picture
from kelmo_testing import boardmodel as bm

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(BENCH, "..", "tests"))
from support import GAME_ENDS, told, winner_of  # noqa: E402
from support.postgres import Postgres  # noqa: E402

SCRIPTS = sysconfig.get_path("scripts")
WEB = os.path.join(SCRIPTS, "kelmo-web")
HAPROXY_CONFIG = os.path.normpath(os.path.join(BENCH, "..", "haproxy", "web.cfg"))
HOST = "127.0.0.1"
NAMES = ("web1", "web2")
WORKERS = 3
# Guards against a hang only: a start, a stop, a worker coming back.
HANG_GUARD = 60.0
POLL = 0.05
SCRAPE_EVERY = 1.0
# Generous limits: the run tests what a kill does, not the abuse guards.
SERVER_LIMITS = (
    *("--max-rooms", "100000", "--rate", "100000", "--idle-timeout", "600"),
    *("--max-connections", "10000", "--per-source-connections", "100000"),
    *("--per-source-rooms", "100000", "--per-source-rate", "1000000"),
    *("--seat-grace", "600", "--opponent-wait", "600"),
)
# What a server must take for this run; one that does not predates games kept in a store.
NEEDED_OPTIONS = ("--store", "--workers", "--ops-port", "--trusted-proxy", "--drain-seconds")
# Closes after which a client knows it should come back (the rest it comes back after anyway).
RECONNECT_CODES = {
    Code.SHUTTING_DOWN,
    Code.DRAINING,
    Code.SERVER_RESTARTING,
    Code.MOVED_ELSEWHERE,
    Code.STORE_UNAVAILABLE,
}
# A seat refused on its way back: its game is gone; the client tries a few more times.
LOST_CODES = {Code.NO_ROOM, Code.BAD_TOKEN}
LOST_TRIES = 10
KINDS = ("worker", "kill", "restart")
KIND_WEIGHTS = (2, 1, 1)
# Metrics read from the ops ports.
RESUMED = "kelmo_games_resumed_total"
REBUILD = "kelmo_rebuild_seconds"
STORE_ERRORS = "kelmo_store_errors_total"
COMMIT = "kelmo_store_commit_seconds"
SCRAPED = (RESUMED, REBUILD, STORE_ERRORS, COMMIT)
# In the run's folder: each problem game's clients' traces.
TRACES = "traces.txt"


class HarnessError(Exception):
    """The run could not be set up or stopped (not a fault the checks found)."""


# -- the store ------------------------------------------------------------------------------


class StoreHolder:
    """The run's store: a throw-away PostgreSQL database, or a SQLite file in the run's folder."""

    def __init__(self, kind: str, folder: str, postgres: Postgres | None = None) -> None:
        self.kind = kind
        self.postgres: Postgres | None = None
        self.own_postgres = False
        if kind == "postgresql":
            if postgres is None:
                postgres = Postgres.start()
                self.own_postgres = True
            self.postgres = postgres
            self.url = postgres.new_database()
        elif kind == "sqlite":
            self.url = os.path.join(folder, "games.sqlite3")
        elif kind == st.NONE:
            # Games in memory only: what the checks find of a kill without a store.
            self.url = st.NONE
        else:
            raise HarnessError(f"no store {kind!r}: postgresql, sqlite or none")

    def remove(self) -> None:
        if self.own_postgres and self.postgres is not None:
            self.postgres.remove()


# -- the servers ----------------------------------------------------------------------------


def options_taken(program: str = WEB) -> set[str]:
    """The options `program --help` lists."""
    shown = subprocess.run(
        [program, "--help"], capture_output=True, text=True, timeout=HANG_GUARD, check=False
    )
    if shown.returncode != 0:
        raise HarnessError(f"{program} --help failed: {shown.stderr}")
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", shown.stdout))


def check_options(program: str = WEB, needed: Sequence[str] = NEEDED_OPTIONS) -> None:
    """HarnessError unless `program --help` lists every option of `needed`."""
    missing = [o for o in needed if o not in options_taken(program)]
    if missing:
        raise HarnessError(
            f"{os.path.basename(program)} does not take {', '.join(missing)}: this run needs the"
            " servers that keep games in a store (install kelmo-server from a tree that has them)"
        )


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return int(probe.getsockname()[1])


class WebServer:
    """One kelmo-web of the run on fixed ports, started again on the same ports after a kill;
    each life's stderr in a file of the run's folder."""

    def __init__(self, name: str, args: Sequence[str], folder: str, cpus: str = "") -> None:
        self.name = name
        self.port = free_port()
        self.ops_port = free_port()
        self.args = list(args)
        self.folder = folder
        self.cpus = cpus
        self.lives = 0
        self.process: subprocess.Popen[str] | None = None
        self.logs: list[str] = []

    @property
    def command(self) -> list[str]:
        pin = ["taskset", "-c", self.cpus] if self.cpus else []
        return [*pin, WEB, "--port", str(self.port), "--ops-port", str(self.ops_port), *self.args]

    def start(self) -> None:
        self.lives += 1
        log_path = os.path.join(self.folder, f"{self.name}-life{self.lives}.log")
        self.logs.append(log_path)
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(
                self.command, stdout=subprocess.PIPE, stderr=log, text=True
            )
        assert self.process.stdout is not None
        readable, _, _ = select.select([self.process.stdout], [], [], HANG_GUARD)
        first = self.process.stdout.readline() if readable else ""
        if not re.match(rf"listening on 127\.0\.0\.1:{self.port}\b.*ops on", first):
            self.process.kill()
            self.process.wait()
            raise HarnessError(
                f"{self.name} did not start: {first!r}\n{' '.join(self.command)}\n"
                + self.log_tail()
            )

    def log_tail(self, characters: int = 3000) -> str:
        with open(self.logs[-1], errors="replace") as log:
            return log.read()[-characters:]

    def supervisor(self) -> int:
        assert self.process is not None
        return self.process.pid

    def workers(self) -> list[int]:
        return [pid for pid in serving.worker_pids(self.supervisor()) if pid != self.supervisor()]

    def wait_for_workers(self, gone: int | None = None) -> None:
        """Returns once the server has its WORKERS workers again, `gone` not among them."""
        deadline = time.monotonic() + HANG_GUARD
        while time.monotonic() < deadline:
            pids = self.workers()
            if len(pids) == WORKERS and gone not in pids:
                return
            time.sleep(POLL)
        raise HarnessError(f"{self.name} never had {WORKERS} workers again: {self.workers()}")

    def kill(self) -> None:
        """SIGKILL to the supervisor and every worker, stopped first so that it forks no more."""
        assert self.process is not None
        os.kill(self.supervisor(), signal.SIGSTOP)
        for pid in self.workers():
            serving.signal_worker(pid, signal.SIGKILL)
        os.kill(self.supervisor(), signal.SIGKILL)
        self.process.wait(timeout=HANG_GUARD)

    def stop(self, signum: int, guard: float = HANG_GUARD) -> int:
        """Sends `signum` and waits for the end; the exit status."""
        assert self.process is not None
        if self.process.poll() is None:
            self.process.send_signal(signum)
        try:
            return self.process.wait(timeout=guard)
        except subprocess.TimeoutExpired:
            self.kill()
            raise HarnessError(
                f"{self.name} did not stop on {signal.Signals(signum).name}"
            ) from None

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None


class Proxy:
    """HAProxy in the foreground on haproxy/web.cfg in front of the servers; its log in a file."""

    def __init__(self, servers: Sequence[WebServer], folder: str, maxconn: int) -> None:
        self.port = free_port()
        self.stats = os.path.join(folder, "haproxy.sock")
        env = {
            **os.environ,
            "KELMO_WEB_BIND": f"{HOST}:{self.port}",
            "KELMO_HAPROXY_STATS": self.stats,
            "KELMO_HAPROXY_MAXCONN": str(maxconn),
        }
        for number, server in enumerate(servers, 1):
            env[f"KELMO_WEB_SERVER_{number}"] = f"{HOST}:{server.port}"
        self.log = os.path.join(folder, "haproxy.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                ["haproxy", "-db", "-f", HAPROXY_CONFIG],
                env=env,
                stdout=log,
                stderr=subprocess.STDOUT,
            )

    def states(self) -> dict[str, str]:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(HANG_GUARD)
            sock.connect(self.stats)
            sock.sendall(b"show stat\n")
            chunks = []
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        header, *rows = b"".join(chunks).decode().lstrip("# ").splitlines()
        columns = header.split(",")
        table = [dict(zip(columns, row.split(","), strict=False)) for row in rows if row]
        return {
            r["svname"]: r["status"] for r in table if r["svname"] not in ("FRONTEND", "BACKEND")
        }

    def wait_for_up(self, names: Sequence[str] = NAMES) -> None:
        deadline = time.monotonic() + HANG_GUARD
        states: dict[str, str] = {}
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                with open(self.log) as log:
                    raise HarnessError(f"haproxy exited: {log.read()[-3000:]}")
            try:
                states = self.states()
                if all(states.get(name) == "UP" for name in names):
                    return
            except OSError:
                pass  # the stats socket is not there yet
            time.sleep(POLL)
        raise HarnessError(f"haproxy never saw {list(names)} up: {states}")

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=HANG_GUARD)


# -- the metrics ----------------------------------------------------------------------------


def scrape(port: int) -> dict[str, float]:
    """The resume and rebuild samples of a server's /metrics, by sample name and labels."""
    with urllib.request.urlopen(f"http://{HOST}:{port}/metrics", timeout=5) as page:
        text = page.read().decode()
    samples: dict[str, float] = {}
    for line in text.splitlines():
        if line.startswith(SCRAPED):
            name, _, value = line.rpartition(" ")
            samples[name] = float(value)
    return samples


@dataclass
class Metrics:
    """The last samples read of each life of each server: counters start again with a life."""

    lives: dict[tuple[str, int], dict[str, float]] = field(default_factory=dict)

    def read(self, server: WebServer) -> None:
        try:
            self.lives[(server.name, server.lives)] = scrape(server.ops_port)
        except OSError:
            pass  # between lives, or killed a moment ago: its last read stands

    def labelled(self, name: str) -> Counter[str]:
        """Sample `name` summed over every life, by its labels ("" for none)."""
        summed: Counter[str] = Counter()
        for samples in self.lives.values():
            for key, value in samples.items():
                if key == name or key.startswith(name + "{"):
                    summed[key[len(name) :].strip("{}")] += value
        return summed

    def total(self, name: str) -> float:
        return sum(self.labelled(name).values())

    def seen(self, prefix: str) -> bool:
        return any(k.startswith(prefix) for samples in self.lives.values() for k in samples)

    def buckets(self, histogram: str) -> list[tuple[float, float]]:
        """A histogram's cumulative buckets summed over every life: (le, count)."""
        summed: Counter[float] = Counter()
        for samples in self.lives.values():
            for key, value in samples.items():
                m = re.fullmatch(rf'{histogram}_bucket\{{.*le="([^"]+)".*\}}', key)
                if m:
                    summed[float(m.group(1))] += value
        return sorted(summed.items())


def bucket_quantile(buckets: list[tuple[float, float]], q: float) -> float | None:
    """The upper bound of the bucket in which quantile `q` falls."""
    if not buckets or buckets[-1][1] == 0:
        return None
    wanted = q * buckets[-1][1]
    return next(le for le, count in buckets if count >= wanted)


# -- the clients ----------------------------------------------------------------------------


@dataclass
class Game:
    """One game as one client played it: its seat, and everything it was told."""

    number: int  # the room's first game, second...
    side: str | None = None
    token: str | None = None
    ids: set[str] = field(default_factory=set)
    # Every move the client was told, by ply: from a history, or a `moved`.
    told: dict[int, str] = field(default_factory=dict)
    over: dict[str, Any] | None = None
    joins: int = 0
    reconnects: int = 0
    resumed: int = 0
    rejoin_seconds: list[float] = field(default_factory=list)
    # What happened to it, a line each, for the report of a game that went wrong.
    trace: list[str] = field(default_factory=list)

    def log(self, text: str) -> None:
        self.trace.append(
            f"{time.strftime('%H:%M:%S')}.{int(time.time() * 1000) % 1000:03d} {text}"
        )


@dataclass
class Seat:
    """One client of the run: its room, the games it played there one after another, and what
    it was told besides."""

    number: int
    room: str
    kind: str  # "computer" or "person"
    index: int  # its place in its room: the first person, the second
    source: str
    side: str | None = None  # the side it asks for against the computer
    games: list[Game] = field(default_factory=list)
    closes: Counter[str] = field(default_factory=Counter)
    codes: Counter[str] = field(default_factory=Counter)
    refusals: Counter[str] = field(default_factory=Counter)
    problems: list[str] = field(default_factory=list)

    def who(self, game: Game | None = None) -> str:
        game = game or (self.games[-1] if self.games else None)
        number = "?" if game is None else game.number
        side = "?" if game is None or game.side is None else game.side
        return f"room {self.room} game {number} seat {side} (client {self.number})"

    def problem(self, text: str, game: Game | None = None) -> None:
        self.problems.append(f"{self.who(game)}: {text}")

    def note(self, game: Game, ply: int, move: str, how: str) -> None:
        known = game.told.get(ply)
        if known is not None and known != move:
            self.problem(f"ply {ply} was told as {known}, now {how} as {move}", game)
        game.told[ply] = move


@dataclass
class Room:
    """A room's clients, and what the first tells the second: whether each next game is
    started (only before the plan's last start) and once it has joined it."""

    code: str
    kind: str
    seats: list[Seat] = field(default_factory=list)
    starts: dict[int, asyncio.Future[bool]] = field(default_factory=dict)
    joined: dict[int, asyncio.Event] = field(default_factory=dict)

    def start(self, number: int) -> asyncio.Future[bool]:
        if number not in self.starts:
            self.starts[number] = asyncio.get_running_loop().create_future()
        return self.starts[number]

    def joined_game(self, number: int) -> asyncio.Event:
        return self.joined.setdefault(number, asyncio.Event())


@dataclass
class Plan:
    """What the clients do: a game's depth, their pause before a move, their backoff, when
    they start no more games and when they stop."""

    front: int
    depth: int
    think: float
    backoff: float = 0.05
    backoff_cap: float = 2.0
    last_start: float = 0.0
    deadline: float = 0.0
    check: Callable[[Any], Any] = told


class Played:
    """Moves told to the clients in all, for actions that wait for the games to go on, and
    whether the clients may move."""

    def __init__(self) -> None:
        self.count = 0
        self.changed = asyncio.Condition()
        # Cleared while an act that holds the games is done: no client moves meanwhile.
        self.go = asyncio.Event()
        self.go.set()

    async def add(self) -> None:
        async with self.changed:
            self.count += 1
            self.changed.notify_all()

    async def reach(self, count: int) -> None:
        async with self.changed:
            await self.changed.wait_for(lambda: self.count >= count)


async def play_seat(seat: Seat, room: Room, plan: Plan, rng: random.Random, played: Played) -> None:
    """The seat's games in its room, one after another until the plan's last start; each
    played to its end through HAProxy, coming back after every close."""
    import aiohttp

    url = f"http://{HOST}:{plan.front}/ws?room={seat.room}"
    connector = aiohttp.TCPConnector(limit=0, local_addr=(seat.source, 0), force_close=True)
    try:
        async with (
            asyncio.timeout(plan.deadline - time.monotonic()),
            aiohttp.ClientSession(connector=connector) as session,
        ):
            number = 0
            while True:
                start = room.start(number)
                if seat.index == 0:
                    start.set_result(number == 0 or time.monotonic() < plan.last_start)
                if not await start:
                    return
                if seat.index > 0:
                    # The second person of a room joins once the first has its seat.
                    await room.joined_game(number).wait()
                game = Game(number, side=seat.side)
                seat.games.append(game)
                await play_game(seat, room, game, session, url, plan, rng, played)
                if game.over is None:
                    return
                number += 1
    except TimeoutError:
        pass  # the bound: a game not over by now is reported


async def play_game(
    seat: Seat,
    room: Room,
    game: Game,
    session: Any,
    url: str,
    plan: Plan,
    rng: random.Random,
    played: Played,
) -> None:
    failures = 0
    lost = 0
    while game.over is None:
        if failures:
            pause = min(plan.backoff_cap, plan.backoff * 2 ** (failures - 1))
            await asyncio.sleep(pause * rng.uniform(0.5, 1.0))
        code = await connect_once(seat, room, game, session, url, plan, rng, played)
        if code in LOST_CODES:
            lost += 1
            if lost >= LOST_TRIES:
                seat.problem(f"refused {code} {lost} times on its way back: gave up", game)
                return
        failures = 0 if code == "joined" else failures + 1


async def connect_once(
    seat: Seat,
    room: Room,
    game: Game,
    session: Any,
    url: str,
    plan: Plan,
    rng: random.Random,
    played: Played,
) -> str | None:
    """One connection of the seat, joined with its token when it has one: "joined" if it
    joined, else the code of the last error told (None for none)."""
    import aiohttp

    started = time.monotonic()
    coming_back = game.token is not None
    game.log("connect" + (" with the token" if coming_back else ""))
    try:
        ws = await session.ws_connect(url, timeout=aiohttp.ClientWSTimeout(ws_close=5))
        try:
            game.log(f"open, local port {ws.get_extra_info('sockname')[1]}")
            if coming_back:
                game.reconnects += 1
                await ws.send_json({"op": "join", "token": game.token})
            elif seat.kind == "computer":
                await ws.send_json({"op": "join", "depth": plan.depth, "side": seat.side})
            else:
                await ws.send_json({"op": "join", "opponent": "person", "clock": CLOCK})
            code = await converse(seat, room, game, ws, plan, rng, played, started, coming_back)
            # Still open: the client leaves it, after a refused join.
            closed = "client" if ws.close_code is None else str(ws.close_code)
            seat.closes[closed] += 1
            game.log(f"closed {closed}")
            return code
        finally:
            if not ws.closed:
                # Going away (1001), never done (1000): a seat left so, at the bound or after
                # a refusal, is away for its grace, as a reload's is, and leaves no game lost.
                await ws.close(code=aiohttp.WSCloseCode.GOING_AWAY)
    except aiohttp.WSServerHandshakeError as refused:
        seat.refusals[str(refused.status)] += 1
        game.log(f"handshake refused {refused.status}")
    except (aiohttp.ClientError, OSError) as broken:
        seat.refusals[type(broken).__name__] += 1
        game.log(f"failed: {broken!r}")
    return None


async def converse(
    seat: Seat,
    room: Room,
    game: Game,
    ws: Any,
    plan: Plan,
    rng: random.Random,
    played: Played,
    started: float,
    coming_back: bool,
) -> str | None:
    """One connection's events, up to its close: "joined" if it joined, else the code of the
    last error told (None for none)."""
    import aiohttp

    ply: int | None = None
    outcome: str | None = None
    async for message in ws:
        if message.type != aiohttp.WSMsgType.TEXT:
            break
        event = json.loads(message.data)
        try:
            plan.check(event)
        except AssertionError as wrong:
            # Noted, and taken as it came: the checks after the run see what it led to.
            seat.problem(f"told an event outside the protocol: {wrong}", game)
        kind = event.get("event")
        game.log(
            " ".join(
                [str(kind)]
                + [
                    f"{k}={event[k]}"
                    for k in ("by", "move", "code", "side", "state", "winner", "reason", "game")
                    if k in event
                ]
                + ([f"history={len(event['history'])}"] if "history" in event else [])
            )
        )
        if kind == "joined":
            outcome = "joined"
            game.joins += 1
            if game.side is None:
                game.side = event["side"]
            if event["side"] != game.side or game.side not in ("A", "B"):
                seat.problem(f"joined as {event['side']}", game)
            game.token = event.get("token", game.token)
            if "game" in event:
                game.ids.add(event["game"])
            history = event["history"]
            for number, entry in enumerate(history):
                seat.note(game, number, entry["move"], "in a history")
            ply = len(history)
            if coming_back:
                game.rejoin_seconds.append(time.monotonic() - started)
                if history:
                    game.resumed += 1
            room.joined_game(game.number).set()
        elif kind == "moved":
            if ply is None:
                seat.problem("told a move before joined", game)
                continue
            if event["by"] != "AB"[ply % 2]:
                seat.problem(f"ply {ply} told as {event['by']}'s", game)
            seat.note(game, ply, event["move"], "moved")
            ply += 1
            await played.add()
        elif kind == "turn":
            if plan.think:
                await asyncio.sleep(rng.uniform(0, 2 * plan.think))
            await played.go.wait()
            try:
                await ws.send_json({"op": "move", "move": rng.choice(event["legal"])})
            except (aiohttp.ClientError, ConnectionError, RuntimeError):
                break
        elif kind == "over":
            game.over = event
            if "game" in event:
                game.ids.add(event["game"])
            await ws.close()
            return outcome
        elif kind == "error":
            code = event["code"]
            seat.codes[code] += 1
            if code == Code.GAME_ENDED:
                game.over = event
                await ws.close()
                return outcome
            if code in RECONNECT_CODES:
                continue  # the server closes the connection next
            seat.problem(f"told {event}", game)
            if outcome != "joined":
                # The join was refused: this connection has nothing more to say.
                return code
        elif kind == "rejected":
            seat.problem(f"a legal move refused: {event}", game)
        elif kind in ("seat", "new_game"):
            continue
        else:
            seat.problem(f"told {event}", game)
    return outcome


def source_address(number: int) -> str:
    """Client `number`'s own loopback address."""
    return f"127.1.{number // 250}.{number % 250 + 1}"


def make_rooms(games: int, rng: random.Random) -> list[Room]:
    """The run's rooms, as many as games at once: half of them for two people, half against
    the computer."""
    rooms: list[Room] = []
    run = f"{rng.getrandbits(32):08x}"
    number = 0
    for game in range(games):
        kind = "person" if game % 2 == 0 else "computer"
        room = Room(f"chaos-{run}-{game}", kind)
        for index in range(2 if kind == "person" else 1):
            seat = Seat(number, room.code, kind, index, source_address(number))
            if kind == "computer":
                seat.side = "AB"[game // 2 % 2]
            room.seats.append(seat)
            number += 1
        rooms.append(room)
    return rooms


# -- the chaos ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Action:
    """One act of chaos: `kind` (worker, kill, restart) at `at` seconds into the run, or once
    the clients have been told `after_moves` moves; `busiest` picks the server and the worker
    with the most open sockets (the most players) rather than random ones; `hold` keeps the
    clients from moving until it is done, so that no game can end meanwhile."""

    kind: str
    at: float | None = None
    after_moves: int | None = None
    busiest: bool = False
    hold: bool = False


def random_plan(rng: random.Random, kills: int, seconds: float) -> list[Action]:
    times = sorted(rng.uniform(0.05, 0.75) * seconds for _ in range(kills))
    return [Action(rng.choices(KINDS, KIND_WEIGHTS)[0], at=t) for t in times]


def open_sockets(pid: int) -> int:
    try:
        return sum(
            1
            for fd in os.listdir(f"/proc/{pid}/fd")
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        )
    except OSError:
        return 0


@dataclass
class Done:
    """An act of chaos as it was done."""

    at: float
    kind: str
    server: str
    pid: int
    seconds: float
    status: int | None = None


def act(
    action: Action,
    servers: Sequence[WebServer],
    proxy: Proxy,
    metrics: Metrics,
    rng: random.Random,
    drain_seconds: float,
    started: float,
) -> Done:
    """Does `action` and waits until both servers are back up behind HAProxy."""
    if action.busiest:
        server = max(servers, key=lambda s: sum(open_sockets(pid) for pid in s.workers()))
    else:
        server = rng.choice(list(servers))
    began = time.monotonic()
    metrics.read(server)
    status = None
    if action.kind == "worker":
        workers = server.workers()
        pid = max(workers, key=open_sockets) if action.busiest else rng.choice(workers)
        os.kill(pid, signal.SIGKILL)
        server.wait_for_workers(gone=pid)
    elif action.kind == "kill":
        pid = server.supervisor()
        server.kill()
        server.start()
    elif action.kind == "restart":
        pid = server.supervisor()
        server.process.send_signal(signal.SIGTERM)  # type: ignore[union-attr]
        # Its games go on through the drain: their metrics still count.
        deadline = time.monotonic() + drain_seconds + HANG_GUARD
        while server.running() and time.monotonic() < deadline:
            metrics.read(server)
            time.sleep(0.2)
        # An exit status other than 0 is one of the run's problems; the server starts again.
        status = server.stop(signal.SIGTERM, guard=HANG_GUARD)
        server.start()
    else:
        raise HarnessError(f"no chaos {action.kind!r}")
    proxy.wait_for_up()
    return Done(began - started, action.kind, server.name, pid, time.monotonic() - began, status)


# -- the checks -----------------------------------------------------------------------------


# Rooms for two play on a clock that never runs out within a run: what is checked is that a
# clock's total after a resume differs from the time really taken by no more than was given
# back (the time since the last stored move), and otherwise not at all.
CLOCK = "10+2"
# Between a move's stored time and the moment its clock was read: the same turn of the loop.
CLOCK_SLACK = 0.25
# Seconds given back to the side to move at each resume seen in the stored clocks.
GIVEN_BACK: list[float] = []


def check_clock(record: st.GameRecord) -> list[str]:
    """The stored time left after each move against the time between the moves: a side is
    never charged more than it took, and given back at most the time since the last stored
    move (a resume); the amounts given back are gathered in GIVEN_BACK."""
    if record.clock is None:
        return []
    control = TimeControl.parse(record.clock)
    left = {"A": control.base, "B": control.base}
    problems = []
    moves = record.moves
    for index, stored in enumerate(moves):
        if stored.remaining is None:
            return [f"game {record.id}: ply {stored.ply} has no time left stored"]
        if index < 2:
            expected = control.base  # first moves are not timed
        else:
            took = stored.at - moves[index - 1].at
            expected = left[stored.side] - took + control.increment
            given = stored.remaining - expected
            if given < -CLOCK_SLACK:
                problems.append(
                    f"game {record.id}: ply {stored.ply} charged {-given:.3f} s more than taken"
                )
            elif given > took + CLOCK_SLACK:
                problems.append(
                    f"game {record.id}: ply {stored.ply} given back {given:.3f} s, more than"
                    f" the {took:.3f} s since the move before"
                )
            elif given > CLOCK_SLACK:
                GIVEN_BACK.append(given)
        left[stored.side] = stored.remaining
    return problems


def replay(record: st.GameRecord) -> list[str]:
    """What is wrong with a stored game under the rules model: its moves followed from the deal,
    each stored picture against the model's, its end against its final position."""
    problems = []
    where = f"game {record.id} (room {record.room})"
    cells = bm.parse(deal_picture(record.deal))
    for expected, stored in enumerate(record.moves):
        if stored.ply != expected:
            return [f"{where}: ply {stored.ply} stored where {expected} was due"]
        side = "AB"[expected % 2]
        if stored.side != side:
            problems.append(
                f"{where}: ply {expected} stored as {stored.side}'s, {side} was to move"
            )
        wrong = bm.verdict(cells, stored.move, side)
        if wrong is not None:
            return [*problems, f"{where}: ply {expected} {stored.move} is illegal: {wrong}"]
        cells = bm.apply(cells, stored.move)
        if bm.render(cells) != stored.board:
            problems.append(f"{where}: after ply {expected} the stored picture is not the board's")
    problems += check_clock(record)
    if record.plies != len(record.moves):
        problems.append(f"{where}: {record.plies} plies counted, {len(record.moves)} stored")
    if not record.over:
        problems.append(f"{where}: not over ({len(record.moves)} plies stored)")
    elif record.result is None:
        problems.append(f"{where}: over without a result ({record.reason})")
    elif record.reason and any(record.reason.endswith(end) for end in GAME_ENDS):
        winner = winner_of(cells) or "draw"
        if record.result != winner:
            problems.append(f"{where}: result {record.result}, the material says {winner}")
    return problems


async def read_store(url: str) -> dict[str, st.GameRecord]:
    """Every game in the store, by id."""
    store = st.open_store(url)
    assert store is not None
    await store.open()
    try:
        ids = await store.expired(time.time() + 10 * st.SECONDS_A_DAY, limit=10**7)
        records = {}
        for game in ids:
            record = await store.load(game)
            if record is not None:
                records[game] = record
        return records
    finally:
        await store.close()


def check(rooms: list[Room], records: dict[str, st.GameRecord], stored: bool = True) -> list[str]:
    """Every problem of the run: the clients', and what the store holds against what they were
    told (unless nothing was `stored`)."""
    seats = [seat for room in rooms for seat in room.seats]
    problems = [text for seat in seats for text in seat.problems]
    played: dict[str, list[tuple[Seat, Game]]] = {}
    for seat in seats:
        for game in seat.games:
            if game.over is None:
                problems.append(
                    f"{seat.who(game)}: never told its game's end ({len(game.told)} plies told)"
                )
            if not stored:
                continue
            if not game.ids:
                problems.append(f"{seat.who(game)}: never told its game's id")
            elif len(game.ids) > 1:
                problems.append(f"{seat.who(game)}: told of games {sorted(game.ids)}")
            for game_id in game.ids:
                played.setdefault(game_id, []).append((seat, game))
    if not stored:
        return problems
    ours = {room.code for room in rooms}
    for game_id, record in records.items():
        where = f"game {game_id} (room {record.room})"
        if record.room not in ours:
            problems.append(f"{where} is stored but no client played in its room")
        elif game_id not in played:
            problems.append(
                f"{where} is stored but no client was told of it"
                f" ({len(record.moves)} plies, {record.reason})"
            )
        problems.extend(replay(record))
        stored_moves = {m.ply: m.move for m in record.moves}
        winner = None if record.result == "draw" else record.result
        for seat, game in played.get(game_id, []):
            if game.over is not None and game.over.get("winner", "-") != winner:
                problems.append(
                    f"{seat.who(game)}: told winner {game.over.get('winner')!r}, stored"
                    f" {record.result!r} ({record.reason}) in {where}"
                )
            missing = sorted(p for p in game.told if p not in stored_moves)
            if missing:
                problems.append(
                    f"{seat.who(game)}: plies {missing} told but not stored in {where}"
                    f" ({len(stored_moves)} stored)"
                )
            for ply, move in sorted(game.told.items()):
                if ply in stored_moves and stored_moves[ply] != move:
                    problems.append(
                        f"{seat.who(game)}: ply {ply} told as {move}, stored as"
                        f" {stored_moves[ply]} in {where}"
                    )
    for game_id in sorted(set(played) - set(records)):
        seat, game = played[game_id][0]
        problems.append(f"{seat.who(game)}: told of game {game_id}, which is not in the store")
    return problems


def write_traces(
    path: str, rooms: list[Room], problems: list[str], records: dict[str, st.GameRecord]
) -> None:
    """What each client of a game with a problem was told, connection by connection, and
    what the store holds of the game."""
    with open(path, "w") as traces:
        for room in rooms:
            for seat in room.seats:
                for game in seat.games:
                    who = seat.who(game)
                    if not any(p.startswith(who + ":") for p in problems):
                        continue
                    traces.write(f"== {who}, games {sorted(game.ids)}\n")
                    for line in game.trace:
                        traces.write(f"   {line}\n")
                    for game_id in sorted(game.ids):
                        record = records.get(game_id)
                        if record is not None:
                            moves = " ".join(f"{m.ply}:{m.side}{m.move}" for m in record.moves)
                            traces.write(
                                f"   stored {game_id}: plies {record.plies}, result"
                                f" {record.result}, {record.reason}; {moves}\n"
                            )


# -- the run --------------------------------------------------------------------------------


@dataclass
class Settings:
    store: str = "postgresql"
    games: int = 100
    seconds: float = 90.0
    seed: int = 1
    kills: int = 15
    depth: int = 2
    think: float = 0.25
    max_plies: int = 80
    drain_seconds: float = 2.0
    backoff_cap: float = 2.0
    # Seconds into the run after which a room starts no new game (None: 0.7 of the bound);
    # each room's first game starts whatever it is.
    new_games: float | None = None
    # None: a random plan from the seed; else these actions, in order.
    actions: list[Action] | None = None
    server_cpus: str = ""
    keep: bool = False

    @property
    def starting(self) -> float:
        """Seconds in which rooms start new games."""
        return 0.7 * self.seconds if self.new_games is None else self.new_games


@dataclass
class Report:
    settings: Settings
    folder: str
    rooms: list[Room]
    done: list[Done]
    records: dict[str, st.GameRecord]
    metrics: Metrics
    elapsed: float
    problems: list[str]
    stops: dict[str, int | None]
    server_logs: dict[str, Counter[str]]
    commands: list[str]

    @property
    def seats(self) -> list[Seat]:
        return [seat for room in self.rooms for seat in room.seats]

    @property
    def games(self) -> list[Game]:
        return [game for seat in self.seats for game in seat.games]


def log_levels(paths: Sequence[str]) -> Counter[str]:
    """How many WARNING, ERROR, CRITICAL records and tracebacks the logs hold."""
    found: Counter[str] = Counter()
    for path in paths:
        with open(path, errors="replace") as log:
            for line in log:
                for level in ("WARNING", "ERROR", "CRITICAL"):
                    if f" {level} " in line or f'"level": "{level}"' in line:
                        found[level] += 1
                if line.startswith("Traceback"):
                    found["Traceback"] += 1
    return found


async def run_chaos(settings: Settings, postgres: Postgres | None = None) -> Report:
    """One whole run, everything stopped at its end; the report."""
    # A server from before the store keeps nothing anyway: --store none needs no option then.
    bare = settings.store == st.NONE and "--store" not in options_taken()
    check_options(needed=[o for o in NEEDED_OPTIONS if not (bare and o == "--store")])
    folder = tempfile.mkdtemp(prefix=f"kelmo-chaos-{settings.store}-")
    rng = random.Random(settings.seed)
    rooms = make_rooms(settings.games, rng)
    actions = (
        settings.actions
        if settings.actions is not None
        else random_plan(rng, settings.kills, settings.seconds)
    )
    holder = StoreHolder(settings.store, folder, postgres)
    store_args = [] if bare else ["--store", holder.url]
    args = [
        *("--workers", str(WORKERS), *store_args, "--trusted-proxy", HOST),
        *("--max-depth", str(settings.depth), "--max-plies", str(settings.max_plies)),
        *("--drain-seconds", str(settings.drain_seconds), "--log-level", "INFO"),
        *SERVER_LIMITS,
    ]
    servers = [WebServer(name, args, folder, settings.server_cpus) for name in NAMES]
    loop = asyncio.get_running_loop()
    proxy: Proxy | None = None
    metrics = Metrics()
    done: list[Done] = []
    stops: dict[str, int | None] = {}
    started = time.monotonic()
    try:
        for server in servers:
            await loop.run_in_executor(None, server.start)
        proxy = Proxy(servers, folder, maxconn=max(1000, 8 * len(rooms) * 2))
        await loop.run_in_executor(None, proxy.wait_for_up)
        started = time.monotonic()
        plan = Plan(
            proxy.port,
            settings.depth,
            settings.think,
            backoff_cap=settings.backoff_cap,
            last_start=started + settings.starting,
            deadline=started + settings.seconds,
        )
        played = Played()
        clients = []
        for room in rooms:
            for seat in room.seats:
                seat_rng = random.Random(f"{settings.seed}-{seat.number}")
                clients.append(asyncio.create_task(play_seat(seat, room, plan, seat_rng, played)))
        everyone = asyncio.gather(*clients)

        async def trigger(action: Action) -> None:
            if action.after_moves is not None:
                await played.reach(action.after_moves)
            if action.at is not None:
                await asyncio.sleep(max(0.0, started + action.at - time.monotonic()))

        async def chaos() -> None:
            for action in actions:
                waiting = asyncio.ensure_future(trigger(action))
                await asyncio.wait([waiting, everyone], return_when=asyncio.FIRST_COMPLETED)
                if everyone.done() or time.monotonic() >= plan.deadline:
                    waiting.cancel()
                    return
                if action.hold:
                    played.go.clear()
                try:
                    done.append(
                        await loop.run_in_executor(
                            None,
                            act,
                            action,
                            servers,
                            proxy,
                            metrics,
                            rng,
                            settings.drain_seconds,
                            started,
                        )
                    )
                finally:
                    played.go.set()

        async def scrape_all() -> None:
            while True:
                for server in servers:
                    await loop.run_in_executor(None, metrics.read, server)
                await asyncio.sleep(SCRAPE_EVERY)

        chaos_task = asyncio.create_task(chaos())
        scraper = asyncio.create_task(scrape_all())
        # Each client stops by itself at the bound.
        await everyone
        # An act under way is finished, so no server is left half started.
        await chaos_task
        scraper.cancel()
        for server in servers:
            await loop.run_in_executor(None, metrics.read, server)
        elapsed = time.monotonic() - started
    finally:
        for server in servers:
            if server.running():
                stops[server.name] = await loop.run_in_executor(None, server.stop, signal.SIGINT)
        if proxy is not None:
            proxy.stop()
    records = {} if settings.store == st.NONE else await read_store(holder.url)
    holder.remove()
    problems = check(rooms, records, stored=settings.store != st.NONE)
    write_traces(os.path.join(folder, TRACES), rooms, problems, records)
    for server in servers:
        if stops.get(server.name) not in (0, None):
            problems.append(f"{server.name} ended {stops[server.name]} on SIGINT")
    for d in done:
        if d.status not in (0, None):
            problems.append(f"{d.server} (pid {d.pid}) ended {d.status} on SIGTERM at {d.at:.1f} s")
    return Report(
        settings,
        folder,
        rooms,
        done,
        records,
        metrics,
        elapsed,
        problems,
        stops,
        {server.name: log_levels(server.logs) for server in servers},
        [" ".join(server.command) for server in servers],
    )


# -- the figures ----------------------------------------------------------------------------


def spread(values: Sequence[float], unit: float = 1000.0) -> str:
    if not values:
        return "none"
    ordered = sorted(values)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return (
        f"median {statistics.median(ordered) * unit:.0f} ms, p99 {p99 * unit:.0f} ms,"
        f" max {ordered[-1] * unit:.0f} ms (n={len(ordered)})"
    )


def describe(report: Report) -> str:
    s = report.settings
    seats = report.seats
    lines = [
        f"store {s.store}, {s.games} games at once ({(s.games + 1) // 2} for two people,"
        f" {s.games // 2} against the computer at depth {s.depth}), seed {s.seed},"
        f" {len(seats)} clients, new games for {s.starting:g} s,"
        f" bound {s.seconds:g} s, think {s.think:g} s a move, max plies {s.max_plies},"
        f" drain {s.drain_seconds:g} s",
        *(f"  server: {command}" for command in report.commands),
        f"  run folder (logs): {report.folder}",
        "",
        f"chaos: {len(report.done)} acts",
    ]
    for d in report.done:
        lines.append(
            f"  {d.at:6.1f} s  {d.kind:8} {d.server} pid {d.pid}: back up in {d.seconds:.1f} s"
            + ("" if d.status is None else f" (exit {d.status})")
        )
    games = report.games
    over = sum(1 for game in games if game.over is not None)
    ended = [r for r in report.records.values() if r.over and r.result is not None]
    plies = [len(r.moves) for r in report.records.values()]
    closes: Counter[str] = sum((seat.closes for seat in seats), Counter())
    codes: Counter[str] = sum((seat.codes for seat in seats), Counter())
    refusals: Counter[str] = sum((seat.refusals for seat in seats), Counter())
    rejoins = [t for game in games for t in game.rejoin_seconds]
    lines += [
        "",
        f"games: {sum(max(len(seat.games) for seat in room.seats) for room in report.rooms)}"
        f" played, {len(games)} seats of them taken ({over} told their end), in"
        f" {report.elapsed:.1f} s; {len(report.records)} stored, {len(ended)} over with a result;"
        f" {sum(plies)} plies stored" + (f" ({min(plies)}-{max(plies)} a game)" if plies else ""),
        f"clients: {sum(g.joins for g in games)} joins, {sum(g.reconnects for g in games)}"
        f" reconnects with a token, {sum(g.resumed for g in games)} joined with the game's"
        f" history after a reconnect; {sum(len(g.told) for g in games)} plies told",
        f"  closes by code ('client': left by the client after a refused join):"
        f" {dict(sorted(closes.items()))}",
        f"  error codes told: {dict(sorted(codes.items()))}",
        f"  connections refused: {dict(sorted(refusals.items()))}",
        f"  reconnect to joined: {spread(rejoins)}",
    ]
    m = report.metrics
    if m.seen(RESUMED):
        causes = ", ".join(f"{k or 'all'}: {v:.0f}" for k, v in sorted(m.labelled(RESUMED).items()))
        lines.append(
            f"servers: {m.total(RESUMED):.0f} games resumed ({causes}; {RESUMED}, every life)"
        )
    else:
        lines.append(f"servers: no {RESUMED} on the ops ports")
    for histogram, what in ((REBUILD, "rebuilds"), (COMMIT, "store commits")):
        if not m.seen(histogram):
            lines.append(f"  no {histogram} on the ops ports")
            continue
        count, total = m.total(f"{histogram}_count"), m.total(f"{histogram}_sum")
        p50, p99 = (bucket_quantile(m.buckets(histogram), q) for q in (0.5, 0.99))
        mean = f"{total / count * 1000:.2f} ms" if count else "-"
        lines.append(
            f"  {what}: {count:.0f}, mean {mean}, median <= {p50} s, p99 <= {p99} s"
            f" ({histogram} buckets)"
        )
    errors = m.labelled(STORE_ERRORS)
    lines.append(f"  store errors: {dict(sorted(errors.items())) or 'none'} ({STORE_ERRORS})")
    for name, levels in report.server_logs.items():
        lines.append(
            f"  {name} logs: {dict(levels) or 'no warnings'}; stopped {report.stops.get(name)}"
        )
    if GIVEN_BACK:
        back = sorted(GIVEN_BACK)
        lines.append(
            f"clocks ({CLOCK}): {len(back)} moves after a resume were given back time: median"
            f" {statistics.median(back):.2f} s, most {back[-1]:.2f} s; none given more than the"
            " time since the move before, none charged more than it took"
        )
    else:
        lines.append(f"clocks ({CLOCK}): no move after a resume was given back time")
    lines += ["", f"problems: {len(report.problems)}"]
    if report.problems:
        lines.append(f"  (what each game's clients were told: {report.folder}/{TRACES})")
    # The same problem of one client, told again on each try, once with its count.
    distinct = Counter(report.problems)
    lines += [f"  {p}" + (f" (x{n})" if n > 1 else "") for p, n in list(distinct.items())[:200]]
    if len(distinct) > 200:
        lines.append(f"  ... and {len(distinct) - 200} more")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    defaults = Settings()
    parser.add_argument(
        "--store",
        choices=("postgresql", "sqlite", st.NONE),
        default=defaults.store,
        help="none: games in memory only, to see what the checks find without a store",
    )
    parser.add_argument("--games", type=int, default=defaults.games)
    parser.add_argument("--seconds", type=float, default=defaults.seconds, help="the bound")
    parser.add_argument("--seed", type=int, default=defaults.seed)
    parser.add_argument("--kills", type=int, default=defaults.kills, help="acts of chaos")
    parser.add_argument("--depth", type=int, default=defaults.depth, help="the computer's")
    parser.add_argument(
        "--think", type=float, default=defaults.think, help="mean pause before a move, s"
    )
    parser.add_argument("--max-plies", type=int, default=defaults.max_plies)
    parser.add_argument("--drain-seconds", type=float, default=defaults.drain_seconds)
    parser.add_argument(
        "--new-games",
        type=float,
        default=None,
        help="seconds in which rooms start new games (default: 0.7 of --seconds)",
    )
    parser.add_argument("--server-cpus", default="", help="taskset list for the servers")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder of logs")
    args = parser.parse_args(argv)
    if args.games < 1 or args.seconds <= 0 or args.kills < 0 or args.think < 0:
        parser.error("games 1 or more, seconds more than 0, kills and think 0 or more")
    settings = Settings(
        store=args.store,
        games=args.games,
        seconds=args.seconds,
        seed=args.seed,
        kills=args.kills,
        depth=args.depth,
        think=args.think,
        max_plies=args.max_plies,
        drain_seconds=args.drain_seconds,
        new_games=args.new_games,
        server_cpus=args.server_cpus,
        keep=args.keep,
    )
    try:
        report = asyncio.run(run_chaos(settings))
    except HarnessError as failure:
        print(f"chaos: {failure}", file=sys.stderr)
        return 2
    print(describe(report), flush=True)
    if not report.problems and not args.keep:
        import shutil

        shutil.rmtree(report.folder, ignore_errors=True)
    return 1 if report.problems else 0


if __name__ == "__main__":
    sys.exit(main())
