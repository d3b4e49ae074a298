"""What handing a connection to its room's worker adds to a join, over 127.0.0.1.

    taskset -c 12-14 python server/bench/join.py                 kelmo-rooms --workers 4
    taskset -c 12-14 python server/bench/join.py --server web    kelmo-web --workers 4
    taskset -c 12-14 python server/bench/join.py --server bare   routing.py alone
    taskset -c 12-14 python server/bench/join.py --rounds 9 --joins 300

It starts the installed kelmo-rooms (or kelmo-web) of the running interpreter's environment
with --workers (4 by default), its workers on --server-cpus, and this client on --client-cpu.
One join at a time, each in a new room of its own (a fresh code, a computer room at depth 1,
the joiner on side A, so no search runs before `joined`), it times from the connect to the
`joined` read, then closes the connection: for the room server, the join line sent on a new
TCP connection; for the web, the WebSocket handshake of /ws?room=CODE and the join message.
Which worker accepts a connection is the kernel's choice, so the joins of one round fall,
interleaved, into two kinds: those the accepting worker owns and serves itself, and those it
hands to the owner (routing.py). The server's own log says which were handed: the room
server's "connection opened" comes from the worker that accepted (routing.owner_of says which
owns the code), the web's "handed" (a DEBUG record) names the room of each one handed.

--server bare measures routing.py alone, for what the servers add around it: two processes
(one per --server-cpus core), the first accepting, the second only taking what is handed to
it; every other connection asks to be handed, and either process answers its one line with one
line of its own.

For each round it prints, per kind, how many joins there were and their median and 99th
percentile; then the medians' spread over the rounds (min, median, max), the 99th percentile
of all rounds together, and the median added by a hand-off: per round the handed median less
the direct one, over the rounds. Bounded: --joins per round, --rounds, and --seconds in all.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
import multiprocessing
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
import urllib.parse
from dataclasses import dataclass, field

from kelmo_server import routing

SCRIPTS = sysconfig.get_path("scripts")
COMMANDS = {"rooms": "kelmo-rooms", "web": "kelmo-web"}
HOST = "127.0.0.1"
# Every join comes from 127.0.0.1 one after another: the per-source guards must not refuse
# them. The records that say which connections were handed are INFO (room server) and DEBUG
# (web).
SERVER_LIMITS = [
    *("--max-rooms", "100000", "--rate", "100000", "--per-source-rate", "1000000"),
    *("--per-source-connections", "100000", "--per-source-rooms", "100000"),
    *("--log-format", "json"),
]
LOG_LEVELS = {"rooms": "INFO", "web": "DEBUG"}
# Guards against a hung server only.
HANG_GUARD = 60.0
KINDS = ("direct", "handed")


@dataclass
class Round:
    """One round's joins: (client port, code, seconds from connect to `joined`)."""

    joins: list[tuple[int, str, float]] = field(default_factory=list)
    by_kind: dict[str, list[float]] = field(default_factory=dict)


class BenchServer:
    """kelmo-rooms or kelmo-web on a free loopback port, its stderr (JSON records) read as it
    comes."""

    def __init__(self, kind: str, workers: int, cpus: str) -> None:
        pin = ["taskset", "-c", cpus] if cpus else []
        program = os.path.join(SCRIPTS, COMMANDS[kind])
        self.process = subprocess.Popen(
            [*pin, program, "--port", "0", "--workers", str(workers), *SERVER_LIMITS]
            + ["--log-level", LOG_LEVELS[kind]],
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
            raise SystemExit(f"{COMMANDS[kind]} did not start: {first!r}")
        self.port = int(m.group(1))

    def read_records(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            try:
                self.records.append(json.loads(line))
            except json.JSONDecodeError:
                print(line, end="", file=sys.stderr)

    def accepting_workers(self) -> dict[int, int]:
        """The room server's: client port -> the worker that accepted its connection (its
        first record)."""
        accepted: dict[int, int] = {}
        for record in list(self.records):
            if record.get("message") == "connection opened":
                port = int(record["peer"].rsplit(":", 1)[1])
                accepted.setdefault(port, record["worker"])
        return accepted

    def handed_rooms(self) -> set[str]:
        """The web's: the rooms of the connections handed to their owner."""
        return {r["room"] for r in list(self.records) if r.get("message") == "handed"}

    def stop(self) -> None:
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(HANG_GUARD)


class BareServer:
    """routing.py between two forked processes: worker 1 accepts and answers a "direct" line
    itself, hands a "handed" one to worker 2, which answers it."""

    def __init__(self, cpus: list[int]) -> None:
        self.channels = routing.Channels.make(2)
        self.listener = socket.create_server((HOST, 0))
        self.port = self.listener.getsockname()[1]
        fork = multiprocessing.get_context("fork")
        self.processes = [
            fork.Process(target=self.run, args=(number, cpu), daemon=True)
            for number, cpu in ((1, cpus[0]), (2, cpus[-1]))
        ]
        for process in self.processes:
            process.start()

    def run(self, number: int, cpu: int) -> None:
        os.sched_setaffinity(0, {cpu})
        self.channels.keep_for(number)
        router = routing.Router(2, number, self.channels)

        async def answer(sock: socket.socket, line: bytes) -> None:
            loop = asyncio.get_running_loop()
            if line == b"handed\n" and router.number == 1:
                peer = sock.getpeername()[:2]
                await router.hand_off(sock, 2, routing.Handed(line, None, peer))
            else:
                await loop.sock_sendall(sock, b'{"event": "joined", "room": "bare"}\n')
            sock.close()

        async def main() -> None:
            loop = asyncio.get_running_loop()
            router.listen(lambda sock, handed: answer(sock, handed.data))
            if number == 2:
                await asyncio.Event().wait()
            self.listener.setblocking(False)
            tasks = set()
            while True:
                sock, _ = await loop.sock_accept(self.listener)
                line = b""
                while not line.endswith(b"\n"):
                    line += await loop.sock_recv(sock, 1024)
                task = loop.create_task(answer(sock, line))
                tasks.add(task)
                task.add_done_callback(tasks.discard)

        asyncio.run(main())

    def accepting_workers(self) -> dict[int, int]:
        return {}

    def handed_rooms(self) -> set[str]:
        return {"handed"}

    def stop(self) -> None:
        for process in self.processes:
            process.kill()
            process.join(HANG_GUARD)
        self.channels.close()
        self.listener.close()


def join_bare(port: int, kind: str) -> tuple[int, float]:
    """One line of `kind` ("direct" or "handed") and its answer on a new connection."""
    start = time.perf_counter()
    with socket.create_connection((HOST, port), timeout=HANG_GUARD) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(kind.encode() + b"\n")
        received = b""
        while b"\n" not in received:
            received += receive_some(sock, kind)
        return sock.getsockname()[1], time.perf_counter() - start


def cpu_list(text: str) -> list[int]:
    """A taskset list ("12,13", "12-13") as its cores, in order."""
    cores: list[int] = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


def join_room_server(port: int, code: str) -> tuple[int, float]:
    """The client port of one join, and the seconds from connect to `joined`."""
    request = json.dumps({"op": "join", "room": code, "depth": 1, "side": "A"}).encode() + b"\n"
    start = time.perf_counter()
    with socket.create_connection((HOST, port), timeout=HANG_GUARD) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(request)
        received = b""
        while b"\n" not in received:
            received += receive_some(sock, code)
        elapsed = time.perf_counter() - start
        check_joined(json.loads(received.split(b"\n", 1)[0]), code)
        return sock.getsockname()[1], elapsed


def join_web(port: int, code: str) -> tuple[int, float]:
    """The same through the web's WebSocket, upgraded by hand so that the client does as
    little as it can: /ws?room=CODE, then the join message."""
    key = base64.b64encode(os.urandom(16)).decode()
    upgrade = (
        f"GET /ws?{urllib.parse.urlencode({'room': code})} HTTP/1.1\r\n"
        f"Host: {HOST}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
    ).encode()
    join = json.dumps({"op": "join", "depth": 1, "side": "A"}).encode()
    mask = os.urandom(4)
    assert len(join) < 126
    frame = bytes([0x81, 0x80 | len(join)]) + mask
    frame += bytes(b ^ mask[i % 4] for i, b in enumerate(join))
    start = time.perf_counter()
    with socket.create_connection((HOST, port), timeout=HANG_GUARD) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(upgrade)
        received = b""
        while b"\r\n\r\n" not in received:
            received += receive_some(sock, code)
        head, received = received.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101 "):
            raise SystemExit(f"the upgrade of {code!r} answered {head[:80]!r}")
        sock.sendall(frame)
        while (message := text_message(received)) is None:
            received += receive_some(sock, code)
        elapsed = time.perf_counter() - start
        check_joined(json.loads(message), code)
        return sock.getsockname()[1], elapsed


def text_message(data: bytes) -> bytes | None:
    """The first frame's payload once `data` holds all of it (the server's frames are not
    masked and, for a join, not fragmented)."""
    if len(data) < 2:
        return None
    length, start = data[1] & 0x7F, 2
    if length == 126:
        length, start = int.from_bytes(data[2:4], "big"), 4
    elif length == 127:
        length, start = int.from_bytes(data[2:10], "big"), 10
    if len(data) < start + length:
        return None
    return data[start : start + length]


def receive_some(sock: socket.socket, code: str) -> bytes:
    chunk = sock.recv(65536)
    if not chunk:
        raise SystemExit(f"the server closed the join of {code!r}")
    return chunk


def check_joined(event: dict, code: str) -> None:
    if event.get("event") != "joined" or event.get("room") != code:
        raise SystemExit(f"join of {code!r} answered {event}")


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
    parser.add_argument(
        "--server", choices=[*sorted(COMMANDS), "bare"], default="rooms", help="which one"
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
    server: BenchServer | BareServer
    if args.server == "bare":
        server, join_once = BareServer(cpu_list(args.server_cpus)), join_bare
    else:
        server = BenchServer(args.server, args.workers, args.server_cpus)
        join_once = join_web if args.server == "web" else join_room_server
    rounds: list[Round] = []
    deadline = time.monotonic() + args.seconds
    try:
        for number in range(args.rounds):
            done = Round()
            for n in range(args.joins):
                if time.monotonic() > deadline:
                    break
                code = KINDS[n % 2] if args.server == "bare" else f"join-{os.getpid()}-{number}-{n}"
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
    handed_rooms = server.handed_rooms()
    what = (
        "routing.py alone, 2 processes"
        if args.server == "bare"
        else f"{COMMANDS[args.server]} --workers {args.workers}"
    )
    print(
        f"{what} (cpus {args.server_cpus}), client on cpu {args.client_cpu}: "
        "ms from connect to joined"
    )
    print(f"{'round':>5}  {'kind':>6}  {'joins':>5}  {'median':>7}  {'p99':>7}")
    unknown = 0
    for number, done in enumerate(rounds):
        done.by_kind = {kind: [] for kind in KINDS}
        for port, code, elapsed in done.joins:
            if args.server in ("web", "bare"):
                owns = code not in handed_rooms
            elif (worker := accepted.get(port)) is not None:
                owns = worker == routing.owner_of(code, args.workers)
            else:
                unknown += 1
                continue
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
