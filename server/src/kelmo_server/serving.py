"""Running a server as worker processes on one port.

A server hands `serve` the function that runs one worker; the rest is shared:

    from kelmo_server import options, serving

    def worker(sock: socket.socket, ready: Callable[[], None]) -> None:
        asyncio.run(my_server(sock, ready))     # calls ready() once it serves; returns
                                                # after SIGINT or SIGTERM, clients told

    args = options.parser("my server", options.PORT, *options.SERVER_OPTIONS).parse_args()
    sys.exit(serving.serve(worker, args.host, args.port, args.workers))

Why processes: a kelmo search holds the interpreter lock from start to end, so one process
serves on one core, and a board cannot be copied, pickled or rebuilt, so a room cannot move to
another process. The port is bound and listened on once, without SO_REUSEPORT, so a second
server on it is refused ("Address already in use") and no other program can join it; the
workers inherit that one listening socket across fork and take turns accepting from its queue.
A worker busy in a search does not accept, so new connections go to the others. A room lives in
one worker, its owner by its code (routing.py): a worker that accepts a connection for a room
it does not own hands the connection to the owner over that slot's channel, which the
supervisor makes before forking and keeps open, so that a restarted worker takes what waits in
its slot's channel.

The worker prints neither its address nor its end: `serve` prints "listening on HOST:PORT"
once the server serves and "server stopped" once it has stopped, the first line a caller (or a
test) can wait for.

With one worker (the default) the server runs in the calling process, as a plain server does:
one process to signal, nothing in between, and a port no other program may share. A process
manager (systemd, a container runtime) restarts it if it dies. With more, the calling process
becomes a supervisor that owns no connection:
- it binds and listens on the port once, which picks the port when 0 is asked for; it accepts
  nothing itself, and the socket outlives the workers that come and go;
- it starts the workers, prints "listening on HOST:PORT (N workers)" once every one serves;
- each worker's event loop sends it a heartbeat every HEARTBEAT_INTERVAL seconds over a pipe; a
  worker silent for HUNG_AFTER seconds (stopped, or stuck in a loop) is logged, killed with
  SIGKILL and replaced, so the connections it holds are closed rather than left hanging;
- it restarts a worker that dies, after a delay that doubles (up to RESTART_DELAY_MAX) while
  workers keep dying young, so a worker that crashes at once cannot spin;
- on SIGTERM it passes SIGTERM to every worker, each drains (see Drain), and waits for them at
  most the drain's time plus `stop_timeout` seconds; on SIGINT, or a second SIGTERM, it passes
  SIGINT, which stops a worker at once, and waits at most `stop_timeout` seconds. Then it kills
  what is left, prints "server stopped" and returns 0, or 1 if it had to kill a worker.
- with an `ops_port` it serves /healthz, /readyz and /metrics (ops.py) for all the workers,
  whose metrics it keeps in a private directory (metrics.py) that it removes at the end.
A server that runs alone serves those endpoints itself, from a thread. What happens is logged
(logs.py): each worker's start and exit, a restart, a kill.

A worker that dies takes only its own connections and rooms with it: the accept queue is the
socket's, not the worker's, so a connection not yet accepted waits for another worker. If the
supervisor itself dies, the workers see its pipe close and stop at once, as on SIGINT.

The limits themselves are declared in limits.py (`Limits`, `Capacity`; their names here are
kept for the code that still reads them so); how many connections fit below the open-files
limit is admission.connection_cap's.

Before it serves, `serve` checks that the installed kelmo is the one kelmo-server was made
with (`refuse_foreign_kelmo`), names the server in the log (its command and port), and readies
each worker for its first game (`warm_up`).
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import resource
import select
import signal
import socket
import sys
import threading
import time
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass
from importlib import metadata
from typing import TYPE_CHECKING

from packaging.requirements import Requirement

import kelmo
from kelmo_server import logs, metrics, ops, options, routing
from kelmo_server.game import GameSession
from kelmo_server.journal import Journal, Keeping
from kelmo_server.limits import Capacity as Capacity
from kelmo_server.limits import Limits as Limits
from kelmo_server.protocol import DRAINING as DRAINING
from kelmo_server.protocol import SHUTTING_DOWN as SHUTTING_DOWN
from kelmo_server.shares import TokenBucket as TokenBucket

if TYPE_CHECKING:
    from wsgiref.simple_server import WSGIServer

Worker = Callable[[socket.socket, Callable[[], None]], None]

DEFAULT_WORKERS: int = options.WORKERS.default
STOP_TIMEOUT = 10.0
# A worker that ran this long before dying counts as healthy: its successor starts at once.
HEALTHY_UPTIME = 30.0
RESTART_DELAY_MIN = 0.1
RESTART_DELAY_MAX = 10.0
BACKLOG = 1024
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# A worker's event loop reports this often; a search holds the loop for milliseconds (the
# README's cost table), so a worker silent for HUNG_AFTER seconds is not coming back.
HEARTBEAT_INTERVAL = 1.0
HUNG_AFTER = 5.0
# Connections taken off the accept queue per wake-up: a few, so that the workers sharing the
# queue take turns, and one that wakes first does not take every waiting connection.
ACCEPTS_PER_WAKEUP = 4
# How long a worker whose accept failed (out of descriptors or memory) waits to try again.
ACCEPT_RETRY_DELAY = 1.0

DEFAULT_MESSAGE_LIMIT: int = options.MESSAGE_LIMIT.default
DEFAULT_DRAIN_SECONDS: float = options.DRAIN_SECONDS.default

log = logs.get("serving")
# Set once this process drains: it takes no new games. Read by the ops endpoints' thread.
draining = threading.Event()


# -- stopping -------------------------------------------------------------------------------


class Drain:
    """How a worker stops. The first SIGTERM starts a drain: `begin` is called, the server
    takes no new game, and the games in progress play on for `seconds` at most. `stopped` is
    set when the last of them ends (the server calls `settled`), when the time is up, or at
    once on SIGINT or a second SIGTERM; then the server tells whoever is left SHUTTING_DOWN."""

    def __init__(self, seconds: float = DEFAULT_DRAIN_SECONDS) -> None:
        self.seconds = seconds
        self.stopped = asyncio.Event()
        self.begin: Callable[[], None] = lambda: None
        self.in_progress: Callable[[], int] = lambda: 0

    @property
    def draining(self) -> bool:
        return draining.is_set()

    def install(self, begin: Callable[[], None], in_progress: Callable[[], int]) -> None:
        """Takes SIGTERM and SIGINT in the running loop; `in_progress` counts the games."""
        self.begin, self.in_progress = begin, in_progress
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, self.terminate)
        loop.add_signal_handler(signal.SIGINT, self.stop)

    def uninstall(self) -> None:
        """Gives SIGTERM and SIGINT back, while the loop still runs: asyncio closes its wake-up
        pipe before it removes its handlers, and a stop signal in between is reported as an
        exception ignored."""
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.remove_signal_handler(signum)

    def terminate(self) -> None:
        if self.draining:
            self.stop()
            return
        draining.set()
        metrics.get().draining.set(1)
        log.info("draining", games=self.in_progress(), seconds=self.seconds)
        asyncio.get_running_loop().call_later(self.seconds, self.expire)
        self.begin()
        self.settled()

    def expire(self) -> None:
        if not self.stopped.is_set():
            log.info("drain time over", games=self.in_progress())
            self.stop()

    def settled(self) -> None:
        """Stops a draining server once no game is left in progress."""
        if self.draining and self.in_progress() == 0:
            self.stop()

    def stop(self) -> None:
        self.stopped.set()


# -- sockets --------------------------------------------------------------------------------


def bound_socket(host: str, port: int, *, reuse_port: bool = False) -> socket.socket:
    """A TCP socket listening on host:port; with `reuse_port`, other sockets of the same user
    may bind the port too, and share its connections (the servers never ask for it)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        # Lets a restarted server bind while its old connections linger in TIME_WAIT; it does
        # not let two listening sockets share the port.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind((host, port))
        sock.listen(BACKLOG)
    except BaseException:
        sock.close()
        raise
    return sock


class Listener:
    """Takes connections off a listening socket that other workers share, a few at a wake-up so
    that the workers take turns, and passes each to `take(sock, peer)`. A failed accept (out of
    descriptors, which a burst of connections can still cause) puts the socket aside for
    ACCEPT_RETRY_DELAY seconds with one warning: the socket stays readable while accept fails,
    and the loop would spin on it."""

    def __init__(self, sock: socket.socket, take: Callable[[socket.socket, object], None]):
        self.sock = sock
        self.take = take
        self.paused: asyncio.TimerHandle | None = None
        self.listening = False

    def start(self) -> None:
        """Accepts in the running loop."""
        self.sock.setblocking(False)
        self.listening = True
        asyncio.get_running_loop().add_reader(self.sock.fileno(), self.accept)

    def stop(self) -> None:
        if self.paused is not None:
            self.paused.cancel()
            self.paused = None
        if self.listening:
            self.listening = False
            asyncio.get_running_loop().remove_reader(self.sock.fileno())

    def accept(self) -> None:
        for _ in range(ACCEPTS_PER_WAKEUP):
            try:
                sock, peer = self.sock.accept()
            except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                return  # none left, or another worker took it
            except OSError as problem:
                self.stop()
                loop = asyncio.get_running_loop()
                self.paused = loop.call_later(ACCEPT_RETRY_DELAY, self.resume)
                log.warning("accept failed", reason=problem.strerror, retry=ACCEPT_RETRY_DELAY)
                return
            self.take(sock, peer)

    def resume(self) -> None:
        self.paused = None
        self.start()


def bind_or_exit(host: str, port: int) -> socket.socket:
    try:
        return bound_socket(host, port)
    except (OSError, OverflowError) as problem:
        reason = problem.strerror if isinstance(problem, OSError) else str(problem)
        raise SystemExit(f"cannot listen on {host}:{port}: {reason}") from None


def address(sock: socket.socket) -> str:
    host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def peer_name(peer: object) -> str:
    """A connection's peer address as HOST:PORT ("-" when unknown)."""
    if not isinstance(peer, tuple) or len(peer) < 2:
        return "-"
    host, port = peer[:2]
    return f"[{host}]:{port}" if ":" in str(host) else f"{host}:{port}"


def raise_open_file_limit() -> None:
    """Lets the process hold as many connections as the hard limit allows: the soft limit of
    open files is often 1024, far below what a server is allowed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# -- running --------------------------------------------------------------------------------


def serve(
    worker: Worker,
    host: str,
    port: int,
    workers: int = DEFAULT_WORKERS,
    *,
    stop_timeout: float = STOP_TIMEOUT,
    drain_seconds: float = DEFAULT_DRAIN_SECONDS,
    ops_port: int | None = None,
) -> int:
    """Runs `worker` in this process (workers == 1) or in `workers` supervised processes, all
    on one port; returns the exit status once stopped by SIGINT or SIGTERM. The workers drain
    for `drain_seconds` at most (Drain); `ops_port` serves the ops endpoints."""
    refuse_foreign_kelmo()
    raise_open_file_limit()
    if workers == 1:
        sock = bind_or_exit(host, port)
        with sock:
            name_server(sock)
            ops_server = None
            if ops_port is not None:
                ops_server = start_ops(host, ops_port)
            log.info("server starting", pid=os.getpid())
            warm_up()
            listening = f"listening on {address(sock)}{ops_address(ops_server)}"
            worker(sock, lambda: print(listening, flush=True))
            if ops_server is not None:
                ops_server.shutdown()
                ops_server.server_close()
        log.info("server stopped")
        print("server stopped", flush=True)
        return 0
    if not hasattr(os, "fork"):
        raise SystemExit("--workers above 1 needs a system with fork()")
    directory = metrics.share_between_processes()
    try:
        supervisor = Supervisor(worker, host, port, workers, stop_timeout)
        supervisor.drain_seconds, supervisor.ops_port = drain_seconds, ops_port
        return supervisor.run()
    finally:
        metrics.remove_directory(directory)


def start_ops(host: str, port: int) -> WSGIServer:
    return ops.start_http(host, port, lambda: not draining.is_set() and not metrics.store_failing())


@contextlib.asynccontextmanager
async def kept_games(keeping: Keeping | None) -> AsyncIterator[Journal | None]:
    """The worker's journal on the store `keeping` names (None: games in memory only); the
    first worker also forgets the records past --keep-days."""
    if keeping is None:
        yield None
        return
    async with keeping.journal(sweeps=routing.current().number == 1) as journal:
        yield journal


def ops_address(server: WSGIServer | None) -> str:
    """What the "listening on" line says of the ops endpoints: where they are, if anywhere."""
    return "" if server is None else f", ops on {address(server.socket)}"


def name_server(sock: socket.socket) -> None:
    """Names the server in every log record from now on: its command and its port."""
    command = options.command_name() or "kelmo"
    logs.set_server(f"{command.removeprefix('kelmo-')}:{sock.getsockname()[1]}")


# A game of the computer against itself at this depth builds what a process's first searches
# would otherwise build while a player waits: the search's lookup tables, its table's memory,
# the metrics (whose first use imports prometheus_client, some 50 ms).
WARM_UP_DEPTH = 3
WARM_UP_PLIES = 40


def warm_up() -> None:
    """Readies this process for its first game before it takes a connection."""
    started = time.perf_counter()
    metrics.get()
    game = GameSession(depth=WARM_UP_DEPTH, max_plies=WARM_UP_PLIES, human=None)
    while game.outcome() is None:
        game.computer_move()
    log.debug("warmed up", plies=game.plies, ms=round((time.perf_counter() - started) * 1e3, 1))


def refuse_foreign_kelmo() -> None:
    """Stops with a clear message unless the installed kelmo is the one this kelmo-server was
    made with: a package of that name from anywhere else would be imported in its place."""
    try:
        wanted = next(
            Requirement(line)
            for line in metadata.requires("kelmo-server") or ()
            if Requirement(line).name == "kelmo"
        )
        found = metadata.version("kelmo")
    except (metadata.PackageNotFoundError, StopIteration):
        return  # run from a source tree, not installed: nothing declared to check against
    if found not in wanted.specifier or not hasattr(kelmo, "Board"):
        raise SystemExit(
            f"kelmo-server needs kelmo {wanted.specifier} as built from its own repository,"
            f" but found kelmo {found} ({getattr(kelmo, '__file__', '?')}): install both from"
            " the clone, pip install . ./server[web]"
        )


@dataclass
class Slot:
    """One of the N places a worker runs in, and how its workers have been dying."""

    number: int
    pid: int = 0
    started: float = 0.0
    restart_at: float | None = None
    delay: float = RESTART_DELAY_MIN


class Supervisor:
    def __init__(
        self, worker: Worker, host: str, port: int, workers: int, stop_timeout: float
    ) -> None:
        self.worker = worker
        self.host = host
        self.port = port
        self.slots = [Slot(number) for number in range(1, workers + 1)]
        self.ready: set[int] = set()
        # The last heartbeat of each worker that sends them; what came of a report so far.
        self.beats: dict[int, float] = {}
        self.partial = b""
        self.stop_timeout = stop_timeout
        self.drain_seconds = DEFAULT_DRAIN_SECONDS
        self.ops_port: int | None = None
        self.ops_server: WSGIServer | None = None
        # The stop signals received, in order.
        self.signals: list[int] = []

    @property
    def stopping(self) -> bool:
        return bool(self.signals)

    def run(self) -> int:
        self.listener = bind_or_exit(self.host, self.port)
        self.port = self.listener.getsockname()[1]
        name_server(self.listener)
        self.channels = routing.Channels.make(len(self.slots))
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        self.ready_r, self.ready_w = os.pipe()
        # The workers hold the read end; when the supervisor goes, they read end of file.
        self.alive_r, self.alive_w = os.pipe()
        for signum in (*STOP_SIGNALS, signal.SIGCHLD):
            signal.signal(signum, self.on_signal)
        signal.set_wakeup_fd(self.wake_w.fileno())
        try:
            if self.ops_port is not None:
                self.ops_server = start_ops(self.host, self.ops_port)
            log.info("supervisor starting", pid=os.getpid(), workers=len(self.slots))
            for slot in self.slots:
                self.start(slot)
            started = self.supervise()
            status = self.stop_all()
            if started:
                log.info("server stopped")
                print("server stopped", flush=True)
            else:
                status = 1
        finally:
            if self.ops_server is not None:
                self.ops_server.shutdown()
                self.ops_server.server_close()
            signal.set_wakeup_fd(-1)
            for fd in (self.ready_r, self.ready_w, self.alive_r, self.alive_w):
                os.close(fd)
            for sock in (self.wake_r, self.wake_w, self.listener):
                sock.close()
            self.channels.close()
        return status

    def on_signal(self, signum: int, _frame: object) -> None:
        if signum in STOP_SIGNALS:
            self.signals.append(signum)

    def start(self, slot: Slot) -> None:
        # Signals wait until the child has put back its own handlers.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, (*STOP_SIGNALS, signal.SIGCHLD))
        pid = os.fork()
        if pid == 0:
            self.run_worker(slot, blocked)
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        slot.pid, slot.started, slot.restart_at = pid, time.monotonic(), None
        log.info("worker started", number=slot.number, pid=pid)

    def run_worker(self, slot: Slot, mask: set[int | signal.Signals]) -> None:
        """The child's side of the fork; never returns."""
        status = 1
        try:
            logs.set_worker(slot.number)
            draining.clear()
            signal.set_wakeup_fd(-1)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            for sock in (self.wake_r, self.wake_w):
                sock.close()
            for fd in (self.ready_r, self.alive_w):
                os.close(fd)
            if self.ops_server is not None:
                self.ops_server.socket.close()
            self.channels.keep_for(slot.number)
            routing.install(routing.Router(len(self.slots), slot.number, self.channels))
            warm_up()  # also makes the metrics, at zero in a scrape from the start
            threading.Thread(target=stop_when_closed, args=(self.alive_r,), daemon=True).start()
            # A supervisor that falls behind must not stop a worker's loop: a report that finds
            # the pipe full is dropped, and the next one a second later says as much.
            os.set_blocking(self.ready_w, False)
            with self.listener:
                self.worker(self.listener, lambda: start_heartbeat(self.ready_w))
            status = 0
        except KeyboardInterrupt:
            status = 0
        except SystemExit as exit_:
            status = exit_.code if isinstance(exit_.code, int) else 1
        except BaseException:
            log.exception("worker failed")
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)

    def supervise(self) -> bool:
        """Keeps every slot running until a stop signal; False if a first worker died before
        it served (the server cannot start: its traceback is on stderr)."""
        announced = False
        # The slots whose worker has served at some time: one that served and died since
        # still counts, so that workers which die young cannot keep the server unannounced.
        served_slots: set[int] = set()
        while not self.stopping:
            due = [s.restart_at for s in self.slots if s.restart_at is not None]
            if self.beats:
                due.append(min(self.beats.values()) + HUNG_AFTER)
            timeout = max(0.0, min(due) - time.monotonic()) if due else None
            select.select([self.wake_r.fileno(), self.ready_r], [], [], timeout)
            self.drain_wakeups()
            if self.stopping:
                break
            now = time.monotonic()
            dead = self.reap()
            # A worker reports before it can die: the reports of the dead are in by now.
            self.take_reports()
            self.kill_hung(now)
            for slot, pid, status in dead:
                what = f"worker {slot.number} (pid {pid}) {describe(status)}"
                served = pid in self.ready
                if served:
                    served_slots.add(slot.number)
                self.ready.discard(pid)
                if not announced and not served:
                    log.error(f"{what} before serving")
                    return False
                if now - slot.started < HEALTHY_UPTIME:
                    wait, slot.delay = slot.delay, min(slot.delay * 2, RESTART_DELAY_MAX)
                else:
                    wait, slot.delay = 0.0, RESTART_DELAY_MIN
                log.warning(f"{what}; restarting in {wait:g} s")
                slot.restart_at = now + wait
            served_slots.update(s.number for s in self.slots if s.pid in self.ready)
            if not announced and len(served_slots) == len(self.slots):
                workers = len(self.slots)
                where = (
                    f"{address(self.listener)} ({workers} workers){ops_address(self.ops_server)}"
                )
                print(f"listening on {where}", flush=True)
                announced = True
            for slot in self.slots:
                if slot.restart_at is not None and slot.restart_at <= time.monotonic():
                    self.start(slot)
        return True

    def take_reports(self) -> None:
        """Notes the workers that have reported that they serve, and each one's latest
        heartbeat."""
        while select.select([self.ready_r], [], [], 0)[0]:
            data = self.partial + os.read(self.ready_r, 4096)
            *reports, self.partial = data.split(b"\n")
            now = time.monotonic()
            live = {slot.pid for slot in self.slots}
            for report in reports:
                kind, pid = report[:1], int(report[1:])
                self.ready.add(pid)
                if kind == HEARTBEAT and pid in live:
                    self.beats[pid] = now

    def kill_hung(self, now: float) -> None:
        """Kills (SIGKILL) each worker whose heartbeats have stopped; it is then restarted as
        any worker that dies."""
        for slot in self.slots:
            last = self.beats.get(slot.pid)
            if last is not None and now - last > HUNG_AFTER:
                log.error(
                    f"worker {slot.number} (pid {slot.pid}) sent no heartbeat for "
                    f"{HUNG_AFTER:g} s: killed"
                )
                del self.beats[slot.pid]
                signal_worker(slot.pid, signal.SIGKILL)

    def reap(self) -> list[tuple[Slot, int, int]]:
        """The slots whose worker has exited, each with that worker's id and wait status; the
        slot is left empty."""
        dead = []
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            for slot in self.slots:
                if slot.pid == pid:
                    slot.pid = 0
                    dead.append((slot, pid, status))
            self.beats.pop(pid, None)
            metrics.process_dead(pid)
        return dead

    def drain_wakeups(self) -> None:
        try:
            while self.wake_r.recv(4096):
                pass
        except BlockingIOError:
            pass

    def stop_all(self) -> int:
        """Passes the first stop signal on to every worker: SIGTERM drains them, SIGINT stops
        them; a later signal stops them at once. SIGKILL to those still running at the
        deadline."""
        live = {s.pid: s.number for s in self.slots if s.pid}
        now = time.monotonic()
        # With no signal at all, the server could not start: what did start stops at once.
        passed = len(self.signals)
        if self.signals == [signal.SIGTERM]:
            draining.set()
            metrics.get().draining.set(1)
            log.info("draining", workers=len(live), seconds=self.drain_seconds)
            for pid in live:
                signal_worker(pid, signal.SIGTERM)
            deadline = now + self.drain_seconds + self.stop_timeout
        else:
            passed = -1  # stopped at once, below
            deadline = now + self.stop_timeout
        while live and (left := deadline - time.monotonic()) > 0:
            if len(self.signals) > passed:
                passed = len(self.signals)
                log.info("stopping now", workers=len(live))
                for pid in live:
                    signal_worker(pid, signal.SIGINT)
                deadline = min(deadline, time.monotonic() + self.stop_timeout)
            select.select([self.wake_r], [], [], min(left, 0.5))
            self.drain_wakeups()
            for slot, pid, status in self.reap():
                live.pop(pid, None)
                log.info(f"worker {slot.number} (pid {pid}) {describe(status)}")
        waited = deadline - now
        for pid, number in live.items():
            log.error(f"worker {number} (pid {pid}) did not stop in {waited:g} s: killed")
            signal_worker(pid, signal.SIGKILL)
            os.waitpid(pid, 0)  # not reaped yet: reap() would have taken it out of `live`
            metrics.process_dead(pid)
        for slot in self.slots:
            slot.pid = 0
        return 1 if live else 0


def worker_pids(server_pid: int) -> list[int]:
    """The worker processes of a server that `serve` runs, from /proc (Linux): its children,
    or the server itself when it runs alone. For tests and benchmarks that watch workers."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    # The command name in parentheses may hold spaces; the parent id follows it.
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == server_pid:
                found.append(int(entry))
    return sorted(found) or [server_pid]


def signal_worker(pid: int, signum: int) -> None:
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


READY, HEARTBEAT = b"R", b"H"


def start_heartbeat(fd: int) -> None:
    """A worker's `ready`: reports that it serves, then, from the event loop it was called
    in, a heartbeat every HEARTBEAT_INTERVAL seconds. Each report is shorter than PIPE_BUF, so
    written whole or not at all, and the workers' reports never interleave."""

    def report(kind: bytes) -> None:
        try:
            os.write(fd, kind + b"%d\n" % os.getpid())
        except BlockingIOError:
            pass

    def beat() -> None:
        report(HEARTBEAT)
        loop.call_later(HEARTBEAT_INTERVAL, beat)

    report(READY)
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        return  # a worker without an event loop: nothing to watch
    beat()


def stop_when_closed(fd: int) -> None:
    """Waits for end of file on the supervisor's pipe, then stops this worker at once, as SIGINT
    does: a supervisor that is gone was killed, and nobody waits for a drain."""
    try:
        while os.read(fd, 1):
            pass
    except OSError:
        pass
    log.warning("supervisor gone: stopping now, games in progress are lost")
    os.kill(os.getpid(), signal.SIGINT)


def describe(status: int) -> str:
    if os.WIFSIGNALED(status):
        signum = os.WTERMSIG(status)
        return f"was killed by signal {signum} ({signal.Signals(signum).name})"
    return f"exited with status {os.waitstatus_to_exitcode(status)}"
