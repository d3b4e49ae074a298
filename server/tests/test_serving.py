"""Worker processes (examples/serving.py) under the room server: spreading, restarts, stops."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time

import pytest
from support import (
    HANG_GUARD,
    LOG_HEAD,
    ROUTINE,
    SERVER,
    Client,
    RoomGame,
    Server,
    check_end,
    check_stopped_after_restart,
    connection_owner,
    error,
    run_command,
)

from kelmo_server import serving
from kelmo_server.protocol import SERVER_RESTARTING

# Connections opened, at most, to find rooms on two different workers.
SPREAD_ATTEMPTS = 60
POLL = 0.05


def games_on_two_workers(server: Server) -> list[tuple[RoomGame, int]]:
    """Games at their first turn, each with the worker holding it, until two workers hold some."""
    workers = server.workers()
    placed: list[tuple[RoomGame, int]] = []
    for n in range(SPREAD_ATTEMPTS):
        game = RoomGame(Client(server.port), "A", 2, f"spread-{n}")
        owner = connection_owner(game.client.sock, workers)
        assert owner in workers
        placed.append((game, owner))
        if len({owner for _, owner in placed}) >= 2:
            return placed
    pytest.fail(f"{SPREAD_ATTEMPTS} connections all went to one worker")


def wait_until(condition, what: str) -> None:
    """Polls `condition`; the bound guards against a hang and measures nothing."""
    for _ in range(int(HANG_GUARD / POLL)):
        if condition():
            return
        time.sleep(POLL)
    pytest.fail(f"never happened: {what}")


def gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_a_killed_worker_loses_only_its_rooms_and_is_replaced():
    srv = Server("--workers", "3", "--max-depth", "2", "--max-plies", "60")
    try:
        first = srv.workers()
        assert len(first) == 3
        placed = games_on_two_workers(srv)
        victim = placed[0][1]
        os.kill(victim, signal.SIGKILL)
        # A killed process cannot speak: its connections just end (nothing was left unread).
        for game, owner in placed:
            if owner == victim:
                assert game.client.receive() is None
        survivors = [game for game, owner in placed if owner != victim]
        assert survivors
        for game in survivors:
            check_end(*game.finish())

        wait_until(lambda: len(srv.workers()) == 3 and victim not in srv.workers(), "restart")
        (newcomer,) = set(srv.workers()) - set(first)
        for n in range(SPREAD_ATTEMPTS):
            game = RoomGame(Client(srv.port), "B", 2, f"after-{n}")
            if connection_owner(game.client.sock, [newcomer]) == newcomer:
                check_end(*game.finish())
                break
            game.client.close()
        else:
            pytest.fail("the new worker got no connection")
    finally:
        stopped = srv.stop()
    check_stopped_after_restart(stopped, victim)


# What a stop tells a player in a game: without a store, that the server stops; with one, that
# it keeps the game for the server the player reconnects to.
STOPS = [
    (("--store", "none"), error("server shutting down", "shutting_down")),
    ((), error(SERVER_RESTARTING, "server_restarting")),
]


@pytest.mark.parametrize("drained", [False, True], ids=["SIGINT", "second-SIGTERM"])
@pytest.mark.parametrize(("store", "told"), STOPS, ids=["memory", "kept"])
def test_a_stop_signal_stops_every_worker_and_each_tells_its_clients(drained, store, told):
    srv = Server("--workers", "3", *store)
    workers = srv.workers()
    placed = games_on_two_workers(srv)
    status, rest, err = srv.stop(drained=srv.wait_for_drain if drained else None)
    for game, _ in placed:
        assert game.client.receive() == told
        assert game.client.receive() is None
    assert (status, rest, err) == (0, ["server stopped"], "")
    assert all(gone(pid) for pid in workers)


@pytest.mark.parametrize(("store", "told"), STOPS, ids=["memory", "kept"])
def test_workers_stop_by_themselves_when_the_supervisor_is_killed(store, told):
    srv = Server("--workers", "2", *store)
    workers = srv.workers()
    game = RoomGame(Client(srv.port), "A", 1, "orphan")
    srv.process.kill()
    srv.process.wait(timeout=HANG_GUARD)
    assert game.client.receive() == told
    assert game.client.receive() is None
    wait_until(lambda: all(gone(pid) for pid in workers), "orphaned workers stop")


def serving_program(worker_body: str) -> list[str]:
    """A server whose workers run `worker_body` (with `sock` and `ready` in scope)."""
    source = (
        "import sys; from kelmo_server import logs, serving\n"
        "logs.setup()\n"
        "def worker(sock, ready):\n"
        f"    {worker_body}\n"
        "sys.exit(serving.serve(worker, '127.0.0.1', int(sys.argv[2]), 2))\n"
    )
    return [sys.executable, "-c", source]


RESTART = re.compile(
    LOG_HEAD.pattern
    + r"WARNING kelmo\.serving server=\S+ worker=0 worker (\d) \(pid \d+\) exited with status 3; "
    r"restarting in (\S+) s"
)


def test_a_worker_that_keeps_dying_is_restarted_ever_more_slowly():
    srv = Server(program=serving_program("ready(); raise SystemExit(3)"))
    delays: dict[str, list[float]] = {"1": [], "2": []}
    while min(len(d) for d in delays.values()) < 5:
        line = srv.next_error_line()
        if ROUTINE.fullmatch(line):
            continue  # a worker's start
        m = RESTART.fullmatch(line.rstrip("\n"))
        assert m, line
        delays[m.group(1)].append(float(m.group(2)))
    status, rest, _ = srv.stop(signal.SIGTERM)
    assert (status, rest) == (0, ["server stopped"])
    for slot in delays.values():
        assert slot[:5] == [0.1, 0.2, 0.4, 0.8, 1.6]


def test_a_server_whose_workers_cannot_start_exits_with_the_reason():
    result = subprocess.run(
        [*serving_program("raise OSError('no room at the inn')"), "--port", "0"],
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        check=False,
    )
    assert result.returncode == 1
    assert result.stdout == ""
    assert "OSError: no room at the inn" in result.stderr
    # Every exception is a worker's (one may be stopped halfway through printing its own):
    # the supervisor itself ends cleanly.
    raised = re.findall(r"^\w+: .*", result.stderr, re.MULTILINE)
    assert set(raised) == {"OSError: no room at the inn"}, result.stderr
    assert re.search(r"worker \d \(pid \d+\) exited with status 1 before serving", result.stderr)


WARM = "print('warm' if 'prometheus_client' in sys.modules else 'cold', file=sys.stderr)"


def test_a_server_alone_is_ready_for_its_first_game_before_it_serves():
    # What a first game would otherwise wait for: the metrics, whose first use imports
    # prometheus_client, and the search's tables (serving.warm_up).
    program = serving_program(WARM)
    program[-1] = program[-1].replace("logs.setup()", "logs.setup(level='DEBUG')")
    program[-1] = program[-1].replace("int(sys.argv[2]), 2)", "0, 1)")
    result = subprocess.run(program, capture_output=True, text=True, timeout=HANG_GUARD)
    assert (result.returncode, result.stdout) == (0, "server stopped\n")
    assert result.stderr.split().count("warm") == 1, result.stderr
    assert re.search(r" worker=0 warmed up plies=\d+ ", result.stderr), result.stderr


def test_each_worker_is_ready_for_its_first_game_before_it_serves():
    program = serving_program(f"{WARM}; ready(); __import__('time').sleep(600)")
    program[-1] = program[-1].replace("logs.setup()", "logs.setup(level='DEBUG')")
    srv = Server(program=program)
    status, rest, _ = srv.stop()
    assert (status, rest) == (0, ["server stopped"])
    assert "cold" not in srv.log.split()
    assert srv.log.split().count("warm") == 2, srv.log
    assert sorted(re.findall(r" worker=(\d) warmed up plies=", srv.log)) == ["1", "2"], srv.log


@pytest.mark.parametrize(
    "steps, answers",
    [
        ([0.0, 0.0, 0.0, 0.0], [True, True, True, False]),  # a burst of 3, then refused
        ([0.0, 0.0, 0.0, 0.0, 0.4], [True, True, True, False, True]),  # 0.4 s earn 1.2 tokens
        ([0.0, 0.0, 0.0, 0.0, 0.3], [True, True, True, False, False]),  # 0.9 tokens: not yet
        ([0.0, 10.0, 0.0, 0.0, 0.0], [True, True, True, True, False]),  # refills to the burst only
    ],
)
def test_token_bucket_allows_its_rate_in_bursts(steps, answers):
    now = [0.0]
    bucket = serving.TokenBucket(3.0, clock=lambda: now[0])
    got = []
    for step in steps:
        now[0] += step
        got.append(bucket.take())
    assert got == answers


def test_capacity_holds_at_most_its_limit():
    rooms = serving.Capacity(2)
    assert [rooms.take(), rooms.take(), rooms.take()] == [True, True, False]
    rooms.give_back()
    assert rooms.take()
    rooms.give_back()
    rooms.give_back()
    with pytest.raises(RuntimeError, match="without a matching take"):
        rooms.give_back()


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_second_server_on_a_used_port_is_refused(workers):
    srv = Server("--workers", "2")
    try:
        second = run_command("kelmo-rooms", "--port", str(srv.port), "--workers", workers)
        assert (second.returncode, second.stdout) == (1, "")
        refused = f"cannot listen on 127.0.0.1:{srv.port}: Address already in use"
        assert second.stderr.splitlines()[-1] == refused
        # Every connection still reaches the first server.
        for n in range(4):
            check_end(*RoomGame(Client(srv.port), "A", 1, f"first-{n}").finish())
    finally:
        status, rest, err = srv.stop()
    assert (status, rest, err) == (0, ["server stopped"], "")


def test_a_hung_worker_is_killed_and_replaced():
    srv = Server("--workers", "2", "--max-depth", "2", "--max-plies", "60")
    try:
        first = srv.workers()
        placed = games_on_two_workers(srv)
        victim = placed[0][1]
        os.kill(victim, signal.SIGSTOP)
        # New players never wait for it: the stopped worker takes none from the queue.
        for n in range(4):
            check_end(*RoomGame(Client(srv.port), "B", 1, f"meanwhile-{n}").finish())
        # Its own players are let go once the supervisor kills it.
        for game, owner in placed:
            if owner == victim:
                assert game.client.receive() is None
        for game, owner in placed:
            if owner != victim:
                check_end(*game.finish())
        wait_until(lambda: len(srv.workers()) == 2 and victim not in srv.workers(), "restart")
        (newcomer,) = set(srv.workers()) - set(first)
        wait_until(lambda: serves_on(srv, newcomer), "the new worker serves")
    finally:
        status, rest, err = srv.stop()
    assert (status, rest) == (0, ["server stopped"])
    hung = (
        rf"{LOG_HEAD.pattern}ERROR kelmo\.serving {SERVER}worker=0 worker \d \(pid {victim}\) "
        rf"sent no heartbeat for {serving.HUNG_AFTER:g} s: killed\n"
        rf"{LOG_HEAD.pattern}WARNING kelmo\.serving {SERVER}worker=0 worker \d \(pid {victim}\) "
        r"was killed by signal 9 \(SIGKILL\); restarting in [\d.]+ s\n"
    )
    assert re.fullmatch(hung, err), err


def serves_on(srv: Server, pid: int) -> bool:
    """Whether a new connection reached worker `pid` and was served there."""
    client = Client(srv.port)
    try:
        client.send(op="ping")
        return client.receive() == {"event": "pong"} and connection_owner(client.sock, [pid]) == pid
    finally:
        client.close()
