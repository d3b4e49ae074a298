"""The room server's limits: each refusal says which limit, and abuse leaves players unharmed."""

from __future__ import annotations

import asyncio
import errno
import json
import random
import re
import resource
import signal
import socket
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from support import (
    HANG_GUARD,
    LOG_HEAD,
    SERVER,
    Client,
    RoomGame,
    Server,
    check_end,
    command,
    error,
    play_room,
    rss_kib,
    skip_or_fail,
)
from support.proxies import header, inet

from kelmo_server import admission, routing, serving, tcp
from kelmo_server.protocol import SERVER_RESTARTING


def answers_until_closed(client: Client) -> list[dict]:
    answers = []
    while (answer := client.receive()) is not None:
        answers.append(answer)
    return answers


PING = b'{"op": "ping"}'


@pytest.mark.parametrize(
    "line, answers",
    [
        (PING + b" " * (64 - len(PING)) + b"\n", [{"event": "pong"}]),
        (PING + b" " * (65 - len(PING)) + b"\n", [error("request line too long", "message_size")]),
        (b"x" * 10_000, [error("request line too long", "message_size")]),  # no end of line at all
    ],
    ids=["at-the-limit", "one-byte-over", "unending"],
)
def test_line_size_limit(line, answers):
    srv = Server("--max-line", "64")
    c = Client(srv.port)
    try:
        c.send_raw(line)
        assert c.receive() == answers[0]
        if answers[0]["event"] == "pong":
            c.send(op="ping")  # the connection stays
            assert c.receive() == {"event": "pong"}
        else:
            assert c.receive() is None
    finally:
        c.close()
        srv.stop()


def test_rooms_per_worker_limit_refuses_a_join_and_keeps_the_connection():
    srv = Server("--max-rooms", "2")
    clients = [Client(srv.port) for _ in range(3)]
    try:
        first, second = (RoomGame(c, "A", 1, f"room-{n}") for n, c in enumerate(clients[:2]))
        late = clients[2]
        late.send(op="join", room="room-2", depth=1)
        assert late.receive() == error("server full: 2 rooms open, try again later", "rooms")
        first.client.send(op="leave")
        assert first.client.receive() == {"event": "left"}
        check_end(*play_room(late, "A", 1, "room-2"))  # a room is free again, and it plays
        check_end(*second.finish())
    finally:
        for c in clients:
            c.close()
        srv.stop()


def test_request_rate_limit_answers_a_burst_then_closes():
    srv = Server("--rate", "2")
    c = Client(srv.port)
    try:
        c.send_raw(b"\n".join([PING, b"not json", *[PING] * 18]) + b"\n")
        answers = answers_until_closed(c)
        # The burst is the rate; a stall of the server's may earn it a token more, never fewer.
        *served, refused = answers
        assert refused == error("more than 2 requests a second: closing", "rate")
        assert len(served) >= 2
        assert served[:2] == [
            {"event": "pong"},
            error("a request is one JSON object per line", "bad_request"),
        ]
        assert all(a == {"event": "pong"} for a in served[2:])
    finally:
        c.close()
        srv.stop()


def test_idle_connection_is_closed_with_a_reason_and_frees_its_room():
    srv = Server("--idle-timeout", "0.3", "--max-rooms", "1")
    silent = Client(srv.port)
    try:
        RoomGame(silent, "A", 1, "quiet")
        assert silent.receive() == error("no request for 0.3 s: closing", "idle")
        assert silent.receive() is None
        # The closed connection's room is gone, so the only room of the worker is free.
        patient = Client(srv.port)
        try:
            check_end(*play_room(patient, "B", 1, "next"))
        finally:
            patient.close()
    finally:
        silent.close()
        srv.stop()


# -- a flood of bounded size against two workers -------------------------------------------

IDLERS = 2000
GARBAGE_SENDERS = 100
OVERSIZED_SENDERS = 100
PLAYERS = 4
GAMES_EACH = 2
# What a worker may grow to while it holds its share of the flood (its RSS, in KiB): some
# 17 MiB of interpreter and module, 24 MiB of a search's table, and the connections.
WORKER_RSS_BOUND_KIB = 96 * 1024
# Connections opened at once, so that no accept queue overflows.
BATCH = 200
GARBAGE_ANSWERS = {
    "a request is one JSON object per line",
    "request line too long",
    "more than 20 requests a second: closing",
}


def raise_open_files(needed: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        skip_or_fail(f"the flood needs {needed} open files; the hard limit is {hard}")
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


async def open_client(port: int) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    return await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)


async def receive(reader: asyncio.StreamReader) -> dict | None:
    line = await reader.readline()
    return json.loads(line) if line else None


async def idler(port: int, n: int):
    reader, writer = await open_client(port)
    writer.write(json.dumps({"op": "join", "room": f"idle-{n}", "depth": 1}).encode() + b"\n")
    assert (await receive(reader))["event"] == "joined"
    assert (await receive(reader))["event"] == "turn"
    return reader, writer


async def garbage_sender(port: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    reader, writer = await open_client(port)
    lines = [
        bytes(rng.choice(range(11, 256)) for _ in range(rng.randint(1, 300))) for _ in range(40)
    ]
    writer.write(b"\n".join(lines) + b"\n")
    answers = []
    while (answer := await receive(reader)) is not None:
        answers.append(answer["message"])
    writer.close()
    return answers


async def oversized_sender(port: int) -> list[dict]:
    reader, writer = await open_client(port)
    writer.write(b'{"op": "join", "room": "' + b"r" * 8000 + b'", "depth": 1}\n')
    answers = []
    while (answer := await receive(reader)) is not None:
        answers.append(answer)
    writer.close()
    return answers


def test_a_flood_leaves_players_unharmed_and_memory_bounded():
    raise_open_files(IDLERS + GARBAGE_SENDERS + OVERSIZED_SENDERS + 200)
    # Every client here is 127.0.0.1: the flood stands for many sources, each within its share.
    many = ("--per-source-connections", "5000", "--per-source-rooms", "5000")
    srv = Server(
        "--workers", "2", "--max-depth", "3", "--max-plies", "60", "--max-rooms", "1500",
        *many, "--per-source-rate", "100000",
    )  # fmt: skip
    workers = srv.workers()

    def player(n: int):
        results = []
        for g in range(GAMES_EACH):
            c = Client(srv.port)
            try:
                results.append(play_room(c, "AB"[n % 2], 3, f"player-{n}-{g}"))
            finally:
                c.close()
        return results

    async def flood():
        idlers = []
        for start in range(0, IDLERS, BATCH):
            idlers += await asyncio.gather(
                *(idler(srv.port, n) for n in range(start, min(start + BATCH, IDLERS)))
            )
        players = [asyncio.create_task(asyncio.to_thread(player, n)) for n in range(PLAYERS)]
        garbage = await asyncio.gather(
            *(garbage_sender(srv.port, s) for s in range(GARBAGE_SENDERS))
        )
        oversized = await asyncio.gather(
            *(oversized_sender(srv.port) for _ in range(OVERSIZED_SENDERS))
        )
        games = [game for task in players for game in await task]
        peak = {pid: rss_kib(pid) for pid in workers}
        assert srv.workers() == workers  # none died and none was restarted

        stopped = await asyncio.to_thread(srv.stop, signal.SIGINT)
        told = await asyncio.gather(*(receive(reader) for reader, _ in idlers))
        for _, writer in idlers:
            writer.transport.abort()
        return garbage, oversized, games, peak, told, stopped

    try:
        garbage, oversized, games, peak, told, stopped = asyncio.run(
            asyncio.wait_for(flood(), timeout=HANG_GUARD * 2)
        )
    finally:
        if srv.process.poll() is None:
            srv.process.kill()
    assert len(games) == PLAYERS * GAMES_EACH
    for cells, over in games:
        check_end(cells, over)
    for answers in garbage:
        assert answers and set(answers) <= GARBAGE_ANSWERS, answers
    assert all(a == [error("request line too long", "message_size")] for a in oversized)
    assert all(kib < WORKER_RSS_BOUND_KIB for kib in peak.values()), peak
    # Each idler's game is kept for the server it comes back to.
    assert told == [error(SERVER_RESTARTING, "server_restarting")] * IDLERS
    assert stopped == (0, ["server stopped"], "")


STUCK_CLIENTS = 6


def test_clients_that_read_nothing_do_not_hold_up_a_stop():
    # Two workers, so that the supervisor's bound on a stop applies to each: at least three of
    # the stuck clients share a worker, and that worker still stops in time.
    # The stuck clients and the listener share 127.0.0.1: its rate is not what is tested here.
    srv = Server("--workers", "2", "--rate", "1000000", "--per-source-rate", "1000000")
    # Each join after the first is refused with the room's 4000-byte name: far more answers than
    # the buffers on the way hold, so the server ends up waiting for the client to read.
    join = json.dumps({"op": "join", "room": "r" * 4000, "depth": 1}).encode() + b"\n"

    def stuck_client() -> socket.socket:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", srv.port))
        sock.settimeout(1.0)
        try:
            sock.sendall(join * 3000)
        except TimeoutError:
            pass  # the server stopped reading: it is waiting for us
        return sock

    with ThreadPoolExecutor(STUCK_CLIENTS) as pool:
        stuck = list(pool.map(lambda _: stuck_client(), range(STUCK_CLIENTS)))
    listener = Client(srv.port)
    try:
        listener.send(op="ping")
        assert listener.receive() == {"event": "pong"}
        status, rest, err = srv.stop(signal.SIGINT)
        assert listener.receive() == error("server shutting down", "shutting_down")
        assert listener.receive() is None
    finally:
        listener.close()
        for sock in stuck:
            sock.close()
    assert (status, rest, err) == (0, ["server stopped"], "")


# -- connections: per worker, at the open-files limit, and those that never join -----------


def test_connections_past_the_cap_are_told_at_once_and_the_held_ones_play_on():
    srv = Server("--max-connections", "3")
    held = [Client(srv.port) for _ in range(3)]
    try:
        for c in held:  # served, so each is counted before the next comes
            c.send(op="ping")
            assert c.receive() == {"event": "pong"}
        late = Client(srv.port)
        late.send(op="ping")  # unread: the refusal still arrives before the close
        assert answers_until_closed(late) == [
            error("server full: 3 connections open, try again later", "connections")
        ]
        late.close()
        held.pop().close()
        for _ in range(int(HANG_GUARD / 0.05)):
            again = Client(srv.port)
            again.send(op="ping")
            if (answer := again.receive()) == {"event": "pong"}:
                break  # the closed one's place is free once the server has seen it go
            assert answer == error(
                "server full: 3 connections open, try again later", "connections"
            )
            again.close()
        else:
            pytest.fail("a closed connection's place never came free")
        held.append(again)
        check_end(*play_room(held[0], "A", 1, "capped"))
    finally:
        for c in held:
            c.close()
        srv.stop()


# What the worker is allowed in all; admission.RESERVED_FDS of it are not for connections.
OPEN_FILES = 200
CAP = OPEN_FILES - admission.RESERVED_FDS


def test_at_the_open_files_limit_connections_are_refused_not_left_unanswered():
    limited = ["prlimit", f"--nofile={OPEN_FILES}", *command("kelmo-rooms")]
    shares = ("--per-source-connections", str(OPEN_FILES), "--per-source-rate", "100000")
    srv = Server(*shares, program=limited)
    held: list[Client] = []
    try:
        refused = 0
        for _ in range(OPEN_FILES):
            c = Client(srv.port)
            c.send(op="ping")
            answer = c.receive()
            if answer == {"event": "pong"}:
                held.append(c)
                continue
            assert answer == error(
                f"server full: {CAP} connections open, try again later", "connections"
            )
            assert c.receive() is None
            c.close()
            refused += 1
        assert (len(held), refused) == (CAP, OPEN_FILES - CAP)
        # The one who leaves makes room for a player, whose game goes as ever.
        held.pop().close()
        for _ in range(int(HANG_GUARD / 0.05)):
            player = Client(srv.port)
            player.send(op="ping")
            if player.receive() == {"event": "pong"}:
                break
            player.close()
        held.append(player)
        check_end(*play_room(player, "B", 2, "at-the-limit"))
    finally:
        for c in held:
            c.close()
        status, _, err = srv.stop()
    # Refusals are routine records; nothing else is said, no traceback written.
    capped = rf"WARNING kelmo\.rooms {SERVER}worker=0 connections capped below the open-files limit max_connections={CAP}\n"
    assert status == 0 and re.fullmatch(LOG_HEAD.pattern + capped, err), err


def test_a_connection_that_never_joins_is_closed_at_the_join_timeout():
    # The player must join within the timeout too: wide enough for a loaded machine.
    srv = Server("--join-timeout", "2")
    lurker, player = Client(srv.port), Client(srv.port)
    try:
        game = RoomGame(player, "A", 1, "stays")
        lurker.send(op="ping")  # a request is not a game
        assert answers_until_closed(lurker) == [
            {"event": "pong"},
            error("no game joined for 2 s: closing", "join"),
        ]
        # The player, in its game, is past the join timeout and plays on.
        check_end(*game.finish())
    finally:
        lurker.close()
        player.close()
        srv.stop()


# -- shares of one source address -------------------------------------------------------------


def test_one_source_is_refused_its_next_connection_past_its_share():
    srv = Server("--per-source-connections", "2")
    held = [Client(srv.port) for _ in range(2)]
    try:
        for c in held:
            c.send(op="ping")
            assert c.receive() == {"event": "pong"}
        extra = Client(srv.port)
        assert answers_until_closed(extra) == [
            error(
                "your address has 2 connections open already: try again later", "source_connections"
            )
        ]
        extra.close()
        check_end(*play_room(held[0], "A", 1, "share"))
    finally:
        for c in held:
            c.close()
        srv.stop()


def test_one_source_may_open_its_share_of_rooms_over_all_its_connections():
    srv = Server("--per-source-rooms", "1")
    first, second = Client(srv.port), Client(srv.port)
    try:
        game = RoomGame(first, "A", 1, "one")
        second.send(op="join", room="two", depth=1)
        assert second.receive() == error(
            "your address has 1 room open already: try again later", "source_rooms"
        )
        check_end(*game.finish())  # the room is given back at its end
        check_end(*play_room(second, "B", 1, "two"))
    finally:
        first.close()
        second.close()
        srv.stop()


RECONNECTS = 10


def test_reconnecting_does_not_refill_a_sources_rate():
    # One request per 100 s, so the whole loop gets its burst of one and nothing more.
    srv = Server("--per-source-rate", "0.01")
    answers = []
    try:
        for _ in range(RECONNECTS):
            c = Client(srv.port)
            c.send(op="ping")
            answers.append(answers_until_closed(c)[0] if answers else c.receive())
            c.close()
    finally:
        srv.stop()
    refused = error("more than 0.01 requests a second from your address: closing", "source_rate")
    assert answers == [{"event": "pong"}] + [refused] * (RECONNECTS - 1)


def proxied(port: int, source: str) -> Client:
    c = Client(port)
    c.send_raw(header(block=inet(source, 50000)))
    return c


def test_a_trusted_proxys_header_names_the_source_whose_share_counts():
    srv = Server("--trusted-proxy", "127.0.0.1", "--per-source-connections", "1")
    held = [proxied(srv.port, "192.0.2.1"), proxied(srv.port, "192.0.2.2")]
    try:
        for c in held:  # two sources through one proxy: each has its own share
            c.send(op="ping")
            assert c.receive() == {"event": "pong"}
        again = proxied(srv.port, "192.0.2.1")
        assert answers_until_closed(again) == [
            error(
                "your address has 1 connection open already: try again later", "source_connections"
            )
        ]
        again.close()
        # From the trusted proxy, a connection without a header is nobody's: a client that
        # reached the server past its proxy is told why, then closed.
        bare = Client(srv.port)
        bare.send(op="ping")
        assert answers_until_closed(bare) == [
            error(
                "a connection from a trusted proxy must begin with a PROXY v2 header",
                "proxy_header",
            )
        ]
        bare.close()
    finally:
        for c in held:
            c.close()
        status, _, _ = srv.stop()
    assert status == 0
    log = srv.log
    assert "client=192.0.2.1:50000 proxy=127.0.0.1:" in log
    assert re.search(r"client=192\.0\.2\.1:50000 proxy=127\.0\.0\.1:\d+ connection opened", log)
    assert "refused limit=proxy_header" in log


# -- a stderr that nobody reads --------------------------------------------------------------

LOGGED_CONNECTIONS = 2000  # two records each, far more than a pipe holds


def test_a_stderr_nobody_reads_costs_log_records_not_the_game():
    process = subprocess.Popen(
        [*command("kelmo-rooms"), "--port", "0", "--per-source-rate", "100000"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    note = re.compile(
        rb"WARNING kelmo\.logs server=rooms:\d+ worker=0 log records dropped: stderr was full dropped=(\d+)\n"
    )
    err = bytearray()

    def ping(port: int) -> None:
        c = Client(port)
        try:
            c.send(op="ping")
            assert c.receive() == {"event": "pong"}
        finally:
            c.close()

    try:
        assert process.stdout is not None and process.stderr is not None
        port = int(process.stdout.readline().split(b":")[-1])
        for _ in range(LOGGED_CONNECTIONS):
            ping(port)
        player = Client(port)
        try:
            check_end(*play_room(player, "A", 2, "unlogged"))
        finally:
            player.close()
        # Read at last: a record that fits again is preceded by the count of those dropped.
        stderr = process.stderr

        def read() -> None:
            while chunk := stderr.read1():
                err.extend(chunk)

        threading.Thread(target=read, daemon=True).start()
        for _ in range(int(HANG_GUARD / 0.05)):
            if note.search(err):
                break
            ping(port)  # a record or two more
            threading.Event().wait(0.05)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=HANG_GUARD) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    found = note.search(err)
    assert found and int(found.group(1)) > 0, bytes(err[-2000:])


class FailingListener:
    """A listening socket whose accept fails as it does at the open-files limit."""

    def __init__(self) -> None:
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.accepts = 0

    def fileno(self) -> int:
        return self.sock.fileno()

    def setblocking(self, flag: bool) -> None:
        self.sock.setblocking(flag)

    def accept(self):
        self.accepts += 1
        raise OSError(errno.EMFILE, "Too many open files")


def test_an_accept_that_fails_puts_the_listener_aside_until_the_retry():
    async def run():
        loop = asyncio.get_running_loop()
        server = tcp.RoomServer(serving.Limits())
        listener = FailingListener()
        with listener.sock, socket.create_connection(listener.sock.getsockname()):
            server.listen(listener)
            accepting = server.listener
            assert accepting is not None
            accepting.accept()
            # Tried once, not once per waiting connection, and no longer watched: a socket
            # that stays readable cannot spin the loop.
            aside = (listener.accepts, loop.remove_reader(listener.fileno()))
            retry = accepting.paused.when() - loop.time() if accepting.paused else None
            accepting.resume()
            back = loop.remove_reader(listener.fileno())
        return aside, retry, back

    aside, retry, back = asyncio.run(run())
    assert aside == (1, False)
    assert retry is not None and 0 < retry <= serving.ACCEPT_RETRY_DELAY
    assert back


# -- refusals at the accept, rooms nobody is in, and a drain's returns -----------------------

REFUSED = 20


def test_a_refusal_at_the_accept_costs_one_answer_and_its_log_is_rate_limited():
    srv = Server("--per-source-connections", "1")
    held = Client(srv.port)
    try:
        held.send(op="ping")
        assert held.receive() == {"event": "pong"}
        told = []
        for _ in range(REFUSED):
            extra = Client(srv.port)
            told.append(answers_until_closed(extra))
            extra.close()
        held.send(op="ping")
        assert held.receive() == {"event": "pong"}
    finally:
        held.close()
        status, _, err = srv.stop()
    full = error(
        "your address has 1 connection open already: try again later", "source_connections"
    )
    assert told == [[full]] * REFUSED
    assert (status, err) == (0, "")
    # Neither served nor logged as connections; refused again and again, logged a few times.
    assert srv.log.count("connection opened") == 1
    assert srv.log.count("refused limit=source_connections") < REFUSED // 4


CYCLES = 6


def leave_vacant(port: int, room: str) -> None:
    """Opens `room` for two, then leaves it with nobody in it: its player gone (its seat away
    for the grace) and a watcher, which saw the seat go away, left too."""
    player, watcher = Client(port), Client(port)
    try:
        player.send(op="join", room=room, depth=1, opponent="person")
        assert player.receive()["event"] == "joined"
        watcher.send(op="join", room=room, depth=1, opponent="watch")
        assert watcher.receive()["event"] == "joined"
        player.close()
        seat = watcher.receive()
        assert seat is not None and (seat["event"], seat["state"]) == ("seat", "away"), seat
        watcher.send(op="leave")
        assert watcher.receive() == {"event": "left"}
    finally:
        player.close()
        watcher.close()


def test_join_and_leave_cycles_do_not_fill_the_room_cap():
    srv = Server("--max-rooms", "3")
    newcomer = Client(srv.port)
    try:
        for n in range(CYCLES):
            leave_vacant(srv.port, f"left-{n}")
        newcomer.send(op="join", room="new", depth=1, opponent="person")
        joined = newcomer.receive()
    finally:
        newcomer.close()
        status, _, err = srv.stop()
    assert joined["event"] == "joined", joined
    assert (status, err) == (0, "")
    # Past the worker's share of three vacant rooms, the oldest ones closed before their
    # grace: the newcomer's made one more once it left.
    assert srv.log.count('reason="the room was left empty"') == CYCLES + 1 - 3


def room_of(worker: int, workers: int = 2) -> str:
    return next(
        code for n in range(1000) if routing.owner_of(code := f"drain-{n}", workers) == worker
    )


RETURNS = 10


def test_during_a_drain_a_return_reaches_its_rooms_worker():
    srv = Server("--workers", "2", "--seat-grace", "600", "--drain-seconds", "600")
    players: list[Client] = []
    try:
        # A game in each worker, so that neither stops when the drain begins.
        tokens = {}
        for worker in (1, 2):
            room = room_of(worker)
            a, b = Client(srv.port), Client(srv.port)
            players += [a, b]
            a.send(op="join", room=room, depth=1, opponent="person")
            assert a.receive()["event"] == "joined"
            b.send(op="join", room=room, depth=1, opponent="person")
            tokens[room] = b.receive()["token"]
        srv.process.send_signal(signal.SIGTERM)
        srv.wait_for_drain()
        # Each return is accepted by whichever worker: half of them by the other one.
        for n in range(RETURNS):
            room = room_of(1 + n % 2)
            back = Client(srv.port)
            players.append(back)
            back.send(op="join", room=room, depth=1, token=tokens[room])
            joined = back.receive()
            assert joined is not None and joined["event"] == "joined", (n, joined)
            assert joined["side"] == "B"
    finally:
        for c in players:
            c.close()
        status, _, err = srv.stop()
    assert (status, err) == (0, "")
