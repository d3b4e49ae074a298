"""Load benchmark of kelmo-rooms over 127.0.0.1: simulated players play whole games
against the computer through the real room protocol, for several numbers of worker processes,
depths and stores of games.

    python server/bench/load.py                        workers 1, 2, 4, 8; 64 players; depth 6
    python server/bench/load.py --workers 1 4 --seconds 5 --depth 4
    python server/bench/load.py --workers 1 --depth 1 6 --store none sqlite postgresql \
        --rounds 5 --seconds 6 --server-cpus 12 --client-cpus 8-11 --store-cpus 13-14

It drives the installed kelmo-rooms command of the running interpreter's environment.

--store names where the server keeps its games: none (in memory only), sqlite (a new file in a
temporary folder for each row, the server's default synchronous mode) or postgresql (a new
database for each row on one throw-away PostgreSQL, server/tests/support/postgres.py, started
for the run and removed at its end). Every combination of --workers, --depth and --store is one
row; --rounds runs them all that many times, each round in a new shuffled order (seeded), so
that the machine's drift spreads over every row alike. The summary gives, per row, the bot
replies per second of every round (median, and min to max), its ratio to the first store's row
at the same workers and depth, and the median and 99th percentile of every reply of every
round. Pin with --server-cpus (the server and its workers), --client-cpus (the player
processes) and --store-cpus (PostgreSQL's processes), three disjoint taskset lists, so that
neither the players nor the database take the server's cores; SQLite runs inside the server's
workers, on their cores.

For each number of workers it starts the server on a free loopback port, runs --players players
(asyncio, spread over --client-processes processes so that the clients are not what limits)
for --seconds, stops the server and prints one row: whole games and bot replies per second, the
median and 99th percentile of the time from a move sent to the computer's reply, the CPU each
worker used (min to max over the workers, in percent of one core: how evenly the workers
shared the players), the share of it spent in the kernel, the time a worker was ready to run
but waited for a core (mean over the workers, from /proc/PID/schedstat: on a shared machine the
other programs' load shows here), and the CPU the clients used in all (percent of one core)
with the time each waited for a core, and the share of the whole machine's CPU time that the
hypervisor took for other guests ("steal" in /proc/stat: a virtual machine's cores are not
always its own). Every player opens a new connection per game and plays a random legal move
(seeded, so runs are alike) as soon as it is its turn, so each worker is busy whenever it holds
a player; the figures are the server's capacity, not a model of people.

Everything is bounded: players stop at the deadline and the server is stopped after each row.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import urllib.request
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field

from kelmo_server import serving

SERVER = os.path.join(sysconfig.get_path("scripts"), "kelmo-rooms")
STORES = ("none", "sqlite", "postgresql")

HOST = "127.0.0.1"
# Generous limits: the benchmark measures the search, not the abuse guards.
# Every player comes from 127.0.0.1, so the shares of one address must not limit them; the
# server logs only what goes wrong, so that thousands of games a second do not flood stderr.
SERVER_LIMITS = [
    *("--max-rooms", "100000", "--rate", "100000", "--idle-timeout", "600"),
    *("--max-connections", "100000", "--per-source-connections", "100000"),
    *("--per-source-rooms", "100000", "--per-source-rate", "1000000"),
    *("--log-level", "WARNING"),
]
TICK = os.sysconf("SC_CLK_TCK")
# Guards against a hung server only: how long it may take to start, or a reply past the end.
HANG_GUARD = 60.0


@dataclass
class Tally:
    """What one client process saw."""

    games: int = 0
    replies: int = 0
    latencies: list[float] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)
    cpu_seconds: float = 0.0
    waited_seconds: float = 0.0


async def player(port: int, number: int, depth: int, deadline: float, tally: Tally) -> None:
    rng = random.Random(number)
    side = "AB"[number % 2]
    while time.monotonic() < deadline:
        reader, writer = await asyncio.open_connection(HOST, port)
        request = {"op": "join", "room": f"load-{number}", "depth": depth, "side": side}
        writer.write(json.dumps(request).encode() + b"\n")
        sent_at: float | None = None
        try:
            while line := await reader.readline():
                event = json.loads(line)
                kind = event["event"]
                if kind == "moved" and event["by"] != side:
                    tally.replies += 1
                    if sent_at is not None:
                        tally.latencies.append(time.monotonic() - sent_at)
                        sent_at = None
                elif kind == "turn":
                    if time.monotonic() >= deadline:
                        return
                    move = rng.choice(event["legal"])
                    writer.write(json.dumps({"op": "move", "move": move}).encode() + b"\n")
                    sent_at = time.monotonic()
                elif kind == "over":
                    tally.games += 1
                    break
                elif kind in ("error", "rejected"):
                    tally.errors.append(str(event))
                    return
        finally:
            writer.close()


def run_players(port: int, numbers: range, depth: int, seconds: float) -> Tally:
    """One client process: its share of the players, until the deadline."""
    tally = Tally()
    start = time.process_time()
    waited = run_queue_ns(os.getpid())
    deadline = time.monotonic() + seconds

    async def all_players() -> None:
        players = asyncio.gather(*(player(port, n, depth, deadline, tally) for n in numbers))
        try:
            await asyncio.wait_for(players, seconds + HANG_GUARD)
        except TimeoutError:
            tally.errors.append(f"players still waiting {HANG_GUARD:g} s after the end")

    asyncio.run(all_players())
    tally.cpu_seconds = time.process_time() - start
    tally.waited_seconds = (run_queue_ns(os.getpid()) - waited) / 1e9
    return tally


def cpu_ticks(pid: int) -> tuple[int, int]:
    """User and system CPU time of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def machine_ticks() -> list[int]:
    """The first line of /proc/stat: all CPUs' user, nice, system, idle, iowait, irq, softirq
    and steal time, in clock ticks."""
    with open("/proc/stat") as stat:
        return [int(x) for x in stat.readline().split()[1:9]]


def run_queue_ns(pid: int) -> int:
    """Time the process spent runnable but waiting for a core (schedstat), in nanoseconds."""
    with open(f"/proc/{pid}/schedstat") as schedstat:
        return int(schedstat.read().split()[1])


@dataclass
class Row:
    workers: int
    depth: int
    store: str
    games_per_s: float
    replies_per_s: float
    median_ms: float
    p99_ms: float
    worker_cpu: list[float]
    kernel_share: float
    waiting: float
    client_cpu: float
    client_waiting: float
    stolen: float
    errors: list[str]
    metrics: list[str]
    latencies: list[float] = field(default_factory=list)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def scrape(port: int) -> list[str]:
    """The kelmo_ samples of the server's /metrics, less the histogram's buckets."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=HANG_GUARD) as page:
        text = page.read().decode()
    return [
        line
        for line in text.splitlines()
        if line.startswith("kelmo_") and "_bucket{" not in line and "_created" not in line
    ]


def cpu_list(text: str) -> list[int]:
    """A taskset list ("12,13", "12-13") as its cores."""
    cores: list[int] = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


def pin_clients(cpus: str) -> None:
    """A player process's initializer: onto `cpus`, when given."""
    if cpus:
        os.sched_setaffinity(0, cpu_list(cpus))


def server_takes(option: str) -> bool:
    shown = subprocess.run(
        [SERVER, "--help"], capture_output=True, text=True, timeout=HANG_GUARD, check=True
    )
    return re.search(rf"(?<![\w-]){re.escape(option)}\b", shown.stdout) is not None


class Stores:
    """Where each row's server keeps its games: its --store argument, new for every row."""

    def __init__(self, stores: list[str], store_cpus: str) -> None:
        self.folder = tempfile.mkdtemp(prefix="kelmo-load-")
        self.count = 0
        self.postgres = None
        self.takes_store = server_takes("--store")
        if not self.takes_store and stores != ["none"]:
            raise SystemExit(
                f"{SERVER} does not take --store: --store {' '.join(stores)} needs the servers"
                " that keep games in a store"
            )
        if "postgresql" in stores:
            sys.path.insert(
                0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
            )
            from support.postgres import Postgres

            self.postgres = Postgres.start()
            if store_cpus:
                pin_postgres(self.postgres.data, cpu_list(store_cpus))

    def args(self, store: str) -> list[str]:
        self.count += 1
        if store == "none":
            # A server from before the store keeps nothing anyway.
            return ["--store", "none"] if self.takes_store else []
        if store == "sqlite":
            return ["--store", os.path.join(self.folder, f"row-{self.count}.sqlite3")]
        assert self.postgres is not None
        return ["--store", self.postgres.new_database()]

    def remove(self) -> None:
        if self.postgres is not None:
            self.postgres.remove()
        shutil.rmtree(self.folder, ignore_errors=True)


def pin_postgres(data: str, cpus: list[int]) -> None:
    """PostgreSQL's postmaster and the processes it has started onto `cpus`; the backends it
    forks later inherit them."""
    with open(os.path.join(data, "postmaster.pid")) as pid_file:
        postmaster = int(pid_file.readline())
    for pid in [postmaster, *serving.worker_pids(postmaster)]:
        os.sched_setaffinity(pid, cpus)


def measure(
    workers: int,
    players: int,
    depth: int,
    seconds: float,
    processes: int,
    metrics: bool,
    store: str = "none",
    store_args: list[str] | None = None,
    server_cpus: str = "",
    client_cpus: str = "",
) -> Row:
    ops = ["--ops-port", str(free_port())] if metrics else []
    pin = ["taskset", "-c", server_cpus] if server_cpus else []
    server = subprocess.Popen(
        [*pin, SERVER, "--port", "0", "--workers", str(workers), "--max-depth"]
        + [str(depth), *SERVER_LIMITS, *ops, *(store_args or [])],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert server.stdout is not None
        readable, _, _ = select.select([server.stdout], [], [], HANG_GUARD)
        first = server.stdout.readline() if readable else ""
        m = re.match(r"listening on [\d.]+:(\d+)", first)
        if m is None:
            raise SystemExit(f"the server did not start: {first!r}")
        port = int(m.group(1))
        pids = serving.worker_pids(server.pid)
        before = {pid: cpu_ticks(pid) for pid in pids}
        waited_before = {pid: run_queue_ns(pid) for pid in pids}
        machine_before = machine_ticks()
        started = time.monotonic()
        shares = [range(p, players, processes) for p in range(processes)]
        context = multiprocessing.get_context("fork")
        with ProcessPoolExecutor(
            processes, mp_context=context, initializer=pin_clients, initargs=(client_cpus,)
        ) as pool:
            jobs = [pool.submit(run_players, port, share, depth, seconds) for share in shares]
            tallies = [job.result() for job in jobs]
        elapsed = time.monotonic() - started
        after = {pid: cpu_ticks(pid) for pid in pids}
        machine = [b - a for a, b in zip(machine_before, machine_ticks(), strict=True)]
        waited = [(run_queue_ns(pid) - waited_before[pid]) / 1e9 / elapsed * 100 for pid in pids]
        user = sum(after[pid][0] - before[pid][0] for pid in pids)
        system = sum(after[pid][1] - before[pid][1] for pid in pids)
        used = [(sum(after[pid]) - sum(before[pid])) / TICK / elapsed * 100 for pid in pids]
        samples = scrape(int(ops[1])) if metrics else []
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=HANG_GUARD)
    latencies = sorted(t for tally in tallies for t in tally.latencies)
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else 0.0
    return Row(
        workers=workers,
        depth=depth,
        store=store,
        games_per_s=sum(t.games for t in tallies) / seconds,
        replies_per_s=sum(t.replies for t in tallies) / seconds,
        median_ms=statistics.median(latencies) * 1000 if latencies else 0.0,
        p99_ms=p99 * 1000,
        worker_cpu=used,
        kernel_share=system / max(1, user + system) * 100,
        waiting=statistics.mean(waited),
        client_cpu=sum(t.cpu_seconds for t in tallies) / elapsed * 100,
        client_waiting=statistics.mean(t.waited_seconds for t in tallies) / elapsed * 100,
        stolen=machine[7] / max(1, sum(machine)) * 100,
        errors=[e for t in tallies for e in t.errors],
        metrics=samples,
        latencies=latencies,
    )


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))] if ordered else 0.0


def summary(rows: list[Row], stores: list[str]) -> list[str]:
    """One line per workers, depth and store over every round: bot replies per second (median,
    min to max), its ratio to the first store's, and the replies' median and p99."""
    lines = [
        "| workers | depth | store | bot replies/s, median (min-max) | vs "
        f"{stores[0]} | vs {min(r.workers for r in rows)} worker | reply median | reply p99"
        " | rounds |",
        "|---:|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    keys = list(dict.fromkeys((r.workers, r.depth, r.store) for r in rows))
    keys.sort(key=lambda k: (k[0], k[1], stores.index(k[2])))
    medians = {
        key: statistics.median(
            r.replies_per_s for r in rows if (r.workers, r.depth, r.store) == key
        )
        for key in keys
    }
    for workers, depth, store in keys:
        mine = [r for r in rows if (r.workers, r.depth, r.store) == (workers, depth, store)]
        rates = [r.replies_per_s for r in mine]
        latencies = [t for r in mine for t in r.latencies]
        base = medians.get((workers, depth, stores[0]))
        ratio = f"{medians[(workers, depth, store)] / base:.2f}x" if base else "-"
        fewest = medians.get((min(r.workers for r in rows), depth, store))
        scaling = f"{medians[(workers, depth, store)] / fewest:.2f}x" if fewest else "-"
        lines.append(
            f"| {workers} | {depth} | {store} | {statistics.median(rates):,.0f}"
            f" ({min(rates):,.0f}-{max(rates):,.0f}) | {ratio} | {scaling}"
            f" | {statistics.median(latencies) * 1000 if latencies else 0:.2f} ms"
            f" | {percentile(latencies, 0.99) * 1000:.2f} ms | {len(mine)} |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--players", type=int, default=64, help="simulated players (K)")
    parser.add_argument(
        "--depth", type=int, nargs="+", default=[6], help="the computer's depths (D)"
    )
    parser.add_argument(
        "--store", nargs="+", choices=STORES, default=["none"], help="where games are kept"
    )
    parser.add_argument("--rounds", type=int, default=1, help="times every row is measured")
    parser.add_argument("--seed", type=int, default=1, help="of each round's order")
    parser.add_argument("--seconds", type=float, default=12.0, help="per row and round")
    parser.add_argument("--client-processes", type=int, default=4, help="processes of players")
    parser.add_argument("--server-cpus", default="", help="taskset list for the server")
    parser.add_argument("--client-cpus", default="", help="taskset list for the players")
    parser.add_argument("--store-cpus", default="", help="taskset list for PostgreSQL")
    parser.add_argument(
        "--metrics", action="store_true", help="print the server's /metrics after each row"
    )
    args = parser.parse_args(argv)
    if min(args.workers) < 1 or args.players < 1 or min(args.depth) < 1 or args.seconds <= 0:
        parser.error("workers, players and depth must be 1 or more, seconds more than 0")
    if args.rounds < 1:
        parser.error("rounds must be 1 or more")
    processes = max(1, min(args.client_processes, args.players))
    stores = list(dict.fromkeys(args.store))

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    pins = ", ".join(
        f"{what} on {cpus}"
        for what, cpus in (
            ("server", args.server_cpus),
            ("players", args.client_cpus),
            ("PostgreSQL", args.store_cpus),
        )
        if cpus
    )
    print(
        f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), load average {load}; "
        f"{args.players} players, depths {' '.join(map(str, args.depth))}, "
        f"stores {' '.join(stores)}, {args.seconds:g} s each, {args.rounds} rounds, "
        f"{processes} client processes; {pins or 'not pinned'}"
    )
    print()
    print(
        "| round | workers | depth | store | games/s | bot replies/s | reply median | reply p99 "
        "| CPU per worker | of it in the kernel | waiting for a core | client CPU, waiting "
        "| stolen |"
    )
    print("|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    combinations = [(w, d, s) for w in args.workers for d in args.depth for s in stores]
    order = random.Random(args.seed)
    rows: list[Row] = []
    where = Stores(stores, args.store_cpus)
    try:
        for round_number in range(1, args.rounds + 1):
            if args.rounds > 1:
                order.shuffle(combinations)
            for workers, depth, store in combinations:
                row = measure(
                    workers,
                    args.players,
                    depth,
                    args.seconds,
                    processes,
                    args.metrics,
                    store,
                    where.args(store),
                    args.server_cpus,
                    args.client_cpus,
                )
                rows.append(row)
                print(
                    f"| {round_number} | {workers} | {depth} | {store} | {row.games_per_s:.1f} "
                    f"| {row.replies_per_s:,.0f} | {row.median_ms:.2f} ms | {row.p99_ms:.2f} ms "
                    f"| {min(row.worker_cpu):.0f}-{max(row.worker_cpu):.0f}% "
                    f"| {row.kernel_share:.0f}% | {row.waiting:.0f}% "
                    f"| {row.client_cpu:.0f}%, {row.client_waiting:.0f}% | {row.stolen:.0f}% |",
                    flush=True,
                )
                for problem in row.errors[:5]:
                    print(f"  error: {problem}", file=sys.stderr)
                if row.metrics:
                    print("\n".join(f"    {sample}" for sample in row.metrics))
    finally:
        where.remove()
    print()
    print("\n".join(summary(rows, stores)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
