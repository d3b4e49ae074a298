"""examples/haproxy/: two servers on loopback ports behind one HAProxy address, in TCP mode for
the room server and HTTP mode (WebSocket) for the web game. When one server stops, its players
are told, new games go to the other, and the other's games go on."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import re
import signal
import threading
import time
import urllib.parse
from dataclasses import dataclass

import pytest
from support import (
    HANG_GUARD,
    Client,
    RoomGame,
    Server,
    check_end,
    command,
    free_port,
    require,
)
from support.proxies import HAPROXY, HAProxy

aiohttp = require("aiohttp")

# scripts/test and CI install HAProxy; elsewhere the test says what is missing.
pytestmark = pytest.mark.skipif(
    HAPROXY is None and not os.environ.get("CI"), reason="needs Debian's haproxy package"
)
POLL = 0.05
GAMES = 4


class WebClient:
    """A WebSocket of the web game, with the send and receive of the line client."""

    def __init__(self, port: int, room: str | None = None) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.session, self.ws = self.call(self.open(port, room))

    async def open(self, port: int, room: str | None):
        session = aiohttp.ClientSession()
        query = "" if room is None else "?" + urllib.parse.urlencode({"room": room})
        return session, await session.ws_connect(f"http://127.0.0.1:{port}/ws{query}")

    def call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(HANG_GUARD)

    def send(self, **request) -> None:
        self.call(self.ws.send_json(request))

    def receive(self) -> dict | None:
        message = self.call(self.ws.receive())
        return json.loads(message.data) if message.type == aiohttp.WSMsgType.TEXT else None

    def local_port(self) -> int:
        return self.ws.get_extra_info("sockname")[1]

    def close(self) -> None:
        self.call(self.ws.close())
        self.call(self.session.close())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(HANG_GUARD)
        self.loop.close()


class LineClient(Client):
    def local_port(self) -> int:
        return self.sock.getsockname()[1]


@dataclass(frozen=True)
class Setup:
    """What differs between the two kinds of server behind HAProxy."""

    config: str
    command: list[str]
    bind: str
    server_variables: tuple[str, str]
    names: tuple[str, str]
    client: type
    room: bool  # whether a join names its room
    # What each server is started with besides the test's own options: games in memory only,
    # each server's its own (test_kept_games and the chaos run have them outlive their server).
    server_args: tuple[str, ...] = ("--store", "none")


ROOMS = Setup(
    "room.cfg",
    command("kelmo-rooms"),
    "KELMO_ROOM_BIND",
    ("KELMO_ROOM_SERVER_1", "KELMO_ROOM_SERVER_2"),
    ("room1", "room2"),
    LineClient,
    room=True,
    # The config's PROXY header names the client; the servers believe it from this proxy only.
    server_args=("--trusted-proxy", "127.0.0.1", "--store", "none"),
)
WEB = Setup(
    "web.cfg",
    command("kelmo-web"),
    "KELMO_WEB_BIND",
    ("KELMO_WEB_SERVER_1", "KELMO_WEB_SERVER_2"),
    ("web1", "web2"),
    WebClient,
    room=False,
)


@contextlib.contextmanager
def two_servers_behind_haproxy(
    setup: Setup, tmp_path, *args: str, proxy_env: dict[str, str] | None = None
):
    """Two servers started with `args`, HAProxy in front of them with both UP (and
    `proxy_env` in its environment), a function that plays a game through it up to its first
    turn: (the game, the server it went to), and HAProxy's port."""
    servers = [
        Server("--max-depth", "2", *args, *setup.server_args, program=setup.command)
        for _ in range(2)
    ]
    front = free_port()
    env = {setup.bind: f"127.0.0.1:{front}"}
    env.update({v: f"127.0.0.1:{s.port}" for v, s in zip(setup.server_variables, servers)})
    env.update(proxy_env or {})
    proxy = HAProxy(setup.config, env, str(tmp_path / "haproxy.sock"))
    clients = []

    def game(n: int) -> tuple[RoomGame, str]:
        client = setup.client(front)
        clients.append(client)
        played = RoomGame(client, "AB"[n % 2], 2, f"through-{n}" if setup.room else None)
        return played, proxy.server_of(client.local_port())

    try:
        proxy.wait_for(dict.fromkeys(setup.names, "UP"))
        yield servers, proxy, game, front
    finally:
        for client in clients:
            client.close()
        proxy.stop()
        for server in servers:
            if server.process.poll() is None:
                server.stop()


@pytest.mark.parametrize("setup", [ROOMS, WEB], ids=["tcp-room-server", "http-web-game"])
def test_games_move_to_the_other_server_when_one_stops(setup, tmp_path):
    first, second = setup.names
    with two_servers_behind_haproxy(setup, tmp_path) as (servers, proxy, game, _):
        games = [game(n) for n in range(GAMES)]
        assert {server for _, server in games} == {first, second}  # least connections

        status, _, _ = servers[0].stop(signal.SIGINT)
        assert status == 0
        for played, server in games:
            if server == first:
                # Its server told it why, through HAProxy, before the close.
                shutdown = played.client.receive()
                assert shutdown == {
                    "event": "error",
                    "code": "shutting_down",
                    "message": "server shutting down",
                }
                assert played.client.receive() is None

        proxy.wait_for({first: "DOWN", second: "UP"})
        later = [game(n) for n in range(GAMES, 2 * GAMES)]
        assert {server for _, server in later} == {second}
        for played, server in games + later:
            if server == second:
                check_end(*played.finish())


@pytest.mark.parametrize("setup", [ROOMS, WEB], ids=["tcp-room-server", "http-web-game"])
def test_a_draining_server_gets_no_new_game_while_its_own_play_on(setup, tmp_path):
    first, second = setup.names
    # A drain far longer than the test may take: the first server stops when its games end.
    # So is the check's timeout: only an answer that fails the check can mark the server DOWN
    # in time, not a check that waits out its timeout.
    with two_servers_behind_haproxy(
        setup,
        tmp_path,
        "--drain-seconds",
        "600",
        proxy_env={"KELMO_HAPROXY_CHECK_TIMEOUT": "10m"},
    ) as (servers, proxy, game, _):
        games = [game(n) for n in range(GAMES)]
        assert {server for _, server in games} == {first, second}

        servers[0].process.send_signal(signal.SIGTERM)
        # Its health check fails while its games go on.
        proxy.wait_for({first: "DOWN", second: "UP"})
        later = [game(n) for n in range(GAMES, 2 * GAMES)]
        assert {server for _, server in later} == {second}
        for played, server in games:
            if server == first:
                check_end(*played.finish())
                assert played.client.receive() == {
                    "event": "error",
                    "code": "shutting_down",
                    "message": "server shutting down",
                }
                assert played.client.receive() is None
        assert servers[0].stop(None) == (0, ["server stopped"], "")
        for played, server in games + later:
            if server == second:
                check_end(*played.finish())
    # HAProxy, stopped by now, said so once: not on stdout and again on stderr.
    downs = [line for line in proxy.output if f"/{first} is DOWN" in line]
    assert len(downs) == 1, downs


# -- rooms shared through HAProxy --------------------------------------------------------------

SHARED_CODES = [f"shared-{n}" for n in range(6)]


def read_until(client, kind: str) -> list[dict]:
    """The events `client` receives up to and with the first of `kind`."""
    events = []
    while (event := client.receive()) is not None:
        events.append(event)
        if event["event"] == kind:
            return events
    raise AssertionError(f"the connection ended before a {kind!r} event: {events}")


def wait_for_rooms_logged(server: Server, codes: set[str]) -> None:
    """Returns once the rooms named in the server's log are `codes`; fails if another shows."""
    for _ in range(int(HANG_GUARD / POLL)):
        logged = set(re.findall(r" room=(\S+) ", "".join(server.errors)))
        assert logged <= codes, logged
        if logged == codes:
            return
        time.sleep(POLL)
    pytest.fail(f"the server's log never named rooms {codes}: {''.join(server.errors)}")


def wait_for_logged(servers: list[Server], record: re.Pattern[str]) -> None:
    for _ in range(int(HANG_GUARD / POLL)):
        if any(record.search("".join(server.errors)) for server in servers):
            return
        time.sleep(POLL)
    pytest.fail(f"no server logged {record.pattern!r}")


def join_shared(setup: Setup, front: int, code: str):
    """A connection through HAProxy that joins person room `code`, and its `joined`: the room
    server's names the room in its join, the web's in its URL."""
    if setup.room:
        client = setup.client(front)
        client.send(op="join", room=code, depth=2, opponent="person")
    else:
        client = setup.client(front, room=code)
        client.send(op="join", depth=2, opponent="person")
    return client, client.receive()


# What a server logs when a worker passes a connection on (the web at DEBUG only).
HANDED = re.compile(r" handed .*\bto_worker=\d")
HANDED_LOGGING = {ROOMS.config: (), WEB.config: ("--log-level", "DEBUG")}


@dataclass
class SharedRoom:
    """Two players and a watcher of room `code`, each on a connection through HAProxy, and the
    server each connection went to."""

    code: str
    members: dict[str, LineClient | WebClient]
    servers: dict[str, str]

    @classmethod
    def join(cls, setup: Setup, front: int, proxy: HAProxy, code: str) -> SharedRoom:
        members, servers = {}, {}
        for expected in ("A", "B", "watching"):
            client, joined = join_shared(setup, front, code)
            assert joined is not None and joined["event"] == "joined", joined
            # Had the proxy sent them to different servers, each would have found a new room.
            assert (joined["room"], joined["side"]) == (code, expected), joined
            members[expected] = client
            servers[expected] = proxy.server_of(client.local_port())
        return cls(code, members, servers)

    def play_one_move(self, side: str) -> None:
        """`side` plays its first legal move, which everyone else in the room sees."""
        legal = read_until(self.members[side], "turn")[-1]["legal"]
        self.members[side].send(op="move", move=legal[0])
        for name, client in self.members.items():
            moved = read_until(client, "moved")[-1]
            assert (moved["by"], moved["move"]) == (side, legal[0]), (name, moved)

    def close(self) -> None:
        for client in self.members.values():
            client.close()


@pytest.mark.parametrize("workers", ["1", "3"])
@pytest.mark.parametrize("setup", [ROOMS, WEB], ids=["tcp-room-server", "http-web-game"])
def test_players_and_watchers_of_a_room_reach_its_server_and_a_killed_one_takes_only_its_own(
    setup, workers, tmp_path
):
    """HAProxy picks the server by the room's code, and inside a server of several workers the
    one that accepts a connection passes it to the room's."""
    first, second = setup.names
    logging = HANDED_LOGGING[setup.config]
    with two_servers_behind_haproxy(setup, tmp_path, "--workers", workers, *logging) as (
        servers,
        proxy,
        _,
        front,
    ):
        rooms = [SharedRoom.join(setup, front, proxy, code) for code in SHARED_CODES]
        try:
            for room in rooms:
                assert len(set(room.servers.values())) == 1, room.servers
                room.play_one_move("A")
            where = {room.code: room.servers["A"] for room in rooms}
            assert set(where.values()) == {first, second}, where
            # Each server's own log names the rooms it holds: its own codes, no other.
            for name, server in zip(setup.names, servers, strict=True):
                own = {code for code, held_by in where.items() if held_by == name}
                wait_for_rooms_logged(server, own)
            if workers != "1":
                # Some connections were accepted by a worker that did not own their room.
                wait_for_logged(servers, HANDED)

            # The whole server at once, as when its machine goes: its workers, then it.
            for pid in dict.fromkeys([*servers[0].workers(), servers[0].process.pid]):
                os.kill(pid, signal.SIGKILL)
            servers[0].process.wait(timeout=HANG_GUARD)
            for room in rooms:
                if where[room.code] == first:
                    for client in room.members.values():
                        # What was on its way before the kill, then the end.
                        while (event := client.receive()) is not None:
                            assert event["event"] == "turn", event
                else:
                    room.play_one_move("B")
            proxy.wait_for({first: "DOWN", second: "UP"})
            # The dead server's codes now lead to the other, as new rooms; the other's stay.
            for room in rooms:
                client, joined = join_shared(setup, front, room.code)
                assert proxy.server_of(client.local_port()) == second
                expected = "A" if where[room.code] == first else "watching"
                assert (joined["event"], joined["side"]) == ("joined", expected), joined
                client.close()
        finally:
            for room in rooms:
                room.close()
