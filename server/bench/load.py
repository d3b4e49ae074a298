"""Load benchmark of kelmo-rooms over 127.0.0.1: simulated players play whole games
against the computer through the real room protocol, for several numbers of worker processes.

    python server/bench/load.py                        workers 1, 2, 4, 8; 64 players; depth 6
    python server/bench/load.py --workers 1 4 --seconds 5 --depth 4

It drives the installed kelmo-rooms command of the running interpreter's environment.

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
import signal
import socket
import statistics
import subprocess
import sys
import sysconfig
import time
import urllib.request
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field

from kelmo_server import serving

SERVER = os.path.join(sysconfig.get_path("scripts"), "kelmo-rooms")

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


def measure(
    workers: int, players: int, depth: int, seconds: float, processes: int, metrics: bool
) -> Row:
    ops = ["--ops-port", str(free_port())] if metrics else []
    server = subprocess.Popen(
        [SERVER, "--port", "0", "--workers", str(workers), "--max-depth"]
        + [str(depth), *SERVER_LIMITS, *ops],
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
        with ProcessPoolExecutor(processes, mp_context=context) as pool:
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
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--players", type=int, default=64, help="simulated players (K)")
    parser.add_argument("--depth", type=int, default=6, help="the computer's depth (D)")
    parser.add_argument("--seconds", type=float, default=12.0, help="per number of workers")
    parser.add_argument("--client-processes", type=int, default=4, help="processes of players")
    parser.add_argument(
        "--metrics", action="store_true", help="print the server's /metrics after each row"
    )
    args = parser.parse_args(argv)
    if min(args.workers) < 1 or args.players < 1 or args.depth < 1 or args.seconds <= 0:
        parser.error("workers, players and depth must be 1 or more, seconds more than 0")
    processes = max(1, min(args.client_processes, args.players))

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(
        f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), load average {load}; "
        f"{args.players} players, depth {args.depth}, {args.seconds:g} s each, "
        f"{processes} client processes"
    )
    print()
    print(
        "| workers | games/s | bot replies/s | vs 1 worker | reply median | reply p99 "
        "| CPU per worker | of it in the kernel | waiting for a core | client CPU, waiting "
        "| stolen |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    base = None
    for workers in args.workers:
        row = measure(workers, args.players, args.depth, args.seconds, processes, args.metrics)
        base = base or row.replies_per_s
        print(
            f"| {workers} | {row.games_per_s:.1f} | {row.replies_per_s:,.0f} "
            f"| {row.replies_per_s / base:.2f}x | {row.median_ms:.1f} ms | {row.p99_ms:.1f} ms "
            f"| {min(row.worker_cpu):.0f}-{max(row.worker_cpu):.0f}% | {row.kernel_share:.0f}% "
            f"| {row.waiting:.0f}% | {row.client_cpu:.0f}%, {row.client_waiting:.0f}% "
            f"| {row.stolen:.0f}% |",
            flush=True,
        )
        for problem in row.errors[:5]:
            print(f"  error: {problem}", file=sys.stderr)
        if row.metrics:
            print("\n".join(f"    {sample}" for sample in row.metrics))
    return 0


if __name__ == "__main__":
    sys.exit(main())
