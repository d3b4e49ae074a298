"""Helpers shared by the tests of the kelmo-server commands, each run as a user runs it: the
installed command, in a process of its own.

Every board they print is checked against the rules model, followed from the freshly dealt
(all face-up) board, so a move applied wrongly or reported wrongly shows up.
"""

from __future__ import annotations

import asyncio
import base64
import importlib
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import sysconfig
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Awaitable, Callable, Iterator
from contextlib import contextmanager
from typing import Any

import pytest

from kelmo_server import serving
from kelmo_testing import boardmodel as bm

# Where the installed commands are: beside the interpreter that runs the tests.
SCRIPTS = sysconfig.get_path("scripts")
SERVER_TREE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
REPOSITORY = os.path.dirname(SERVER_TREE)
HAPROXY_CONFIGS = os.path.join(SERVER_TREE, "haproxy")


def require(module: str) -> Any:
    """The optional dependency `module` (aiohttp, selenium), or the calling test module
    skipped when it is missing; in CI (CI set) a missing one fails instead, so that no suite
    is skipped unnoticed."""
    if os.environ.get("CI"):
        return importlib.import_module(module)
    return pytest.importorskip(module)


def skip_or_fail(reason: str) -> None:
    """Skips the calling test for want of what it needs (`reason`); in CI (CI set) fails it
    instead, so that a check that cannot run there is noticed."""
    if os.environ.get("CI"):
        pytest.fail(f"{reason} (in CI a test that cannot run fails)")
    pytest.skip(reason)


# Guards against a hung child only; no test measures time.
HANG_GUARD = 60.0
POLL = 0.05
DRAINING_PONG = {"event": "pong", "draining": True}
BOARD_LINES = 4
GAME_ENDS = (
    "a side has no card left",
    "has no legal move",
    "the same position came up 3 times",
    "move limit reached",
)


def command(name: str) -> list[str]:
    """The installed command `name` ("kelmo-rooms", ...), as a user would start it."""
    path = os.path.join(SCRIPTS, name)
    assert os.path.exists(path), f"{name} is not installed beside {sys.executable}"
    return [path]


def run_command(name: str, *args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [*command(name), *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        check=False,
    )


def help_entries(name: str) -> dict[str, str]:
    """The options in the `--help` of command `name`, each with its entry on one line: from
    the option's name to the next option's."""
    result = run_command(name, "--help")
    assert result.returncode == 0, result.stderr
    return {
        entry.split()[0]: " ".join(entry.split())
        for entry in re.split(r"\n(?=  -)", result.stdout.split("options:", 1)[1])
        if entry.strip()
    }


def check_help_defaults(name: str, defaults: list[tuple[str, str]]) -> None:
    """Each (option, default) of `defaults` ends its entry in the `--help` of command `name`."""
    entries = help_entries(name)
    for option, default in defaults:
        assert entries[option].endswith(f"(default: {default})"), entries[option]


def check_stopped_after_restart(stopped: tuple[int, list[str | None], str], victim: int) -> None:
    """What Server.stop returned for a server whose worker `victim` was killed (SIGKILL) and
    restarted: a clean stop, and one warning on stderr that says so."""
    status, rest, err = stopped
    assert (status, rest) == (0, ["server stopped"])
    killed = (
        rf"{LOG_HEAD.pattern}WARNING kelmo\.serving {SERVER}worker=0 "
        rf"worker \d \(pid {victim}\) was killed by signal 9 \(SIGKILL\); restarting in 0\.1 s\n"
    )
    assert re.fullmatch(killed, err), err


# The start of a log record in text form: the time, then the level.
LOG_HEAD = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")
# The server a record names, after its logger: a command and its port ("rooms:40123").
SERVER = r"server=\S+:\d+ "
ROUTINE = re.compile(
    "^" + LOG_HEAD.pattern + r"(DEBUG|INFO) kelmo\.\w+ (?:" + SERVER + r")?worker=\d+ .*\n",
    re.MULTILINE,
)


def without_routine(err: str) -> str:
    """A server's stderr without its records of routine events (INFO and DEBUG, one line
    each): what is left is every warning, error and traceback, and anything not logged."""
    return ROUTINE.sub("", err)


def winner_of(cells) -> str | None:
    a, b = bm.material(cells, "A")
    return None if a == b else ("A" if a > b else "B")


# -- an example server in a process of its own; the room server's clients and games ---------


class Server:
    """An example server on a free loopback port, in a process of its own: `command` (the room
    server unless given) with `--port 0` and `args`. Ready once it has printed that it listens;
    `port` and `url` say where."""

    def __init__(self, *args: str, program: list[str] | None = None) -> None:
        self.process = subprocess.Popen(
            [*(program or command("kelmo-rooms")), "--port", "0", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        # Read as it comes, so that a server with much to log never waits for the test.
        self.errors: list[str] = []
        self.error_lines: queue.Queue[str] = queue.Queue()
        self.errors_thread = threading.Thread(target=self._pump_errors, daemon=True)
        self.errors_thread.start()
        first = self.next_line()
        m = re.fullmatch(
            r"listening on 127\.0\.0\.1:(\d+)( \(\d+ workers\))?(, ops on 127\.0\.0\.1:(\d+))?",
            first or "",
        )
        if m is None:
            self.process.kill()
            self.process.wait()
            self.errors_thread.join(HANG_GUARD)
            pytest.fail(f"server did not start: {first!r} {''.join(self.errors)}")
        self.port = int(m.group(1))
        # Where the ops endpoints are, given --ops-port.
        self.ops_port = int(m.group(4)) if m.group(4) else None
        self.url = f"http://127.0.0.1:{self.port}"

    def _pump(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _pump_errors(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.errors.append(line)
            self.error_lines.put(line)

    def next_error_line(self) -> str:
        try:
            return self.error_lines.get(timeout=HANG_GUARD)
        except queue.Empty:
            self.process.kill()
            pytest.fail("server printed nothing on stderr")

    def next_line(self) -> str | None:
        try:
            return self.lines.get(timeout=HANG_GUARD)
        except queue.Empty:
            self.process.kill()
            pytest.fail("server printed nothing")

    def workers(self) -> list[int]:
        """The worker processes' ids; the server's own with a single worker."""
        return serving.worker_pids(self.process.pid)

    def stop(
        self, signum: int | None = signal.SIGINT, drained: Callable[[], None] | None = None
    ) -> tuple[int, list[str | None], str]:
        """Signals the server (None: it stops by itself) and returns its exit status,
        remaining output and stderr less the routine log records (the whole of it is left in
        `log`). With `drained`, the signal is SIGTERM twice: `drained` returns once the first
        has started a drain."""
        if drained is not None:
            self.process.send_signal(signal.SIGTERM)
            drained()
            signum = signal.SIGTERM
        if signum is not None:
            self.process.send_signal(signum)
        try:
            status = self.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail("server did not stop")
        rest = []
        while (line := self.next_line()) is not None:
            rest.append(line)
        self.errors_thread.join(HANG_GUARD)
        self.log = "".join(self.errors)
        return status, rest, without_routine(self.log)

    def wait_for_drain(self) -> None:
        """Returns once a ping of the room server answers that it drains."""
        for _ in range(int(HANG_GUARD / POLL)):
            try:
                client = Client(self.port)
            except ConnectionRefusedError:
                return  # stopped already: drained and done
            try:
                client.send(op="ping")
                if client.receive() == DRAINING_PONG:
                    return
            except OSError:
                return
            finally:
                client.close()
            time.sleep(POLL)
        pytest.fail("the server never drained")

    def wait_for_unready(self) -> None:
        """Returns once the web game's /readyz answers 503 (it drains)."""
        for _ in range(int(HANG_GUARD / POLL)):
            try:
                with urllib.request.urlopen(self.url + "/readyz", timeout=HANG_GUARD):
                    pass
            except urllib.error.HTTPError as answer:
                if answer.code == 503:
                    return
            except OSError:
                return  # stopped already
            time.sleep(POLL)
        pytest.fail("the server never drained")


def serve(*args: str) -> Server:
    """The web game, as Server starts the room server."""
    return Server(*args, program=command("kelmo-web"))


@contextmanager
def running(server: Server, signum: int | None = signal.SIGINT) -> Iterator[Server]:
    """`server` for the block, then stopped (by `signum`; None: it stops by itself), and the
    stop must be clean: exit status 0, and nothing on stderr but routine records."""
    try:
        yield server
    finally:
        status, _, err = server.stop(signum)
    assert (status, err) == (0, ""), err


def run(script: Callable[[Any], Awaitable[Any]], timeout: float = HANG_GUARD) -> Any:
    """Runs `script(session)` with an aiohttp client session of its own, bounded by
    `timeout`; what it returns."""
    import aiohttp  # only the web game's tests need it

    async def main() -> Any:
        # Every WebSocket holds its connection: no pool limit.
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
            return await script(session)

    return asyncio.run(asyncio.wait_for(main(), timeout=timeout))


# A source's rate in the tests of reconnecting, and its refusal.
RECONNECTS = 40
SOURCE_RATE = 5
OVER_SOURCE_RATE = f"more than {SOURCE_RATE} requests a second from your address: closing"


class ServerThread:
    """The web game served from a thread of this process, so the test can see its rooms."""

    def __init__(self, options, routes: Callable[[Any], None] = lambda app: None) -> None:
        """`routes(app)` adds to the app before it is served (records.add_routes)."""
        from kelmo_server import web as web_server  # needs aiohttp

        self.web = web_server
        self.app = web_server.create_app(options)
        routes(self.app)
        sock = serving.bound_socket("127.0.0.1", 0, reuse_port=False)
        self.url = f"http://127.0.0.1:{sock.getsockname()[1]}"
        self.loop = asyncio.new_event_loop()
        self.stopping = asyncio.Event()
        self.thread = threading.Thread(target=self._run, args=(sock,), daemon=True)
        self.thread.start()

    def _run(self, sock) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self.web.serve(self.app, sock, self.stopping))

    def rooms(self) -> dict:
        """The connections that have joined a game, by room code."""
        clients = self.app[self.web.CLIENTS]
        return {client.code: client for client in clients if client.game is not None}

    def stop(self) -> None:
        self.loop.call_soon_threadsafe(self.stopping.set)
        self.thread.join(HANG_GUARD)
        assert not self.thread.is_alive()


def told(event: Any) -> Any:
    """`event`, checked against the vocabulary both servers speak (protocol.EVENTS and
    protocol.Code): a known event with only the fields it declares, and a known code."""
    from kelmo_server import protocol

    assert isinstance(event, dict) and event.get("event") in protocol.EVENTS, event
    assert set(event) - {"event"} <= set(protocol.EVENTS[event["event"]].fields), event
    if "code" in event:
        assert event["code"] in set(protocol.Code), event
    return event


def error(message: str, code: str) -> dict:
    """The "error" event with `message` and `code`, as both servers send it."""
    return {"event": "error", "code": code, "message": message}


class Client:
    """One connection speaking the server's protocol: a JSON object per line."""

    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD)
        self.stream = self.sock.makefile("rwb")

    def send_raw(self, data: bytes) -> None:
        self.stream.write(data)
        self.stream.flush()

    def send(self, **request) -> None:
        self.send_raw(json.dumps(request).encode() + b"\n")

    def receive(self) -> dict | None:
        line = self.stream.readline()
        return told(json.loads(line)) if line else None

    def close(self) -> None:
        self.stream.close()
        self.sock.close()


class RoomGame:
    """A client's game in a room, every event checked against the model. It joins at once and
    reads up to the client's first turn; `step` plays the first legal move and reads up to the
    next turn, `finish` plays on until the game is over."""

    def __init__(self, client, side: str, depth: int, room: str | None) -> None:
        """`client` has the send and receive of Client; `room` None lets the server name it
        (the web game's protocol)."""
        self.client, self.side = client, side
        named = {} if room is None else {"room": room}
        client.send(op="join", **named, depth=depth, side=side)
        joined = client.receive()
        assert joined is not None
        assert {k: joined[k] for k in ("event", *named, "depth", "side")} == {
            "event": "joined",
            **named,
            "depth": depth,
            "side": side,
        }
        self.cells = bm.parse(joined["board"])
        self.to_move = "A"
        self.legal: list[str] = []
        self.over: dict | None = None
        self.read_to_turn()

    def read_to_turn(self) -> None:
        while (event := self.client.receive()) is not None and event["event"] == "moved":
            assert event["by"] == self.to_move
            assert bm.verdict(self.cells, event["move"], self.to_move) is None
            self.cells = bm.apply(self.cells, event["move"])
            assert event["board"] == bm.render(self.cells)
            self.to_move = bm.other(self.to_move)
        if event is not None and event["event"] == "turn":
            assert self.to_move == self.side
            assert event["legal"] == bm.legal_strings(self.cells, self.side)
            self.legal = event["legal"]
            return
        assert event is not None and event["event"] == "over", event
        self.over = event

    def step(self) -> None:
        assert self.over is None
        self.client.send(op="move", move=self.legal[0])
        self.read_to_turn()

    def finish(self):
        while self.over is None:
            self.step()
        return self.cells, self.over


def play_room(client: Client, side: str, depth: int, room: str):
    """Joins `room` and plays the first legal move on each turn until the game is over,
    checking every event against the model. Returns the final position and the end event."""
    return RoomGame(client, side, depth, room).finish()


def check_end(cells, over: dict) -> None:
    """The end event agrees with the model's final position."""
    assert over["material"] == dict(zip("AB", bm.material(cells, "A"), strict=True))
    assert over["winner"] == winner_of(cells)
    assert any(over["reason"].endswith(end) for end in GAME_ENDS)


# -- the web game's WebSocket (an aiohttp client) -------------------------------------------


async def receive(ws) -> dict[str, Any]:
    """The next message of an aiohttp WebSocket, which must be a JSON event."""
    import aiohttp  # only the web game's tests need it

    message = await ws.receive()
    assert message.type == aiohttp.WSMsgType.TEXT, message
    return told(json.loads(message.data))


async def join(ws, **fields) -> dict[str, Any]:
    await ws.send_json({"op": "join", **fields})
    joined = await receive(ws)
    assert joined["event"] == "joined", joined
    return joined


async def play_game(ws, side: str, depth: int, max_depth: int, pick=lambda legal: legal[0]):
    """Plays a whole web game from `join` on a server whose depth limit is `max_depth`,
    checking every event against the model; the final position."""
    joined = await join(ws, side=side, depth=depth)
    assert {k: joined[k] for k in ("depth", "side", "max_depth")} == {
        "depth": depth,
        "side": side,
        "max_depth": max_depth,
    }
    cells = bm.parse(joined["board"])
    assert all(state == bm.UP for state, _, _ in cells)
    check_position(joined, cells)
    to_move = "A"
    while (event := await receive(ws))["event"] in ("moved", "turn"):
        if event["event"] == "moved":
            assert event["by"] == to_move
            assert bm.verdict(cells, event["move"], to_move) is None
            cells = bm.apply(cells, event["move"])
            check_position(event, cells)
            to_move = bm.other(to_move)
        else:
            assert to_move == side
            assert event["legal"] == bm.legal_strings(cells, side)
            await ws.send_json({"op": "move", "move": pick(event["legal"])})
    assert event["event"] == "over", event
    a, b = bm.material(cells, "A")
    assert event["material"] == {"A": a, "B": b}
    assert event["winner"] == winner_of(cells)
    assert any(event["reason"].endswith(end) for end in GAME_ENDS)
    return cells


def check_position(event, cells) -> None:
    assert event["board"] == bm.render(cells)
    names = {bm.UP: "up", bm.DOWN: "down", bm.EMPTY: "empty"}
    assert event["squares"] == [
        {"square": n, "state": names[state], "owner": owner, "kind": kind}
        for n, (state, owner, kind) in zip(bm.NAMES, cells, strict=True)
    ]
    a, b = bm.material(cells, "A")
    assert event["material"] == {"A": a, "B": b}


def raw_websocket(port: int, receive_buffer: int | None = None) -> socket.socket:
    """A WebSocket to the web game on 127.0.0.1:`port`, upgraded by hand on a plain socket, for
    what a well-behaved client never does (reset at once, read nothing); `receive_buffer` sets
    its SO_RCVBUF."""
    sock = socket.socket()
    try:
        if receive_buffer is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(HANG_GUARD)
        sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(
            f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n".encode()
        )
        assert sock.recv(4096).startswith(b"HTTP/1.1 101 ")
    except BaseException:
        sock.close()
        raise
    return sock


def text_frame(message: dict) -> bytes:
    """`message` as one masked WebSocket text frame, as a client sends it."""
    data = json.dumps(message).encode()
    assert len(data) < 1 << 16
    # The length in the first length field, or in the 16 bits after 126.
    length = (
        bytes([0x80 | len(data)])
        if len(data) < 126
        else bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    )
    mask = os.urandom(4)
    return bytes([0x81]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


# -- processes and their sockets, from /proc ------------------------------------------------


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def connection_owner(client: socket.socket, pids: list[int]) -> int | None:
    """Which of `pids` holds the server's end of the loopback connection `client`."""
    return owner_of_ports(client.getpeername()[1], client.getsockname()[1], pids)


def owner_of_ports(server_port: int, client_port: int, pids: list[int]) -> int | None:
    """Which of `pids` holds the server's end of the loopback connection between the ports."""
    inode = None
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            if (local, remote) == (server_port, client_port):
                inode = fields[9]
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                    return pid
            except OSError:
                continue
    return None


def free_port() -> int:
    """A loopback port nobody listens on just now."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class ThreadedServer:
    """An asyncio server on 127.0.0.1 in a thread of its own, for a stand-in that a test's
    subject (HAProxy, a client) talks to: each connection is given to `answer`; `port` says
    where it listens, `close` stops it."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        assert ready.wait(HANG_GUARD)

    def _run(self, ready: threading.Event) -> None:
        async def main() -> None:
            self.stop = asyncio.Event()
            server = await asyncio.start_server(self.answer, "127.0.0.1", 0)
            self.port = server.sockets[0].getsockname()[1]
            ready.set()
            async with server:
                await self.stop.wait()

        self.loop.run_until_complete(main())

    async def answer(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        raise NotImplementedError

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.stop.set)
        self.thread.join(HANG_GUARD)
