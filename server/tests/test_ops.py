"""What an operator sees and does: the log records, /healthz, /readyz and /metrics, and a drain
on SIGTERM that lets the games in progress finish."""

from __future__ import annotations

import asyncio
import itertools
import json
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families
from support import (
    DRAINING_PONG,
    HANG_GUARD,
    LOG_HEAD,
    Client,
    RoomGame,
    Server,
    check_end,
    command,
    connection_owner,
    error,
    free_port,
    owner_of_ports,
    receive,
    require,
)

from kelmo_server.protocol import SERVER_RESTARTING, Code

aiohttp = require("aiohttp")

SHUTTING_DOWN = {"event": "error", "code": "shutting_down", "message": "server shutting down"}
DRAINING = {
    "event": "error",
    "code": "draining",
    "message": "server draining: no new games here, try again",
}
# Long enough that a server which waited it out would trip the tests' hang guard: a drain that
# ends with its last game shows by the test finishing at all.
LONG_DRAIN = "600"
# Games played as fast as the server answers, all from 127.0.0.1: one address whose share of
# requests must hold them.
QUICK = ("--max-depth", "2", "--rate", "1000", "--per-source-rate", "1000")
SPREAD_ATTEMPTS = 60
GAMES_AT_ONCE = 6


def get(url: str) -> tuple[int, str]:
    try:
        with urllib.request.urlopen(url, timeout=HANG_GUARD) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as answer:
        return answer.code, answer.read().decode()


def samples(url: str) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    """A scrape of /metrics: each kelmo sample by its name and labels."""
    status, text = get(url + "/metrics")
    assert status == 200
    return {
        (s.name, tuple(sorted(s.labels.items()))): s.value
        for family in text_string_to_metric_families(text)
        for s in family.samples
        if s.name.startswith("kelmo_")
    }


class CountingClient(Client):
    """A room client that counts the moves it is told of, and those of the computer."""

    def __init__(self, port: int, side: str) -> None:
        super().__init__(port)
        self.side, self.plies, self.searches = side, 0, 0

    def receive(self) -> dict | None:
        event = super().receive()
        if event is not None and event["event"] == "moved":
            self.plies += 1
            self.searches += event["by"] != self.side
        return event


def rooms_server(*args: str) -> tuple[Server, str]:
    """A room server with its ops endpoints; the server and the endpoints' URL."""
    ops = free_port()
    return Server(*QUICK, "--ops-port", str(ops), *args), f"http://127.0.0.1:{ops}"


# -- the drain ------------------------------------------------------------------------------


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_drained_room_server_refuses_new_games_and_lets_the_game_in_progress_finish(workers):
    srv, ops = rooms_server("--workers", workers, "--drain-seconds", LONG_DRAIN)
    game = RoomGame(Client(srv.port), "A", 2, "goes-on")
    idle = Client(srv.port)
    idle.send(op="ping")
    assert idle.receive() == {"event": "pong"}
    assert get(ops + "/readyz") == (200, "ready\n")
    assert samples(ops)[("kelmo_draining", ())] == 0
    try:
        srv.process.send_signal(signal.SIGTERM)
        # A connection with no game is let go at once.
        assert idle.receive() == SHUTTING_DOWN
        assert idle.receive() is None
        srv.wait_for_drain()
        assert get(ops + "/readyz") == (503, "draining\n")
        assert samples(ops)[("kelmo_draining", ())] == 1
        assert get(ops + "/healthz") == (200, "ok\n")
        newcomer = Client(srv.port)
        newcomer.send(op="join", room="late", depth=1)
        assert newcomer.receive() == DRAINING
        newcomer.send(op="ping")  # still connected
        assert newcomer.receive() == DRAINING_PONG
        # The game plays on to its end, then its connection is let go.
        check_end(*game.finish())
        assert game.client.receive() == SHUTTING_DOWN
        assert game.client.receive() is None
        # With its last game over the server stops (not after the drain's 600 s), telling the
        # newcomer too.
        assert newcomer.receive() == SHUTTING_DOWN
        status, rest, err = srv.stop(None)
    finally:
        for client in (game.client, idle):
            client.close()
    assert (status, rest, err) == (0, ["server stopped"], "")


# A stop ends the games left without a store; with one it keeps them for the next server.
CUT_OFF = [
    (
        ("--store", "none"),
        SHUTTING_DOWN,
        'game ended result=abandoned reason="server shutting down"',
    ),
    ((), error(SERVER_RESTARTING, Code.SERVER_RESTARTING), "game given up"),
]


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize(("store", "told", "logged"), CUT_OFF, ids=["memory", "kept"])
def test_a_game_still_going_when_the_drain_time_is_up_is_cut_off(
    workers, store, told, logged, tmp_path
):
    srv, _ = rooms_server("--workers", workers, "--drain-seconds", "1", *store)
    game = RoomGame(Client(srv.port), "A", 2, "slow")
    try:
        # The player never moves again: after a second the server gives up on it.
        srv.process.send_signal(signal.SIGTERM)
        assert game.client.receive() == told
        assert game.client.receive() is None
        status, rest, err = srv.stop(None)
    finally:
        game.client.close()
    assert (status, rest, err) == (0, ["server stopped"], "")
    ended = [
        line for line in srv.log.splitlines() if " game ended " in line or " game given up " in line
    ]
    assert len(ended) == 1
    assert logged in ended[0]


def web_server(*args: str) -> Server:
    return Server(*QUICK, *args, program=command("kelmo-web"))


async def web_game_to_first_turn(session, url: str, depth: int = 2):
    ws = await session.ws_connect(url + "/ws")
    await ws.send_json({"op": "join", "depth": depth, "side": "A"})
    assert (await receive(ws))["event"] == "joined"
    turn = await receive(ws)
    assert turn["event"] == "turn"
    return ws, turn


async def finish_web_game(ws, turn) -> dict:
    while True:
        await ws.send_json({"op": "move", "move": turn["legal"][0]})
        while (event := await receive(ws))["event"] == "moved":
            pass
        if event["event"] == "over":
            return event
        turn = event


async def closed_with(ws) -> tuple[int, str]:
    message = await ws.receive()
    assert message.type == aiohttp.WSMsgType.CLOSE, message
    return message.data, message.extra


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_drained_web_game_refuses_new_players_and_lets_the_game_in_progress_finish(workers):
    srv = web_server("--workers", workers, "--drain-seconds", LONG_DRAIN)

    async def script():
        async with aiohttp.ClientSession() as session:
            playing, turn = await web_game_to_first_turn(session, srv.url)
            idle = await session.ws_connect(srv.url + "/ws")
            assert get(srv.url + "/readyz") == (200, "ready\n")
            srv.process.send_signal(signal.SIGTERM)
            assert await receive(idle) == SHUTTING_DOWN
            assert await closed_with(idle) == (1001, "server shutting down")
            await asyncio.to_thread(srv.wait_for_unready)
            assert get(srv.url + "/healthz") == (200, "ok\n")
            late = await session.ws_connect(srv.url + "/ws")
            assert await receive(late) == DRAINING
            assert await closed_with(late) == (1013, DRAINING["message"])
            over = await finish_web_game(playing, turn)
            assert await receive(playing) == SHUTTING_DOWN
            assert await closed_with(playing) == (1001, "server shutting down")
            return over

    over = asyncio.run(asyncio.wait_for(script(), HANG_GUARD))
    assert over["event"] == "over"
    status, rest, err = srv.stop(None)
    assert (status, rest, err) == (0, ["server stopped"], "")


# -- logs -----------------------------------------------------------------------------------

TEXT_RECORD = re.compile(
    LOG_HEAD.pattern + r"(?P<level>[A-Z]+) (?P<logger>kelmo\.\w+) (?:server=(?P<server>\S+) )?"
    r"worker=(?P<worker>\d+)(?: room=(?P<room>\S+))?(?: client=(?P<client>\S+))?"
    r"(?: proxy=(?P<proxy>\S+))? (?P<rest>.*)"
)


def text_fields(line: str) -> dict:
    """A text record as the JSON one would be: its message and fields."""
    m = TEXT_RECORD.fullmatch(line)
    assert m, line
    record = {k: v for k, v in m.groupdict().items() if v is not None and k != "rest"}
    record["worker"] = int(record["worker"])
    words = re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)|(\S+)', m["rest"])
    record["message"] = " ".join(w for _, _, w in words if w)
    for key, value, _ in words:
        if key:
            record[key] = json.loads(value) if value.startswith('"') else value
    return record


@pytest.mark.parametrize("form", ["text", "json"])
def test_one_game_is_a_handful_of_records_naming_server_worker_room_and_client(form):
    srv = Server(*QUICK, "--log-format", form)
    client = CountingClient(srv.port, "B")
    try:
        cells, over = RoomGame(client, "B", 2, "logged").finish()
        client.send(op="nonsense")
        client.receive()
        peer = f"127.0.0.1:{client.sock.getsockname()[1]}"
    finally:
        client.close()
    srv.stop()
    check_end(cells, over)
    lines = srv.log.splitlines()
    records = [text_fields(line) if form == "text" else json.loads(line) for line in lines]
    assert all(r["worker"] == 0 for r in records)
    # Two servers in one terminal are told apart by their command and port.
    assert all(r["server"] == f"rooms:{srv.port}" for r in records)
    mine = [r for r in records if r.get("client") == peer]
    messages = [r["message"] for r in mine]
    assert messages == [
        "connection opened",
        "game started",
        "game ended",
        "protocol error",
        "connection closed",
    ]
    started, ended = mine[1], mine[2]
    assert (started["room"], int(started["depth"]), started["side"]) == ("logged", 2, "B")
    assert ended["room"] == "logged"
    assert ended["result"] == (over["winner"] or "draw")
    assert ended["reason"] == over["reason"]
    assert int(ended["plies"]) == client.plies
    # Moves are not news: nothing on the log names one.
    assert not any(r["message"].startswith("move") for r in records)


@pytest.mark.parametrize("form", ["text", "json"])
def test_an_exception_is_logged_with_its_traceback(form):
    source = (
        "import sys; from kelmo_server import logs, serving\n"
        f"logs.setup({form!r})\n"
        "def worker(sock, ready):\n"
        "    raise OSError('no room at the inn')\n"
        "sys.exit(serving.serve(worker, '127.0.0.1', 0, 2))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=HANG_GUARD
    )
    assert result.returncode == 1
    if form == "json":
        records = [json.loads(line) for line in result.stderr.splitlines()]
        failed = [r for r in records if r["message"] == "worker failed"]
        assert failed and all(r["level"] == "ERROR" and r["worker"] in (1, 2) for r in failed)
        assert all(
            r["exception"].startswith("Traceback (most recent call last):")
            and r["exception"].endswith("OSError: no room at the inn")
            for r in failed
        )
    else:
        assert re.search(
            r"ERROR kelmo\.serving server=kelmo:\d+ worker=[12] worker failed\nTraceback \(most recent call last\):"
            r"\n(.*\n)*OSError: no room at the inn\n",
            result.stderr,
        ), result.stderr


# -- metrics --------------------------------------------------------------------------------


def test_metrics_count_games_searches_refusals_and_protocol_errors():
    srv, ops = rooms_server("--max-rooms", "1")
    first = CountingClient(srv.port, "A")
    second = CountingClient(srv.port, "B")
    try:
        _, over_a = RoomGame(first, "A", 2, "one").finish()
        _, over_b = RoomGame(second, "B", 1, "two").finish()
        second.send(op="join", room="three", depth=2)  # the room is open meanwhile
        assert second.receive()["event"] == "joined"
        first.send(op="join", room="four", depth=1)
        assert first.receive()["event"] == "error"  # one room at most
        first.send(op="join", room="four", depth=3)
        assert first.receive()["event"] == "error"  # deeper than --max-depth
        first.send(op="join", room="four", depth=0)
        assert first.receive()["event"] == "error"  # no depth at all
        first.send_raw(b"{not json\n")
        assert first.receive()["event"] == "error"
        scraped = samples(ops)
    finally:
        first.close()
        second.close()
        srv.stop()
    results: dict[str, float] = {}
    for over in (over_a, over_b):
        results[over["winner"] or "draw"] = results.get(over["winner"] or "draw", 0) + 1
    assert scraped[("kelmo_games_started_total", ())] == 3
    assert {
        dict(labels)["result"]: value
        for (name, labels), value in scraped.items()
        if name == "kelmo_games_ended_total"
    } == results
    assert scraped[("kelmo_rooms_open", ())] == 1
    assert scraped[("kelmo_refusals_total", (("limit", "rooms"),))] == 1
    assert scraped[("kelmo_refusals_total", (("limit", "depth"),))] == 1
    assert scraped[("kelmo_protocol_errors_total", ())] == 2
    # Each computer move is one search, timed under its room's depth; "three" (depth 2) has
    # searched nothing yet, its player being A.
    searches = {
        dict(labels)["depth"]: value
        for (name, labels), value in scraped.items()
        if name == "kelmo_search_seconds_count"
    }
    assert searches == {"2": first.searches, "1": second.searches}
    assert scraped[("kelmo_search_seconds_bucket", (("depth", "2"), ("le", "+Inf")))] == (
        first.searches
    )


@pytest.mark.parametrize("server", ["rooms", "web"])
def test_metrics_sum_the_games_of_every_worker(server):
    if server == "rooms":
        srv, ops = rooms_server("--workers", "2")
        play = play_room_counting
    else:
        srv = web_server("--workers", "2", "--ops-port", "0")
        ops = f"http://127.0.0.1:{srv.ops_port}"
        play = play_web_counting
    workers = srv.workers()
    holders: set[int | None] = set()
    games = searches = 0
    try:
        while len(holders) < 2 and games < SPREAD_ATTEMPTS:
            for holder, searched in play(srv, workers):
                holders.add(holder)
                games += 1
                searches += searched
        scraped = samples(ops)
    finally:
        srv.stop()
    assert holders == set(workers)
    assert scraped[("kelmo_games_started_total", ())] == games
    ended = [v for (name, _), v in scraped.items() if name == "kelmo_games_ended_total"]
    assert sum(ended) == games
    assert scraped[("kelmo_search_seconds_count", (("depth", "2"),))] == searches
    assert scraped[("kelmo_rooms_open", ())] == 0


ROOM_NUMBERS = itertools.count()


def play_room_counting(srv: Server, workers: list[int]) -> list[tuple[int | None, int]]:
    """A whole room game; the worker that held it and the searches it made. A room lives in
    the worker its code picks, so each game's room has a code of its own."""
    client = CountingClient(srv.port, "A")
    try:
        check_end(*RoomGame(client, "A", 2, f"counted-{next(ROOM_NUMBERS)}").finish())
        return [(connection_owner(client.sock, workers), client.searches)]
    finally:
        client.close()


def play_web_counting(srv: Server, workers: list[int]) -> list[tuple[int | None, int]]:
    """Whole web games played at once, so that more than one worker accepts them (the workers
    share one listening socket, and an idle one may take every connection that comes one at a
    time); the worker that held each and the searches it made."""

    async def game(session) -> tuple[int | None, int]:
        ws, turn = await web_game_to_first_turn(session, srv.url)
        holder = owner_of_ports(srv.port, ws.get_extra_info("sockname")[1], workers)
        searches = 0
        while True:
            await ws.send_json({"op": "move", "move": turn["legal"][0]})
            while (event := await receive(ws))["event"] == "moved":
                searches += event["by"] == "B"
            if event["event"] == "over":
                await ws.close()
                return holder, searches
            turn = event

    async def script() -> list[tuple[int | None, int]]:
        async with aiohttp.ClientSession() as session:
            return await asyncio.gather(*(game(session) for _ in range(GAMES_AT_ONCE)))

    return asyncio.run(asyncio.wait_for(script(), HANG_GUARD))


def test_web_metrics_count_refusals_and_a_game_cut_short():
    srv = web_server("--max-rooms", "1", "--message-limit", "100", "--ops-port", "0")
    ops = f"http://127.0.0.1:{srv.ops_port}"

    async def script():
        async with aiohttp.ClientSession() as session:
            playing, _ = await web_game_to_first_turn(session, srv.url)
            full = await session.ws_connect(srv.url + "/ws")
            assert (await receive(full))["message"].startswith("server full")
            assert (await closed_with(full))[0] == 1013
            await playing.send_str(json.dumps({"op": "move", "move": "x" * 200}))
            assert (await closed_with(playing))[0] == 1009

    try:
        asyncio.run(asyncio.wait_for(script(), HANG_GUARD))
        # The server counts the closed game once its handler has seen the close.
        for _ in range(int(HANG_GUARD / 0.05)):
            scraped = samples(ops)
            if scraped[("kelmo_rooms_open", ())] == 0:
                break
            time.sleep(0.05)
    finally:
        srv.stop()
    assert scraped[("kelmo_games_started_total", ())] == 1
    assert scraped[("kelmo_games_ended_total", (("result", "abandoned"),))] == 1
    assert scraped[("kelmo_refusals_total", (("limit", "rooms"),))] == 1
    assert scraped[("kelmo_refusals_total", (("limit", "message_size"),))] == 1


def test_a_proxys_health_checks_are_not_news():
    # What HAProxy sends every second with check-send-proxy: a LOCAL PROXY v2 header, a ping.
    local_check = b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x20, 0x00, 0, 0]) + b'{"op": "ping"}\n'
    srv = Server(*QUICK, "--trusted-proxy", "127.0.0.1")
    try:
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", srv.port), timeout=HANG_GUARD) as check:
                check.sendall(local_check)
                assert check.makefile("rb").readline() == b'{"event": "pong"}\n'
    finally:
        srv.stop()
    assert "connection" not in srv.log, srv.log


# -- where the endpoints are ----------------------------------------------------------------


@pytest.mark.parametrize("workers", ["1", "2"])
def test_web_metrics_are_served_on_the_ops_port_only(workers):
    srv = web_server("--workers", workers, "--ops-port", "0")
    try:
        # The port chosen for --ops-port 0 is on stdout, in the line a caller waits for.
        assert srv.ops_port is not None and srv.ops_port != srv.port
        ops = f"http://127.0.0.1:{srv.ops_port}"
        assert get(srv.url + "/metrics")[0] == 404
        assert get(srv.url + "/readyz") == (200, "ready\n")
        assert get(srv.url + "/healthz") == (200, "ok\n")
        assert ("kelmo_draining", ()) in samples(ops)
        assert get(ops + "/readyz") == (200, "ready\n")
    finally:
        assert srv.stop()[:2] == (0, ["server stopped"])


def test_the_ops_port_chosen_is_printed_with_the_listening_address():
    srv = Server(*QUICK, "--ops-port", "0")
    try:
        assert srv.ops_port is not None
        assert get(f"http://127.0.0.1:{srv.ops_port}/healthz") == (200, "ok\n")
    finally:
        assert srv.stop() == (0, ["server stopped"], "")


def test_workers_whose_supervisor_was_killed_say_why_they_stop():
    srv = Server(*QUICK, "--workers", "2")
    workers = srv.workers()
    srv.process.kill()
    srv.process.wait(timeout=HANG_GUARD)
    # stderr ends once the last worker has gone.
    srv.errors_thread.join(HANG_GUARD)
    assert not srv.errors_thread.is_alive()
    gone = [line for line in srv.errors if "supervisor gone" in line]
    assert len(gone) == len(workers) == 2, srv.errors
    assert all(
        re.search(
            r"WARNING kelmo\.serving server=rooms:\d+ worker=[12] supervisor gone: stopping", line
        )
        for line in gone
    ), gone


def test_a_hand_off_names_the_worker_it_went_to_in_json():
    srv = Server(*QUICK, "--workers", "2", "--log-format", "json")
    try:
        for n in range(SPREAD_ATTEMPTS):
            client = Client(srv.port)
            client.send(op="join", room=f"handed-{n}", depth=1)
            assert client.receive()["event"] == "joined"
            client.close()
            handed = [json.loads(line) for line in srv.errors if '"connection handed"' in line]
            if handed:
                break
    finally:
        srv.stop()
    assert handed, "no connection was handed over"
    record = handed[0]
    assert record["to_worker"] in (1, 2) and record["worker"] in (1, 2)
    assert record["to_worker"] != record["worker"]
    assert record["server"] == f"rooms:{srv.port}"
