"""What handing a connection to its room's worker adds to a join, over 127.0.0.1.

    taskset -c 12-14 python server/bench/join.py                 kelmo-rooms --workers 4
    taskset -c 12-14 python server/bench/join.py --rounds 9 --joins 300

It starts the installed kelmo-rooms of the running interpreter's environment with --workers
(4 by default), its workers on --server-cpus, and this client on --client-cpu. One join at a
time, each in a new room of its own (a fresh code, a computer room at depth 1, the joiner on
side A, so no search runs before `joined`), it times the connect, the join sent and the
`joined` read, then closes the connection. Which worker accepts a connection is the kernel's
choice, so the joins of one round fall, interleaved, into two kinds: those the accepting
worker owns and serves itself, and those it hands to the owner (routing.py). The server's own
log ("connection opened", from the worker that accepted) says which worker took each
connection, and routing.owner_of which owns its code.

For each round it prints, per kind, how many joins there were and their median and 99th
percentile; then the medians' spread over the rounds (min, median, max), the 99th percentile
of all rounds together, and the median added by a hand-off: per round the handed median less
the direct one, over the rounds. Bounded: --joins per round, --rounds, and --seconds in all.
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import re
import signal
import socket
import statistics
import subprocess
import sys
import sysconfig
import threading
import time
from dataclasses import dataclass, field

from kelmo_server import routing

SERVER = os.path.join(sysconfig.get_path("scripts"), "kelmo-rooms")
HOST = "127.0.0.1"
# Every join comes from 127.0.0.1 one after another: the per-source guards must not refuse
# them. INFO, for the record of each connection's accepting worker.
SERVER_LIMITS = [
    *("--max-rooms", "100000", "--rate", "100000", "--per-source-rate", "1000000"),
    *("--per-source-connections", "100000", "--per-source-rooms", "100000"),
    *("--log-format", "json", "--log-level", "INFO"),
]
# Guards against a hung server only.
HANG_GUARD = 60.0
KINDS = ("direct", "handed")


@dataclass
class Round:
    """One round's joins: (client port, code, seconds from connect to `joined`)."""

    joins: list[tuple[int, str, float]] = field(default_factory=list)
    by_kind: dict[str, list[float]] = field(default_factory=dict)


class RoomServer:
    """kelmo-rooms on a free loopback port, its stderr (JSON records) read as it comes."""

    def __init__(self, workers: int, cpus: str) -> None:
        pin = ["taskset", "-c", cpus] if cpus else []
        self.process = subprocess.Popen(
            [*pin, SERVER, "--port", "0", "--workers", str(workers), *SERVER_LIMITS],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.records: list[dict] = []
        self.reader = threading.Thread(target=self.read_records, daemon=True)
        self.reader.start()
        lines: queue.Queue[str] = queue.Queue()
        threading.Thread(
            target=lambda: lines.put(self.process.stdout.readline()), daemon=True
        ).start()
        try:
            first = lines.get(timeout=HANG_GUARD)
        except queue.Empty:
            first = ""
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+).*\n", first)
        if m is None:
            self.process.kill()
            raise SystemExit(f"kelmo-rooms did not start: {first!r}")
        self.port = int(m.group(1))

    def read_records(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            try:
                self.records.append(json.loads(line))
            except json.JSONDecodeError:
                print(line, end="", file=sys.stderr)

    def accepting_workers(self) -> dict[int, int]:
        """Client port -> the worker that accepted its connection (its first record)."""
        accepted: dict[int, int] = {}
        for record in list(self.records):
            if record.get("message") == "connection opened":
                port = int(record["peer"].rsplit(":", 1)[1])
                accepted.setdefault(port, record["worker"])
        return accepted

    def stop(self) -> None:
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(HANG_GUARD)


def join_once(port: int, code: str) -> tuple[int, float]:
    """The client port of one join, and the seconds from connect to `joined`."""
    request = json.dumps({"op": "join", "room": code, "depth": 1, "side": "A"}).encode() + b"\n"
    start = time.perf_counter()
    with socket.create_connection((HOST, port), timeout=HANG_GUARD) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(request)
        received = b""
        while b"\n" not in received:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit(f"the server closed the join of {code!r}")
            received += chunk
        elapsed = time.perf_counter() - start
        event = json.loads(received.split(b"\n", 1)[0])
        if event.get("event") != "joined":
            raise SystemExit(f"join of {code!r} answered {event}")
        return sock.getsockname()[1], elapsed


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def ms(seconds: float) -> str:
    return f"{seconds * 1000:7.3f}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--workers", type=int, default=4, help="the server's workers")
    parser.add_argument("--joins", type=int, default=200, help="joins per round")
    parser.add_argument("--rounds", type=int, default=5, help="rounds")
    parser.add_argument("--seconds", type=float, default=120.0, help="at most this long in all")
    parser.add_argument("--server-cpus", default="12,13", help="taskset list for the server")
    parser.add_argument("--client-cpu", type=int, default=14, help="the client's core")
    args = parser.parse_args(argv)
    if args.workers < 2:
        parser.error("--workers must be 2 or more: alone, nothing is ever handed off")

    os.sched_setaffinity(0, {args.client_cpu})
    server = RoomServer(args.workers, args.server_cpus)
    rounds: list[Round] = []
    deadline = time.monotonic() + args.seconds
    try:
        for number in range(args.rounds):
            done = Round()
            for n in range(args.joins):
                if time.monotonic() > deadline:
                    break
                code = f"join-{os.getpid()}-{number}-{n}"
                port, elapsed = join_once(server.port, code)
                done.joins.append((port, code, elapsed))
            rounds.append(done)
            if time.monotonic() > deadline:
                print(f"stopped at the {args.seconds:g} s bound", file=sys.stderr)
                break
    finally:
        # The last connections' records are written as they close: stopping flushes them.
        server.stop()

    accepted = server.accepting_workers()
    print(
        f"kelmo-rooms --workers {args.workers} (cpus {args.server_cpus}), client on cpu "
        f"{args.client_cpu}: ms from connect to joined"
    )
    print(f"{'round':>5}  {'kind':>6}  {'joins':>5}  {'median':>7}  {'p99':>7}")
    unknown = 0
    for number, done in enumerate(rounds):
        done.by_kind = {kind: [] for kind in KINDS}
        for port, code, elapsed in done.joins:
            worker = accepted.get(port)
            if worker is None:
                unknown += 1
                continue
            owns = worker == routing.owner_of(code, args.workers)
            done.by_kind["direct" if owns else "handed"].append(elapsed)
        for kind in KINDS:
            times = done.by_kind[kind]
            if times:
                median, p99 = statistics.median(times), percentile(times, 0.99)
                print(f"{number:>5}  {kind:>6}  {len(times):>5}  {ms(median)}  {ms(p99)}")
    if unknown:
        print(f"{unknown} joins without a record of their accepting worker", file=sys.stderr)
    full = [r for r in rounds if all(r.by_kind[kind] for kind in KINDS)]
    if not full:
        print("no round had joins of both kinds", file=sys.stderr)
        return 1
    print("over the rounds (min / median / max of the rounds' medians; p99 of all):")
    for kind in KINDS:
        medians = [statistics.median(r.by_kind[kind]) for r in full]
        every = [t for r in full for t in r.by_kind[kind]]
        print(
            f"  {kind:>6}: {ms(min(medians))} / {ms(statistics.median(medians))} / "
            f"{ms(max(medians))}   p99 {ms(percentile(every, 0.99))}  ({len(every)} joins)"
        )
    added = [
        statistics.median(r.by_kind["handed"]) - statistics.median(r.by_kind["direct"])
        for r in full
    ]
    print(
        f"  added by a hand-off at the median: {ms(min(added))} / "
        f"{ms(statistics.median(added))} / {ms(max(added))}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
