"""examples/web/server.py on worker processes and under its limits, over 127.0.0.1: games on
every worker, a killed worker replaced while the others play on, a stop that tells everyone,
each limit's refusal, and a bounded flood that leaves players unharmed."""

from __future__ import annotations

import asyncio
import os
import random
import resource
import signal
import socket
import threading
from collections.abc import Awaitable, Callable
from concurrent.futures import ThreadPoolExecutor
from functools import partial

import pytest
from support import (
    HANG_GUARD,
    Server,
    check_stopped_after_restart,
    command,
    error,
    join,
    owner_of_ports,
    play_game,
    raw_websocket,
    receive,
    require,
    rss_kib,
    run_command,
    serve,
    skip_or_fail,
    text_frame,
)
from support import run as support_run

from kelmo_server import routing, serving
from kelmo_server.protocol import SERVER_RESTARTING

aiohttp = require("aiohttp")

WEB_SERVER = command("kelmo-web")
# Connections opened, at most, to find rooms on two different workers.
SPREAD_ATTEMPTS = 60
CONNECTIONS_AT_ONCE = 4
POLL = 0.05
SHUTTING_DOWN = error("server shutting down", "shutting_down")
STOP_CLOSE = (aiohttp.WSCloseCode.GOING_AWAY, "server shutting down")
# A player in a game the server keeps (its default store) is told to reconnect instead.
RESTARTING = error(SERVER_RESTARTING, "server_restarting")
RESTART_CLOSE = (aiohttp.WSCloseCode.SERVICE_RESTART, SERVER_RESTARTING)
# A whole game sends at most one message per two plies, and the computer answers at once:
# servers whose players play whole games allow more than such a game sends, whatever the pace.
FAST_PLAYERS = ("--max-plies", "60", "--rate", "100")
# Every client of these tests comes from 127.0.0.1: shares per source that a crowd of them, each
# within its connection's limits, does not reach.
ONE_ADDRESS_CROWD = (
    "--per-source-connections", "10000", "--per-source-rooms", "10000",
    "--per-source-rate", "1000000",
)  # fmt: skip


def run(script: Callable[[aiohttp.ClientSession], Awaitable]):
    return support_run(script, HANG_GUARD * 2)


async def connect(session: aiohttp.ClientSession, srv: Server):
    return await session.ws_connect(
        srv.url + "/ws", timeout=aiohttp.ClientWSTimeout(ws_receive=HANG_GUARD)
    )


async def closed(ws) -> tuple[int, str]:
    """The close code and reason the server ends the connection with."""
    message = await ws.receive()
    assert message.type == aiohttp.WSMsgType.CLOSE, message
    return message.data, message.extra


async def at_first_turn(ws, **fields) -> dict:
    """Joins a game as A and reads up to the player's first turn; that turn."""
    await join(ws, side="A", **fields)
    turn = await receive(ws)
    assert turn["event"] == "turn", turn
    return turn


def owner(srv: Server, ws, workers: list[int]) -> int | None:
    return owner_of_ports(srv.port, ws.get_extra_info("sockname")[1], workers)


async def rooms_on_two_workers(session, srv: Server) -> list[tuple[object, dict, int]]:
    """Games at their first turn, each with its turn and the worker holding it, until two
    workers hold some."""
    workers = srv.workers()
    placed = []

    async def place() -> tuple[object, dict, int]:
        ws = await connect(session, srv)
        turn = await at_first_turn(ws, depth=1)
        return ws, turn, owner(srv, ws, workers)

    # A few at once: the workers share one listening socket, and an idle worker may accept
    # every connection that comes one at a time.
    for _ in range(SPREAD_ATTEMPTS // CONNECTIONS_AT_ONCE):
        placed += await asyncio.gather(*(place() for _ in range(CONNECTIONS_AT_ONCE)))
        assert all(holder in workers for _, _, holder in placed)
        if len({holder for _, _, holder in placed}) >= 2:
            return placed
    pytest.fail(f"{SPREAD_ATTEMPTS} connections all went to one worker")


async def stop_telling(
    srv: Server,
    drained: bool,
    players: list,
    told: dict = RESTARTING,
    close: tuple[int, str] = RESTART_CLOSE,
) -> tuple[int, list, str]:
    """Stops the server at once, by SIGINT or (`drained`) a second SIGTERM, checking that
    each of `players` is told why (`told`) and then closed (`close`: 1012 for a kept game);
    the server's exit status, remaining output and stderr."""
    stop = partial(srv.stop, drained=srv.wait_for_unready if drained else None)
    stopped = asyncio.get_running_loop().run_in_executor(None, stop)
    for ws in players:
        assert await receive(ws) == told
        assert await closed(ws) == close
    return await stopped


async def wait_until(condition: Callable[[], bool], what: str) -> None:
    """Polls `condition`; the bound guards against a hang and measures nothing."""
    for _ in range(int(HANG_GUARD / POLL)):
        if condition():
            return
        await asyncio.sleep(POLL)
    pytest.fail(f"never happened: {what}")


# -- worker processes -----------------------------------------------------------------------


def test_a_killed_worker_loses_only_its_rooms_and_is_replaced():
    srv = serve("--workers", "2", "--max-depth", "2", *FAST_PLAYERS, *ONE_ADDRESS_CROWD)
    first = srv.workers()
    assert len(first) == 2

    async def script(session):
        placed = await rooms_on_two_workers(session, srv)
        victim = placed[0][2]
        os.kill(victim, signal.SIGKILL)
        # A killed process cannot speak: its connections just end.
        for ws, _, holder in placed:
            if holder == victim:
                message = await ws.receive()
                assert message.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
        survivors = [(ws, turn) for ws, turn, holder in placed if holder != victim]
        assert survivors
        for ws, turn in survivors:
            # The game from before the kill goes on, then a whole new one is played.
            await ws.send_json({"op": "move", "move": turn["legal"][0]})
            moved = await receive(ws)
            assert (moved["event"], moved["by"], moved["move"]) == ("moved", "A", turn["legal"][0])
            await ws.send_json({"op": "leave"})
            while (await receive(ws))["event"] != "left":
                pass
            await play_game(ws, "B", 2, 2)

        await wait_until(lambda: len(srv.workers()) == 2 and victim not in srv.workers(), "restart")
        (newcomer,) = set(srv.workers()) - set(first)
        for _ in range(SPREAD_ATTEMPTS):
            ws = await connect(session, srv)
            if owner(srv, ws, [newcomer]) == newcomer:
                await play_game(ws, "A", 2, 2)
                return victim
            await ws.close()
        pytest.fail("the new worker got no connection")

    try:
        victim = run(script)
    finally:
        stopped = srv.stop()
    check_stopped_after_restart(stopped, victim)


@pytest.mark.parametrize("drained", [False, True], ids=["SIGINT", "second-SIGTERM"])
@pytest.mark.parametrize(
    ("store", "told", "close"),
    [(("--store", "none"), SHUTTING_DOWN, STOP_CLOSE), ((), RESTARTING, RESTART_CLOSE)],
    ids=["memory", "kept"],
)
def test_a_stop_signal_stops_every_worker_and_each_tells_its_players(drained, store, told, close):
    srv = serve("--workers", "2", *ONE_ADDRESS_CROWD, *store)

    async def script(session):
        placed = await rooms_on_two_workers(session, srv)
        return await stop_telling(srv, drained, [ws for ws, _, _ in placed], told, close)

    try:
        status, rest, err = run(script)
    finally:
        if srv.process.poll() is None:
            srv.process.kill()
    assert (status, rest, err) == (0, ["server stopped"], "")


STUCK_CLIENTS = 6
# Each join is answered with the whole board: far more answers than the buffers on the way
# hold, so the server ends up waiting for the player to read.
UNREAD_GAMES = (text_frame({"op": "join", "depth": 1}) + text_frame({"op": "leave"})) * 3000


def stuck_player(srv: Server):
    """A connection that sends UNREAD_GAMES and reads nothing."""
    sock = raw_websocket(srv.port, receive_buffer=4096)
    sock.settimeout(1.0)
    try:
        sock.sendall(UNREAD_GAMES)
    except OSError:
        pass  # the server stopped reading, waiting for us, or gave up on us
    return sock


def test_a_player_who_reads_nothing_loses_the_room_after_the_idle_time():
    srv = serve(
        "--idle-timeout", "0.5", "--max-rooms", "1", "--rate", "1000000", *ONE_ADDRESS_CROWD
    )
    stuck = stuck_player(srv)
    try:
        run(lambda session: a_room_when_free(session, srv))
    finally:
        stuck.close()
        status, rest, err = srv.stop()
    assert (status, rest, err) == (0, ["server stopped"], "")


def test_players_who_read_nothing_do_not_hold_up_a_stop():
    # Two workers, so that the supervisor's bound on a stop applies to each: at least three of
    # the stuck players share a worker, and that worker still stops in time.
    srv = serve("--workers", "2", "--rate", "1000000", *ONE_ADDRESS_CROWD)
    with ThreadPoolExecutor(STUCK_CLIENTS) as pool:
        stuck = list(pool.map(lambda _: stuck_player(srv), range(STUCK_CLIENTS)))

    async def script(session):
        ws = await connect(session, srv)
        await at_first_turn(ws, depth=1)
        return await stop_telling(srv, False, [ws])

    try:
        status, rest, err = run(script)
    finally:
        for sock in stuck:
            sock.close()
        if srv.process.poll() is None:
            srv.process.kill()
    assert (status, rest, err) == (0, ["server stopped"], "")


# -- each limit -----------------------------------------------------------------------------


async def hold_two_rooms(session, srv: Server, opened: list) -> list:
    for _ in range(2):
        opened.append(await connect(session, srv))
        await at_first_turn(opened[-1], depth=1)
    late = await connect(session, srv)
    opened.append(late)
    return [late]


async def burst(session, srv: Server, opened: list) -> list:
    ws = await connect(session, srv)
    opened.append(ws)
    for _ in range(20):
        await ws.send_json({"op": "leave"})
    return [ws]


async def go_quiet(session, srv: Server, opened: list) -> list:
    ws = await connect(session, srv)
    opened.append(ws)
    await at_first_turn(ws, depth=1)
    return [ws]


async def too_big(session, srv: Server, opened: list) -> list:
    ws = await connect(session, srv)
    opened.append(ws)
    await ws.send_str('{"op": "join"' + " " * 300 + "}")
    return []


async def too_deep(session, srv: Server, opened: list) -> list:
    ws = await connect(session, srv)
    opened.append(ws)
    await ws.send_json({"op": "join", "depth": 3})
    return [ws]


JOIN_FIRST = error("join a game first", "not_in_room")


@pytest.mark.parametrize(
    "args, provoke, answer, limit, close",
    [
        (
            ["--max-rooms", "2"],
            hold_two_rooms,
            "server full: 2 rooms open, try again later",
            "rooms",
            aiohttp.WSCloseCode.TRY_AGAIN_LATER,
        ),
        (
            ["--rate", "2"],
            burst,
            "more than 2 messages a second: closing",
            "rate",
            aiohttp.WSCloseCode.POLICY_VIOLATION,
        ),
        (
            ["--idle-timeout", "0.5", "--max-rooms", "1"],
            go_quiet,
            "no message for 0.5 s: closing",
            "idle",
            aiohttp.WSCloseCode.OK,
        ),
        (["--message-limit", "256"], too_big, None, None, aiohttp.WSCloseCode.MESSAGE_TOO_BIG),
        (["--max-depth", "2"], too_deep, '"depth" must be an integer from 1 to 2', "depth", None),
    ],
    ids=["rooms", "rate", "idle", "size", "depth"],
)
def test_each_limit_refuses_with_its_message_and_the_server_plays_on(
    args, provoke, answer, limit, close
):
    """`provoke` opens connections (all listed in `opened`) until one hits the limit and
    returns it, or nothing when aiohttp itself closes it without an event."""
    srv = serve("--max-depth", "2", *args)

    async def script(session):
        opened: list = []
        refused = await provoke(session, srv, opened)
        if answer is not None:
            (ws,) = refused
            # What a burst earned before its refusal is answered first.
            while (event := await receive(ws)) == JOIN_FIRST:
                pass
            assert event == error(answer, limit)
        if close is None:
            # A refused join keeps the connection: the next one plays.
            await at_first_turn(refused[0], depth=2)
        else:
            code, reason = await closed(opened[-1])
            assert code == close
            # The page shows the reason where the error event never reached it.
            assert reason == ("" if answer is None else answer)
        for ws in opened:
            await ws.close()
        await a_room_when_free(session, srv)

    try:
        run(script)
    finally:
        status, rest, err = srv.stop()
    assert (status, rest, err) == (0, ["server stopped"], "")


def test_the_burst_answered_before_a_rate_refusal_is_the_rate():
    srv = serve("--rate", "3")

    async def script(session):
        ws = await connect(session, srv)
        for _ in range(12):
            await ws.send_str("not json")
        answers = []
        while (message := await ws.receive()).type == aiohttp.WSMsgType.TEXT:
            answers.append(message.json())
        assert message.type == aiohttp.WSMsgType.CLOSE
        return answers

    try:
        *served, refused = run(script)
    finally:
        srv.stop()
    assert refused == error("more than 3 messages a second: closing", "rate")
    # A stall of the server's may earn the burst a token more, never fewer.
    assert 3 <= len(served) < 12
    assert served == [error("a message is one JSON object", "bad_request")] * len(served)


def test_a_port_in_use_is_reported():
    srv = serve()
    try:
        result = run_command("kelmo-web", "--port", str(srv.port))
    finally:
        srv.stop()
    assert result.returncode == 1
    assert result.stderr.startswith(f"cannot listen on 127.0.0.1:{srv.port}: ")
    assert result.stdout == ""


async def a_room_when_free(session, srv: Server) -> None:
    """Opens a room as soon as the server has one free (the attempts only wait for that) and
    checks that its game moves."""
    for _ in range(int(HANG_GUARD / POLL)):
        ws = await connect(session, srv)
        await ws.send_json({"op": "join", "side": "B", "depth": 2})
        first = await receive(ws)
        if first["event"] == "error" and first["message"].startswith("server full"):
            await ws.close()
            await asyncio.sleep(POLL)
            continue
        assert first["event"] == "joined", first
        while (event := await receive(ws))["event"] == "moved":
            pass
        assert event["event"] == "turn", event
        await ws.send_json({"op": "move", "move": event["legal"][0]})
        moved = await receive(ws)
        assert (moved["event"], moved["by"], moved["move"]) == ("moved", "B", event["legal"][0])
        return
    pytest.fail("no room was given back")


# -- a flood of bounded size against two workers --------------------------------------------

IDLERS = 1000
GARBAGE_SENDERS = 50
OVERSIZED_SENDERS = 50
PLAYERS = 4
GAMES_EACH = 2
# What a worker may grow to while it holds its share of the flood (its RSS, in KiB): the
# interpreter, aiohttp and the module, a search's table, and the connections.
WORKER_RSS_BOUND_KIB = 128 * 1024
# Connections opened at once, so that no accept queue overflows.
BATCH = 200
GARBAGE_ANSWERS = [
    error("a message is one JSON object", "bad_request"),
    error("messages are JSON text", "bad_request"),
    error("more than 100 messages a second: closing", "rate"),
]
# A connection is refused for its rate only when its messages are taken faster than the rate
# refills its burst: N messages taken at v a second go over a rate R (burst R) once
# v > R N / (N - R), 3 R for N = 150. So the senders flood one after another, each with the
# worker's full speed, whatever else the machine runs.
GARBAGE_MESSAGES = 300


async def idler(session, srv: Server):
    ws = await connect(session, srv)
    await at_first_turn(ws, depth=1)
    return ws


async def garbage_sender(session, srv: Server, seed: int) -> tuple[list, int]:
    """GARBAGE_MESSAGES random messages, text or binary, at once; the answers and the close
    code."""
    rng = random.Random(seed)
    ws = await connect(session, srv)
    for _ in range(GARBAGE_MESSAGES):
        noise = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))
        if rng.random() < 0.5:
            await ws.send_bytes(noise)
        else:
            await ws.send_str(noise.decode("latin-1"))
    answers = []
    while (message := await ws.receive()).type == aiohttp.WSMsgType.TEXT:
        answers.append(message.json())
    assert message.type == aiohttp.WSMsgType.CLOSE, message
    return answers, message.data


async def oversized_sender(session, srv: Server) -> int:
    ws = await connect(session, srv)
    await ws.send_str('{"op": "join", "side": "' + "A" * 8000 + '"}')
    code, _ = await closed(ws)
    return code


def test_a_flood_leaves_players_unharmed_and_memory_bounded():
    serving.raise_open_file_limit()
    needed = IDLERS + GARBAGE_SENDERS + OVERSIZED_SENDERS + PLAYERS + 200
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        skip_or_fail(f"the flood needs {needed} open files; the hard limit is {soft}")
    srv = serve("--workers", "2", "--max-depth", "3", *FAST_PLAYERS, *ONE_ADDRESS_CROWD)
    workers = srv.workers()

    async def player(session) -> list:
        games = []
        for _ in range(GAMES_EACH):
            ws = await connect(session, srv)
            games.append(await play_game(ws, "A", 3, 3))
            await ws.close()
        return games

    async def script(session):
        idlers = []
        for start in range(0, IDLERS, BATCH):
            batch = min(BATCH, IDLERS - start)
            idlers += await asyncio.gather(*(idler(session, srv) for _ in range(batch)))
        players = [asyncio.create_task(player(session)) for _ in range(PLAYERS)]
        garbage = [await garbage_sender(session, srv, seed) for seed in range(GARBAGE_SENDERS)]
        oversized = await asyncio.gather(
            *(oversized_sender(session, srv) for _ in range(OVERSIZED_SENDERS))
        )
        games = [game for task in players for game in await task]
        peak = {pid: rss_kib(pid) for pid in workers}
        assert srv.workers() == workers  # none died and none was restarted

        stopped = asyncio.get_running_loop().run_in_executor(None, srv.stop, signal.SIGINT)
        told = await asyncio.gather(*(receive(ws) for ws in idlers))
        codes = await asyncio.gather(*(closed(ws) for ws in idlers))
        return garbage, oversized, games, peak, told, codes, await stopped

    try:
        garbage, oversized, games, peak, told, codes, stopped = run(script)
    finally:
        if srv.process.poll() is None:
            srv.process.kill()
    assert len(games) == PLAYERS * GAMES_EACH
    for answers, code in garbage:
        assert answers and all(a in GARBAGE_ANSWERS for a in answers), answers
        # So many at once are over the rate: the last answer says so, and the close follows.
        assert answers[-1] == error("more than 100 messages a second: closing", "rate")
        assert code == aiohttp.WSCloseCode.POLICY_VIOLATION
    assert oversized == [aiohttp.WSCloseCode.MESSAGE_TOO_BIG] * OVERSIZED_SENDERS
    print(f"workers' RSS holding the flood, KiB: {peak}")
    assert all(kib < WORKER_RSS_BOUND_KIB for kib in peak.values()), peak
    assert told == [RESTARTING] * IDLERS
    assert codes == [RESTART_CLOSE] * IDLERS
    assert stopped == (0, ["server stopped"], "")


# -- rooms nobody is in, a drain's hand-offs, a stop during a burst --------------------------

CYCLES = 6


async def leave_vacant(session, srv: Server, room: str) -> None:
    """Opens `room` for two, then leaves it with nobody in it: its player gone as a reload
    goes (1001: its seat away for the grace) and a watcher, which saw the seat go, left too."""
    url = f"{srv.url}/ws?room={room}"
    player = await session.ws_connect(url)
    await join(player, opponent="person")
    watcher = await session.ws_connect(url)
    await join(watcher, opponent="watch")
    await player.close(code=aiohttp.WSCloseCode.GOING_AWAY)
    assert (await receive(watcher))["event"] == "seat"
    await watcher.send_json({"op": "leave"})
    assert await receive(watcher) == {"event": "left"}
    await watcher.close()


def test_join_and_leave_cycles_do_not_fill_the_room_cap():
    srv = serve("--max-rooms", "3")

    async def script(session):
        for n in range(CYCLES):
            await leave_vacant(session, srv, f"left-{n}")
        newcomer = await session.ws_connect(f"{srv.url}/ws?room=new")
        joined = await join(newcomer, opponent="person")
        await newcomer.close()
        return joined

    try:
        joined = run(script)
    finally:
        status, _, err = srv.stop()
    assert joined["room"] == "new"
    assert (status, err) == (0, "")
    assert srv.log.count('reason="the room was left empty"') == CYCLES - 3


def room_of(worker: int, workers: int = 2) -> str:
    return next(
        code for n in range(1000) if routing.owner_of(code := f"drain-{n}", workers) == worker
    )


HANDED = 6


def test_during_a_drain_no_connection_is_handed_to_a_worker_that_has_stopped():
    srv = serve("--workers", "2", "--drain-seconds", "600")

    async def script(session):
        # A game in worker 1 keeps it draining; worker 2, with none, stops at once.
        player = await session.ws_connect(f"{srv.url}/ws?room={room_of(1)}")
        await at_first_turn(player, depth=1)
        srv.process.send_signal(signal.SIGTERM)
        while "worker 2 (pid" not in (line := srv.next_error_line()) or "exited" not in line:
            pass
        told = []
        for _ in range(HANDED):  # each accepted by worker 1, the only one left
            ws = await session.ws_connect(f"{srv.url}/ws?room={room_of(2)}")
            told.append((await receive(ws), await closed(ws)))
        return told, await stop_telling(srv, False, [player])

    try:
        told, (status, rest, err) = run(script)
    finally:
        if srv.process.poll() is None:
            srv.process.kill()
    draining = error("server draining: no new games here, try again", "draining")
    assert told == [(draining, (aiohttp.WSCloseCode.TRY_AGAIN_LATER, draining["message"]))] * HANDED
    assert (status, rest, err) == (0, ["server stopped"], "")


# Connections each burst keeps open at a time, and opens at most.
BURST_OPEN = 50
BURST_MOST = 5000
BURST_HANDSHAKE = (
    b"GET /ws?room=burst-%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    b"Sec-WebSocket-Version: 13\r\n\r\n"
)


def test_a_second_sigterm_during_a_burst_of_connections_stops_every_worker_at_once():
    srv = serve("--workers", "2", *ONE_ADDRESS_CROWD)
    stop = threading.Event()

    def burst() -> int:
        """Opens connections until the server stops, each sending a whole handshake or only
        part of its request line, and keeps the last BURST_OPEN of them open."""
        opened: list[socket.socket] = []
        count = 0
        try:
            while not stop.is_set() and count < BURST_MOST:
                try:
                    sock = socket.create_connection(("127.0.0.1", srv.port), HANG_GUARD)
                    opened.append(sock)
                    request = BURST_HANDSHAKE % count
                    sock.sendall(request if count % 2 else request[:12])
                except OSError:
                    break
                count += 1
                if len(opened) > BURST_OPEN:
                    opened.pop(0).close()
        finally:
            for sock in opened:
                sock.close()
        return count

    # A game in progress, so that the drain lasts until the second SIGTERM.
    player = raw_websocket(srv.port)
    player.sendall(text_frame({"op": "join", "depth": 1}))
    with player, ThreadPoolExecutor(4) as pool:
        bursts = [pool.submit(burst) for _ in range(4)]
        try:
            status, rest, err = srv.stop(drained=srv.wait_for_unready)
        finally:
            stop.set()
        opened = sum(b.result() for b in bursts)
    assert opened > 0
    assert (status, rest, err) == (0, ["server stopped"], "")
