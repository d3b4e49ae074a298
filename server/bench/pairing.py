"""Pairing run of kelmo-web over 127.0.0.1: strangers paired through the store's lobby.

    python server/bench/pairing.py                     1000 clients, seed 1, bound 120 s
    python server/bench/pairing.py --clients 200 --seconds 60 --seed 2 --moves 0

Two servers (`kelmo-web --workers 3 --store postgresql://...`, each on a free loopback port)
stand behind HAProxy on the repository's haproxy/web.cfg; the store is a throw-away PostgreSQL
(server/tests/support/postgres.py). A /ws without a room goes to the servers in turn, so the
seekers of one time control reach both servers and can only meet in the store's queue.

--clients clients (aiohttp WebSockets, spread over --client-processes processes, each client on
a loopback address of its own, 127.1.x.y, so that HAProxy's per-address limits count each as a
household) start at seeded random times within --ramp seconds. Each connects to HAProxy's /ws,
seeks a time control drawn (seeded) from --time-controls, and waits for `paired`; it keeps that
connection open to the end, so that a second `paired` would be seen. Then it connects to
/ws?room=CODE through HAProxy, joins with the pairing's token, plays --moves random legal moves
and, on its next turn, resigns, so every pair ends.

A control drawn by an odd number of clients leaves one of them with nobody to meet: once every
other seeker of it is paired and its lobby has told it that it waits alone, it is left over.
When every client has finished its game or is so left over (or at --seconds), each server's
/lobby.json is read, then every client still seeking sends `unseek`, and the lobbies are read
again.

Checks: every client paired exactly once, but at most one left over per control, and only when
the control's count is odd; each pairing's two seekers asked for its control, got different
sides, and were both told `joined` in the same stored game, as the side and clock they were
paired for; each game ended by the resignation of its side to move; the lobbies' numbers while
the left-over ones wait and after they leave. It prints the times from the seek sent to
`paired` (and from the later seek of the pair, which is when the server could first pair them),
from `paired` to `joined`, and every problem found. Exit status 1 when there is one.

Bounded: --seconds for the whole lobby and the games, HANG_GUARD for a start, a stop or an
unseek answered.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import re
import signal
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from collections import Counter
from collections.abc import Sequence
from dataclasses import asdict, dataclass, field
from typing import Any, Protocol

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(BENCH, "..", "tests"))
from chaos import (  # noqa: E402
    COMMIT,
    HANG_GUARD,
    HOST,
    NAMES,
    POLL,
    REBUILD,
    RESUMED,
    SERVER_LIMITS,
    STORE_ERRORS,
    HarnessError,
    Metrics,
    Proxy,
    WebServer,
    bucket_quantile,
    log_levels,
    options_taken,
    source_address,
    spread,
)
from support import told  # noqa: E402
from support.postgres import Postgres  # noqa: E402

NEEDED_OPTIONS = ("--store", "--workers", "--trusted-proxy", "--time-controls")


def lobby_of(server: WebServer) -> dict[str, Any]:
    """The server's /lobby.json, read from its own port."""
    with urllib.request.urlopen(f"http://{HOST}:{server.port}/lobby.json", timeout=5) as page:
        return dict(json.loads(page.read()))


# -- what the clients share -----------------------------------------------------------------


class Shared(Protocol):
    """What every client process sees of the others: how many of each control have been
    paired, how many clients are done (their game over, or left over), and whether the run
    has ended (every client still seeking leaves the queue)."""

    def count_paired(self, control: int) -> None: ...
    def paired(self, control: int) -> int: ...
    def count_done(self) -> None: ...
    def done(self) -> int: ...
    def ended(self) -> bool: ...
    def end(self) -> None: ...


class LocalShared:
    """The clients all in one process (the test's small runs)."""

    def __init__(self, controls: int) -> None:
        self._paired = [0] * controls
        self._done = 0
        self._ended = False

    def count_paired(self, control: int) -> None:
        self._paired[control] += 1

    def paired(self, control: int) -> int:
        return self._paired[control]

    def count_done(self) -> None:
        self._done += 1

    def done(self) -> int:
        return self._done

    def ended(self) -> bool:
        return self._ended

    def end(self) -> None:
        self._ended = True


class ProcessShared:
    """The clients spread over processes: counters in shared memory."""

    def __init__(self, context: Any, controls: int) -> None:
        self._paired = context.Array("i", controls)
        self._done = context.Value("i", 0)
        self._ended = context.Event()

    def count_paired(self, control: int) -> None:
        with self._paired.get_lock():
            self._paired[control] += 1

    def paired(self, control: int) -> int:
        return int(self._paired[control])

    def count_done(self) -> None:
        with self._done.get_lock():
            self._done.value += 1

    def done(self) -> int:
        return int(self._done.value)

    def ended(self) -> bool:
        return bool(self._ended.is_set())

    def end(self) -> None:
        self._ended.set()


# -- the clients ----------------------------------------------------------------------------


@dataclass
class Seeker:
    """One client: what it asked for and everything it was told, with the times of each step
    (time.monotonic(), one clock for every process of the machine)."""

    number: int
    clock: str
    control: int  # the clock's place in the run's controls
    source: str
    start: float  # seconds into the run
    # Of the lobby's connection, the seek, each `paired` told (one, unless a fault), the join
    # and the end.
    connect_at: float | None = None
    seek_at: float | None = None
    paired: list[dict[str, Any]] = field(default_factory=list)
    paired_at: float | None = None
    joined: dict[str, Any] | None = None
    joined_at: float | None = None
    over: dict[str, Any] | None = None
    resigned: bool = False
    moves: int = 0
    # The last `seeking` told, a control's number of waiting seekers.
    waiting: dict[str, int] | None = None
    left_over: bool = False  # nobody of its control was left to meet
    unseeked: bool = False  # told `unseeking` after its unseek
    still_seeking: bool = False  # seeking when the run ended
    problems: list[str] = field(default_factory=list)
    trace: list[str] = field(default_factory=list)

    def log(self, text: str) -> None:
        self.trace.append(f"{time.monotonic():.3f} {text}")

    def problem(self, text: str) -> None:
        self.problems.append(f"client {self.number} ({self.clock}): {text}")


@dataclass
class Plan:
    front: int
    moves: int  # moves each side plays before the side to move resigns
    counts: list[int]  # clients per control
    started: float = 0.0
    deadline: float = 0.0


def checked(seeker: Seeker, message: Any) -> dict[str, Any] | None:
    """A WebSocket message as an event checked against the protocol; None for a close."""
    import aiohttp

    if message.type != aiohttp.WSMsgType.TEXT:
        seeker.log(f"connection {message.type.name} {message.data!r}")
        return None
    event = json.loads(message.data)
    try:
        told(event)
    except AssertionError as wrong:
        # Noted, and taken as it came: the checks after the run see what it led to.
        seeker.problem(f"told an event outside the protocol: {wrong}")
    seeker.log(json.dumps(event, sort_keys=True)[:300])
    return dict(event)


def left_over(seeker: Seeker, plan: Plan, shared: Shared) -> bool:
    """Whether every other seeker of its control has been paired."""
    count = plan.counts[seeker.control]
    return count % 2 == 1 and shared.paired(seeker.control) == count - 1


async def seek(
    seeker: Seeker, session: Any, plan: Plan, shared: Shared
) -> tuple[Any, asyncio.Task[None]]:
    """Seeks through HAProxy until paired or the run ends; the lobby's open WebSocket and the
    task that goes on noting what it is told."""
    seeker.connect_at = time.monotonic()
    lobby = await session.ws_connect(f"http://{HOST}:{plan.front}/ws")
    await lobby.send_json({"op": "seek", "clock": seeker.clock})
    seeker.seek_at = time.monotonic()
    seeker.log(f"seek {seeker.clock}")
    paired = asyncio.Event()
    unseeking = asyncio.Event()

    async def listen() -> None:
        async for message in lobby:
            event = checked(seeker, message)
            if event is None:
                break
            kind = event.get("event")
            if kind == "seeking":
                seeker.waiting = event.get("waiting")
                if event.get("clock") != seeker.clock:
                    seeker.problem(f"seeking told for {event.get('clock')!r}")
            elif kind == "paired":
                if not seeker.paired:
                    seeker.paired_at = time.monotonic()
                    shared.count_paired(seeker.control)
                else:
                    seeker.problem(f"paired again: {event} after {seeker.paired}")
                seeker.paired.append(event)
                paired.set()
            elif kind == "unseeking":
                unseeking.set()
            else:
                seeker.problem(f"told in the lobby: {event}")

    listener = asyncio.create_task(listen())
    while not paired.is_set() and not shared.ended() and not listener.done():
        # Left over once every other seeker of its control is paired and its lobby has told
        # it that it waits alone.
        alone = seeker.waiting is not None and seeker.waiting.get(seeker.clock) == 1
        if not seeker.left_over and alone and left_over(seeker, plan, shared):
            seeker.left_over = True
            seeker.log("left over")
            shared.count_done()
        try:
            await asyncio.wait_for(paired.wait(), POLL)
        except TimeoutError:
            pass
    if not paired.is_set() and not listener.done():
        seeker.still_seeking = True
        await lobby.send_json({"op": "unseek"})
        seeker.log("unseek")
        try:
            await asyncio.wait_for(unseeking.wait(), HANG_GUARD)
            seeker.unseeked = True
        except TimeoutError:
            seeker.problem(f"no answer to unseek in {HANG_GUARD:g} s")
    elif not paired.is_set():
        seeker.problem("the lobby's connection ended before a pairing")
    return lobby, listener


async def play(seeker: Seeker, session: Any, plan: Plan, rng: random.Random) -> None:
    """Joins the paired room through HAProxy with the pairing's token and plays to the end."""
    pairing = seeker.paired[0]
    query = urllib.parse.urlencode({"room": pairing["room"]})
    ws = await session.ws_connect(f"http://{HOST}:{plan.front}/ws?{query}")
    try:
        await ws.send_json({"op": "join", "token": pairing["token"]})
        async for message in ws:
            event = checked(seeker, message)
            if event is None:
                break
            kind = event.get("event")
            if kind == "joined":
                if seeker.joined is not None:
                    seeker.problem(f"joined again: {event}")
                    continue
                seeker.joined_at = time.monotonic()
                seeker.joined = {k: event.get(k) for k in ("room", "side", "game", "clock")}
            elif kind == "turn":
                if seeker.moves < plan.moves:
                    seeker.moves += 1
                    await ws.send_json({"op": "move", "move": rng.choice(event["legal"])})
                else:
                    seeker.resigned = True
                    await ws.send_json({"op": "resign"})
            elif kind == "over":
                seeker.over = {k: event.get(k) for k in ("winner", "reason", "game")}
                break
            elif kind in ("error", "rejected"):
                seeker.problem(f"told in its game: {event}")
                if seeker.joined is None:
                    break
            # moved, seat: nothing to do
    finally:
        await ws.close()


async def client(seeker: Seeker, plan: Plan, shared: Shared) -> None:
    import aiohttp

    rng = random.Random(f"move-{seeker.number}")
    connector = aiohttp.TCPConnector(limit=0, local_addr=(seeker.source, 0), force_close=True)
    lobby = None
    async with aiohttp.ClientSession(connector=connector) as session:
        try:
            await asyncio.sleep(max(0.0, plan.started + seeker.start - time.monotonic()))
            async with asyncio.timeout(max(0.0, plan.deadline - time.monotonic())):
                lobby = await seek(seeker, session, plan, shared)
                if seeker.paired:
                    await play(seeker, session, plan, rng)
        except TimeoutError:
            seeker.problem(
                "still at it when the run ended: "
                + ("seeking" if not seeker.paired else "in its game")
            )
        except (aiohttp.ClientError, OSError) as broken:
            seeker.problem(f"connection failed: {broken!r}")
        finally:
            if not seeker.left_over:
                shared.count_done()
            if lobby is not None:
                ws, listener = lobby
                await ws.close()
                listener.cancel()


def run_seekers(seekers: list[Seeker], plan: Plan, shared: Shared) -> list[Seeker]:
    """Every client of `seekers`, in this process, until each has ended."""

    async def everyone() -> None:
        await asyncio.gather(*(client(seeker, plan, shared) for seeker in seekers))

    asyncio.run(everyone())
    return seekers


def client_process(
    seekers: list[dict[str, Any]], plan: Plan, shared: ProcessShared, results: Any
) -> None:
    """One client process: its share of the clients; what they saw put on `results`."""
    done = run_seekers([Seeker(**s) for s in seekers], plan, shared)
    results.put([asdict(seeker) for seeker in done])


def make_seekers(clients: int, controls: Sequence[str], ramp: float, seed: int) -> list[Seeker]:
    rng = random.Random(seed)
    seekers = []
    for number in range(clients):
        control = rng.randrange(len(controls))
        seekers.append(
            Seeker(
                number,
                controls[control],
                control,
                source_address(number),
                rng.uniform(0.0, ramp),
            )
        )
    return seekers


# -- the checks -----------------------------------------------------------------------------


def other(side: str) -> str:
    return "B" if side == "A" else "A"


def check(seekers: Sequence[Seeker], controls: Sequence[str]) -> list[str]:
    """Every problem the clients saw, and what they saw together shows."""
    problems = [text for seeker in seekers for text in seeker.problems]
    counts = Counter(seeker.clock for seeker in seekers)
    unpaired: dict[str, list[Seeker]] = {clock: [] for clock in controls}
    rooms: dict[str, list[Seeker]] = {}
    for seeker in seekers:
        if not seeker.paired:
            unpaired[seeker.clock].append(seeker)
            continue
        pairing = seeker.paired[0]
        rooms.setdefault(str(pairing.get("room")), []).append(seeker)
    for clock, left in unpaired.items():
        numbers = [seeker.number for seeker in left]
        if len(left) > counts[clock] % 2:
            problems.append(
                f"{clock}: {len(left)} of {counts[clock]} clients never paired: {numbers[:20]}"
            )
        for seeker in left:
            if not seeker.left_over:
                problems.append(
                    f"client {seeker.number} ({clock}) was never paired while others waited"
                )
            elif not seeker.unseeked:
                problems.append(f"client {seeker.number} ({clock}) left over, not told unseeking")
    for room, pair in sorted(rooms.items()):
        where = f"room {room} (clients {[s.number for s in pair]})"
        if len(pair) != 2:
            problems.append(f"{where}: paired {len(pair)} clients")
            continue
        first, second = pair
        pairings = [seeker.paired[0] for seeker in pair]
        if {p.get("side") for p in pairings} != {"A", "B"}:
            problems.append(f"{where}: sides {[p.get('side') for p in pairings]}")
        if first.clock != second.clock:
            problems.append(f"{where}: one sought {first.clock}, the other {second.clock}")
        for seeker, pairing in zip(pair, pairings, strict=True):
            if pairing.get("clock") != seeker.clock:
                problems.append(
                    f"{where}: client {seeker.number} sought {seeker.clock},"
                    f" paired for {pairing.get('clock')}"
                )
            joined = seeker.joined
            if joined is None:
                problems.append(f"{where}: client {seeker.number} never told joined")
                continue
            if joined["side"] != pairing.get("side") or joined["clock"] != seeker.clock:
                problems.append(
                    f"{where}: client {seeker.number} paired as {pairing.get('side')}"
                    f" for {seeker.clock}, joined as {joined['side']} for {joined['clock']}"
                )
            if joined["room"] not in (None, room):
                problems.append(f"{where}: client {seeker.number} joined room {joined['room']}")
        games = [seeker.joined["game"] for seeker in pair if seeker.joined is not None]
        if len(games) == 2 and (games[0] != games[1] or games[0] is None):
            problems.append(f"{where}: joined games {games}")
        resigned = [seeker for seeker in pair if seeker.resigned]
        if len(resigned) != 1:
            problems.append(f"{where}: {len(resigned)} of its clients resigned")
        for seeker in pair:
            if seeker.over is None:
                if seeker.joined is not None:
                    problems.append(f"{where}: client {seeker.number} never told the end")
                continue
            if len(resigned) == 1 and seeker.joined is not None and resigned[0].joined:
                loser = resigned[0].joined["side"]
                wanted = {"winner": other(loser), "reason": f"{loser} resigned"}
                got = {k: seeker.over.get(k) for k in wanted}
                if got != wanted:
                    problems.append(f"{where}: client {seeker.number} told the end {got}")
            if seeker.joined is not None and seeker.over.get("game") != seeker.joined["game"]:
                problems.append(
                    f"{where}: client {seeker.number} told the end of game"
                    f" {seeker.over.get('game')}, joined {seeker.joined['game']}"
                )
    return problems


def check_lobbies(
    lobbies: dict[str, dict[str, Any]], waiting: dict[str, int], when: str
) -> list[str]:
    """Each server's lobby says `waiting` (by control) are waiting."""
    problems = []
    for name, lobby in lobbies.items():
        said = lobby.get("waiting", {})
        if said != waiting:
            problems.append(f"{name}'s /lobby.json {when}: waiting {said}, expected {waiting}")
    return problems


# -- the run --------------------------------------------------------------------------------


@dataclass
class Settings:
    clients: int = 1000
    seconds: float = 120.0
    seed: int = 1
    time_controls: str = "3+2,5+3,10+5"
    ramp: float = 5.0
    moves: int = 1
    workers: int = 3
    client_processes: int = 4
    # How long the lobbies' numbers may lag behind the seekers (read again until they agree).
    lobby_settle: float = 5.0

    @property
    def controls(self) -> list[str]:
        return [c.strip() for c in self.time_controls.split(",")]


@dataclass
class Report:
    settings: Settings
    folder: str
    seekers: list[Seeker]
    problems: list[str]
    lobbies_at_end: dict[str, dict[str, Any]]
    lobbies_after: dict[str, dict[str, Any]]
    elapsed: float
    commands: list[str]
    stops: dict[str, int | None]
    server_logs: dict[str, Counter[str]]
    metrics: Metrics


def read_lobbies(
    servers: Sequence[WebServer], waiting: dict[str, int] | None, settle: float
) -> dict[str, dict[str, Any]]:
    """Each server's /lobby.json, read again for up to `settle` seconds until each says
    `waiting` (None: once)."""
    deadline = time.monotonic() + settle
    while True:
        lobbies: dict[str, dict[str, Any]] = {}
        for server in servers:
            try:
                lobbies[server.name] = lobby_of(server)
            except (OSError, ValueError) as failed:
                lobbies[server.name] = {"error": repr(failed)}
        if waiting is None or not check_lobbies(lobbies, waiting, ""):
            return lobbies
        if time.monotonic() > deadline:
            return lobbies
        time.sleep(POLL)


async def run_pairing(settings: Settings, postgres: Postgres | None = None) -> Report:
    """One whole run, everything stopped at its end; the report."""
    missing = [o for o in NEEDED_OPTIONS if o not in options_taken()]
    if missing:
        raise HarnessError(
            f"kelmo-web does not take {', '.join(missing)}: this run needs the servers that pair"
            " strangers (install kelmo-server from a tree that has them)"
        )
    folder = tempfile.mkdtemp(prefix="kelmo-pairing-")
    controls = settings.controls
    seekers = make_seekers(settings.clients, controls, settings.ramp, settings.seed)
    counts = [sum(1 for s in seekers if s.control == c) for c in range(len(controls))]
    own_postgres = postgres is None
    database = postgres or Postgres.start()
    url = database.new_database()
    args = [
        *("--workers", str(settings.workers), "--store", url, "--trusted-proxy", HOST),
        *("--time-controls", settings.time_controls, "--log-level", "INFO"),
        *SERVER_LIMITS,
    ]
    servers = [WebServer(name, args, folder) for name in NAMES]
    loop = asyncio.get_running_loop()
    proxy: Proxy | None = None
    stops: dict[str, int | None] = {}
    lobbies_at_end: dict[str, dict[str, Any]] = {}
    lobbies_after: dict[str, dict[str, Any]] = {}
    problems: list[str] = []
    processes: list[Any] = []
    metrics = Metrics()
    started = time.monotonic()
    try:
        for server in servers:
            await loop.run_in_executor(None, server.start)
        proxy = Proxy(servers, folder, maxconn=max(1000, 6 * settings.clients))
        await loop.run_in_executor(None, proxy.wait_for_up)
        started = time.monotonic() + 0.5  # every client process up by then
        plan = Plan(proxy.port, settings.moves, counts, started, started + settings.seconds)
        expected_left = {clock: counts[c] % 2 for c, clock in enumerate(controls)}
        parts = max(1, min(settings.client_processes, len(seekers)))
        if parts == 1:
            local = LocalShared(len(controls))
            shared: Shared = local
            running = loop.run_in_executor(None, run_seekers, seekers, plan, local)
        else:
            context = multiprocessing.get_context("spawn")
            shared = process_shared = ProcessShared(context, len(controls))
            results = context.Queue()
            for part in range(parts):
                share = [asdict(s) for s in seekers[part::parts]]
                process = context.Process(
                    target=client_process, args=(share, plan, process_shared, results)
                )
                process.start()
                processes.append(process)
            # The clients' start times are counted from `started`: a slow spawn only delays
            # the first seeks.
        # Every client done (its game over, or left over with nobody to meet), or the bound.
        while shared.done() < len(seekers) and time.monotonic() < plan.deadline:
            await asyncio.sleep(POLL)
        all_done = shared.done() == len(seekers)
        lobbies_at_end = await loop.run_in_executor(
            None, read_lobbies, servers, expected_left if all_done else None, settings.lobby_settle
        )
        shared.end()
        if parts == 1:
            seekers = await running
        else:
            gathered: list[Seeker] = []
            for _ in processes:
                got = await loop.run_in_executor(None, results.get, True, 2 * HANG_GUARD)
                gathered.extend(Seeker(**s) for s in got)
            for process in processes:
                await loop.run_in_executor(None, process.join, HANG_GUARD)
            seekers = sorted(gathered, key=lambda s: s.number)
        lobbies_after = await loop.run_in_executor(
            None, read_lobbies, servers, dict.fromkeys(controls, 0), settings.lobby_settle
        )
        elapsed = time.monotonic() - started
        for server in servers:
            await loop.run_in_executor(None, metrics.read, server)
    finally:
        for process in processes:
            if process.is_alive():
                process.kill()
        if proxy is not None:
            proxy.stop()
        for server in servers:
            if server.running():
                stops[server.name] = await loop.run_in_executor(None, server.stop, signal.SIGINT)
        if own_postgres:
            database.remove()
    problems = check(seekers, controls)
    if all_done:
        problems += check_lobbies(lobbies_at_end, expected_left, "while the left over waited")
    problems += check_lobbies(lobbies_after, dict.fromkeys(controls, 0), "after every unseek")
    for name, status in stops.items():
        if status != 0:
            problems.append(f"{name} ended {status} on SIGINT")
    return Report(
        settings,
        folder,
        seekers,
        problems,
        lobbies_at_end,
        lobbies_after,
        elapsed,
        [" ".join(server.command) for server in servers],
        stops,
        {server.name: log_levels(server.logs) for server in servers},
        metrics,
    )


# -- the figures ----------------------------------------------------------------------------


def metric_lines(m: Metrics) -> list[str]:
    """The servers' resumes, rebuilds, store commits and store errors, from their ops ports."""
    causes = ", ".join(f"{k or 'all'}: {v:.0f}" for k, v in sorted(m.labelled(RESUMED).items()))
    lines = [f"servers: {m.total(RESUMED):.0f} games resumed ({causes or 'none'})"]
    for histogram, what in ((REBUILD, "rebuilds"), (COMMIT, "store commits")):
        count, total = m.total(f"{histogram}_count"), m.total(f"{histogram}_sum")
        p50, p99 = (bucket_quantile(m.buckets(histogram), q) for q in (0.5, 0.99))
        mean = f"{total / count * 1000:.2f} ms" if count else "-"
        lines.append(f"  {what}: {count:.0f}, mean {mean}, median <= {p50} s, p99 <= {p99} s")
    errors = m.labelled(STORE_ERRORS)
    lines.append(f"  store errors: {dict(sorted(errors.items())) or 'none'}")
    return lines


def describe(report: Report) -> str:
    s = report.settings
    seekers = report.seekers
    counts = Counter(seeker.clock for seeker in seekers)
    lines = [
        f"{s.clients} clients, seed {s.seed}, controls {dict(sorted(counts.items()))},"
        f" seeks within {s.ramp:g} s, {s.moves} move(s) a side then a resignation,"
        f" bound {s.seconds:g} s, {s.client_processes} client process(es)",
        *(f"  server: {command}" for command in report.commands),
        f"  run folder (logs): {report.folder}",
        "",
    ]
    connects = {s.number: s.connect_at for s in seekers if s.connect_at is not None}
    seeks = {s.number: s.seek_at for s in seekers if s.seek_at is not None}
    pairs = {s.number: s.paired_at for s in seekers if s.paired_at is not None}
    joins = {s.number: s.joined_at for s in seekers if s.joined_at is not None}
    rooms: dict[str, list[int]] = {}
    for seeker in seekers:
        if seeker.number in pairs and seeker.number in seeks:
            rooms.setdefault(str(seeker.paired[0].get("room")), []).append(seeker.number)
    # The server could pair two seekers once the later of them had sought.
    from_later = [
        pairs[n] - max(seeks[p] for p in pair)
        for pair in rooms.values()
        if len(pair) == 2
        for n in pair
    ]

    # The later seeker of a pair is paired by its own seek; the earlier one hears of it from
    # its lobby (NOTIFY, or its next poll of the store).
    later_told, earlier_told = [], []
    for pair in rooms.values():
        if len(pair) == 2:
            earlier, later = sorted(pair, key=lambda n: seeks[n])
            later_told.append(pairs[later] - seeks[later])
            earlier_told.append(pairs[earlier] - seeks[later])

    def between(first: dict[int, float], then: dict[int, float]) -> list[float]:
        return [then[n] - first[n] for n in then if n in first]

    lines += [
        f"paired: {len(pairs)} clients in {len(rooms)} rooms, in {report.elapsed:.1f} s;"
        f" left over: {sum(1 for s in seekers if s.left_over)};"
        f" joined: {len(joins)}; told the end: {sum(1 for s in seekers if s.over)}",
        f"  lobby's connection -> seek sent:  {spread(between(connects, seeks))}",
        f"  seek sent -> paired:              {spread(between(seeks, pairs))}",
        f"  later seek of the pair -> paired: {spread(from_later)}",
        f"    the later seeker told:          {spread(later_told)}",
        f"    the earlier seeker told:        {spread(earlier_told)}",
        f"  paired -> joined:                 {spread(between(pairs, joins))}",
        f"  seek sent -> joined:              {spread(between(seeks, joins))}",
        f"lobbies when every client was done or the run ended: {report.lobbies_at_end}",
        f"lobbies after the unseeks: {report.lobbies_after}",
        *metric_lines(report.metrics),
        f"servers' exit on SIGINT: {report.stops}; their logs: "
        + ", ".join(f"{n} {dict(c)}" for n, c in report.server_logs.items()),
        "",
    ]
    if report.problems:
        lines.append(f"PROBLEMS ({len(report.problems)}):")
        lines += [f"  {p}" for p in report.problems[:200]]
        if len(report.problems) > 200:
            lines.append(f"  ... and {len(report.problems) - 200} more")
    else:
        lines.append("no problems")
    return "\n".join(lines)


def write_traces(path: str, report: Report) -> None:
    """What each client named in a problem was told, step by step."""
    named = {int(n) for p in report.problems for n in re.findall(r"client (\d+)", p)}
    named |= {
        int(n)
        for p in report.problems
        for m in re.findall(r"clients \[([\d, ]+)\]", p)
        for n in m.split(",")
        if n.strip()
    }
    with open(path, "w") as traces:
        for seeker in report.seekers:
            if seeker.number in named:
                traces.write(f"== client {seeker.number} ({seeker.clock}) from {seeker.source}\n")
                for line in seeker.trace:
                    traces.write(f"   {line}\n")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    defaults = Settings()
    parser.add_argument("--clients", type=int, default=defaults.clients)
    parser.add_argument("--seconds", type=float, default=defaults.seconds, help="the bound")
    parser.add_argument("--seed", type=int, default=defaults.seed)
    parser.add_argument(
        "--time-controls",
        default=defaults.time_controls,
        help="the servers' controls, each client seeking one of them",
    )
    parser.add_argument(
        "--ramp", type=float, default=defaults.ramp, help="seconds over which clients start"
    )
    parser.add_argument(
        "--moves", type=int, default=defaults.moves, help="moves a side plays before resigning"
    )
    parser.add_argument("--workers", type=int, default=defaults.workers)
    parser.add_argument("--client-processes", type=int, default=defaults.client_processes)
    options = parser.parse_args(argv)
    settings = Settings(
        clients=options.clients,
        seconds=options.seconds,
        seed=options.seed,
        time_controls=options.time_controls,
        ramp=options.ramp,
        moves=options.moves,
        workers=options.workers,
        client_processes=options.client_processes,
    )
    try:
        report = asyncio.run(run_pairing(settings))
    except HarnessError as failed:
        print(f"pairing: {failed}", file=sys.stderr)
        return 2
    print(describe(report))
    if report.problems:
        traces = os.path.join(report.folder, "traces.txt")
        write_traces(traces, report)
        print(f"traces of the clients named: {traces}")
    return 1 if report.problems else 0


if __name__ == "__main__":
    sys.exit(main())
