"""Room owners, connections handed between worker processes, and the room code read from an
HTTP request line without taking it from the connection."""

from __future__ import annotations

import asyncio
import collections
import errno
import json
import multiprocessing
import os
import signal
import socket
import subprocess
import sys

import pytest
from support import HANG_GUARD, Server

from kelmo_server import routing
from kelmo_server.routing import Handed

CODES = ["sala-1", "sala-2", "a", "", "çà-ü", "房间", "x" * 300, "\ud800"]


def owners_in_fresh_interpreter(seed: str) -> list[int]:
    program = (
        "import json, sys\n"
        "from kelmo_server import routing\n"
        "codes = json.loads(sys.stdin.read())\n"
        "print(json.dumps([[routing.owner_of(c, n) for n in (2, 3, 4, 7)] for c in codes]))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", program],
        input=json.dumps(CODES),
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONHASHSEED": seed},
        timeout=HANG_GUARD,
        check=True,
    )
    return json.loads(result.stdout)


def test_owner_is_the_same_in_every_process_and_run():
    here = [[routing.owner_of(code, n) for n in (2, 3, 4, 7)] for code in CODES]
    # Different string hashes in each interpreter: an owner taken from hash() would differ.
    assert owners_in_fresh_interpreter("1") == here
    assert owners_in_fresh_interpreter("2") == here


@pytest.mark.parametrize("workers", [2, 3, 4, 16])
def test_owners_spread_over_every_worker(workers):
    codes = [f"sala-{n}" for n in range(400 * workers)]
    counts = collections.Counter(routing.owner_of(code, workers) for code in codes)
    assert sorted(counts) == list(range(1, workers + 1))
    # A uniform hash puts 400 on each, give or take a few times sqrt(400).
    assert all(300 < count < 500 for count in counts.values()), counts


def test_each_code_is_mine_in_its_owner_only():
    channels = routing.Channels.make(3)
    try:
        routers = [routing.Router(3, number, channels) for number in (1, 2, 3)]
        for code in CODES:
            assert [router.mine(code) for router in routers] == [
                number == routing.owner_of(code, 3) for number in (1, 2, 3)
            ]
    finally:
        channels.close()


def test_alone_every_room_is_mine():
    router = routing.current()
    assert (router.workers, router.number) == (1, 1)
    assert all(router.mine(code) and router.owner(code) == 1 for code in CODES)


@pytest.mark.parametrize(
    "handed",
    [
        Handed(),
        Handed(b'{"op": "join"}\n', ("203.0.113.7", 4242), ("127.0.0.1", 50000)),
        Handed(b"\x00\xff" * 1000, ("2001:db8::1", 1), None),
    ],
)
def test_handed_records_come_back_as_they_went(handed):
    assert Handed.decode(handed.encode()) == handed


@pytest.mark.parametrize(
    "record",
    [b"", b"\x00\x00", b"\x00\x00\x00\x09[]", b"\x00\x00\x00\x02[]", b'\x00\x00\x00\x04"x"'],
)
def test_broken_records_are_refused(record):
    with pytest.raises(ValueError):
        Handed.decode(record)


# -- handing a connection to another process -------------------------------------------------


def serve_handed(channels: routing.Channels, number: int, results) -> None:
    """A worker in a process of its own: takes one handed connection, answers on it with what
    came with it and the next line the client sent, and closes it."""
    channels.keep_for(number)
    router = routing.Router(len(channels.sending), number, channels)

    async def main() -> None:
        done = asyncio.Event()

        async def take(sock: socket.socket, handed: Handed) -> None:
            reader, writer = await asyncio.open_connection(sock=sock)
            line = await reader.readline()
            answer = {
                "pid": os.getpid(),
                "data": handed.data.decode(),
                "client": handed.client,
                "peer": handed.peer,
                "next": line.decode(),
            }
            writer.write(json.dumps(answer).encode() + b"\n")
            await writer.drain()
            writer.close()
            await writer.wait_closed()
            done.set()

        router.listen(take)
        results.put("listening")
        await asyncio.wait_for(done.wait(), HANG_GUARD)
        router.stop()

    asyncio.run(main())


@pytest.fixture
def listener():
    with socket.create_server(("127.0.0.1", 0)) as sock:
        yield sock


def accept_join(listener: socket.socket) -> tuple[socket.socket, socket.socket, bytes]:
    """A client's connection, the server's end of it, and what the server read of it: the
    join line and the start of what the client sent after it."""
    client = socket.create_connection(listener.getsockname(), timeout=HANG_GUARD)
    client.sendall(b'{"op": "join", "room": "sala-1"}\n{"op": "mo')
    server, _ = listener.accept()
    read = b""
    while not read.endswith(b"mo"):
        read += server.recv(4096)
    return client, server, read


def check_served_by(client: socket.socket, pid: int, read: bytes, peer) -> None:
    client.sendall(b've"}\n')
    answer = json.loads(client.makefile("rb").readline())
    assert answer == {
        "pid": pid,
        "data": read.decode(),
        "client": ["203.0.113.7", 4242],
        "peer": list(peer),
        "next": 've"}\n',
    }
    assert client.recv(1) == b""  # closed by the worker that took it


@pytest.mark.parametrize("worker_first", [True, False], ids=["listening", "not-yet-started"])
def test_a_connection_handed_to_another_process_is_served_there(listener, worker_first):
    """The owner serves the connection after the sender closed its own descriptor, with the
    bytes the sender had read and the client it had named; one handed before the owner's
    worker started waits for it in the channel."""
    fork = multiprocessing.get_context("fork")
    channels = routing.Channels.make(2)
    results = fork.Queue()
    owner = fork.Process(target=serve_handed, args=(channels, 2, results))
    try:
        if worker_first:
            owner.start()
            assert results.get(timeout=HANG_GUARD) == "listening"
        client, server, read = accept_join(listener)
        with client:
            peer = server.getpeername()
            router = routing.Router(2, 1, channels)
            handed = Handed(read, ("203.0.113.7", 4242), peer)
            asyncio.run(router.hand_off(server, 2, handed))
            server.close()
            if not worker_first:
                owner.start()
            check_served_by(client, owner.pid, read, peer)
        owner.join(HANG_GUARD)
        assert owner.exitcode == 0
    finally:
        if owner.is_alive():
            owner.kill()
        channels.close()


def test_a_connection_handed_to_a_dead_worker_waits_for_its_successor(listener):
    fork = multiprocessing.get_context("fork")
    channels = routing.Channels.make(2)
    results = fork.Queue()
    dead = fork.Process(target=serve_handed, args=(channels, 2, results))
    dead.start()
    assert results.get(timeout=HANG_GUARD) == "listening"
    dead.kill()
    dead.join(HANG_GUARD)
    successor = fork.Process(target=serve_handed, args=(channels, 2, results))
    try:
        client, server, read = accept_join(listener)
        with client:
            peer = server.getpeername()
            handed = Handed(read, ("203.0.113.7", 4242), peer)
            asyncio.run(routing.Router(2, 1, channels).hand_off(server, 2, handed))
            server.close()
            successor.start()
            check_served_by(client, successor.pid, read, peer)
        successor.join(HANG_GUARD)
        assert successor.exitcode == 0
    finally:
        if successor.is_alive():
            successor.kill()
        channels.close()


@pytest.fixture
def two_routers():
    channels = routing.Channels.make(2)
    yield routing.Router(2, 1, channels), routing.Router(2, 2, channels)
    channels.close()


def test_a_record_too_long_for_a_channel_is_not_sent(two_routers, listener):
    sender, _ = two_routers
    client, server, _ = accept_join(listener)
    with client, server:
        with pytest.raises(OSError) as raised:
            asyncio.run(sender.hand_off(server, 2, Handed(b"x" * routing.RECORD_LIMIT)))
        assert raised.value.errno == errno.EMSGSIZE


@pytest.mark.parametrize("to", [0, 1, 3])
def test_a_hand_off_names_another_worker(two_routers, listener, to):
    sender, _ = two_routers
    client, server, _ = accept_join(listener)
    with client, server, pytest.raises(ValueError):
        asyncio.run(sender.hand_off(server, to, Handed()))


def fill(channel: socket.socket, fd: int) -> int:
    """Sends records on `channel` until it is full; how many it took."""
    sent = 0
    while True:
        try:
            routing.send_record(channel, b"x" * 8192, fd)
        except BlockingIOError:
            return sent
        sent += 1


def test_a_hand_off_to_a_full_channel_waits_for_room(two_routers, listener):
    sender, receiver = two_routers
    client, server, read = accept_join(listener)
    taken: list[Handed] = []

    def take(sock: socket.socket, handed: Handed) -> None:
        sock.close()
        taken.append(handed)

    async def main() -> None:
        filled = fill(sender.channels.sending[1], server.fileno())
        handing = asyncio.ensure_future(sender.hand_off(server, 2, Handed(read)))
        for _ in range(10):
            await asyncio.sleep(0)
        assert not handing.done()
        # The raw records of `fill` are not Handed ones: the worker drops them, and the
        # hand-off that waited goes through once they are out of the channel.
        receiver.listen(take)
        await asyncio.wait_for(handing, HANG_GUARD)
        while not taken:
            await asyncio.sleep(0.01)
        receiver.stop()
        assert filled > 0

    with client, server:
        asyncio.run(main())
    assert taken == [Handed(read)]


def test_a_hand_off_to_a_channel_that_stays_full_fails(two_routers, listener, monkeypatch):
    sender, _ = two_routers
    monkeypatch.setattr(routing, "SEND_TIMEOUT", 0.1)
    client, server, _ = accept_join(listener)
    with client, server:
        fill(sender.channels.sending[1], server.fileno())
        with pytest.raises(OSError) as raised:
            asyncio.run(sender.hand_off(server, 2, Handed()))
        assert raised.value.errno == errno.ETIMEDOUT


# A server of workers that each answer a connection's first line, a room code, with who they
# are, after handing it to the code's owner when they do not own it.
OWNER_SERVER = """
import asyncio, json, os, sys
from kelmo_server import routing, serving

async def main(listener, ready):
    router = routing.current()
    loop = asyncio.get_running_loop()

    async def answer(sock, data, handed):
        while not data.endswith(b"\\n"):
            chunk = await loop.sock_recv(sock, 1024)
            if not chunk:
                sock.close()
                return
            data += chunk
        code = data.decode().strip()
        if not handed and not router.mine(code):
            await router.hand_off(sock, router.owner(code), routing.Handed(data))
            sock.close()
            return
        me = {"worker": router.number, "workers": router.workers, "pid": os.getpid(),
              "handed": handed}
        await loop.sock_sendall(sock, json.dumps(me).encode() + b"\\n")
        sock.close()

    router.listen(lambda sock, handed: answer(sock, handed.data, True))
    listener.setblocking(False)
    ready()
    tasks = set()
    while True:
        sock, _ = await loop.sock_accept(listener)
        task = loop.create_task(answer(sock, b"", False))
        tasks.add(task)
        task.add_done_callback(tasks.discard)

port = int(sys.argv[sys.argv.index("--port") + 1])
workers = int(sys.argv[sys.argv.index("--workers") + 1])
worker = lambda listener, ready: asyncio.run(main(listener, ready))
sys.exit(serving.serve(worker, "127.0.0.1", port, workers))
"""


def ask_owner(port: int, code: str) -> dict:
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as sock:
        sock.sendall(code.encode() + b"\n")
        return json.loads(sock.makefile("rb").readline())


def test_every_connection_reaches_its_owner_among_a_supervisors_workers():
    """Under serving's supervisor each worker knows its slot, and a connection for a code
    reaches the code's owner whichever worker accepted it; when the owner is killed, what is
    handed to it meanwhile waits for the worker that replaces it."""
    server = Server("--workers", "3", program=[sys.executable, "-c", OWNER_SERVER])
    try:
        codes = [f"sala-{n}" for n in range(30)]
        answers = {code: ask_owner(server.port, code) for code in codes}
        for code, answer in answers.items():
            assert (answer["worker"], answer["workers"]) == (routing.owner_of(code, 3), 3)
        # Whichever worker accepts, most codes are another's.
        assert any(answer["handed"] for answer in answers.values())
        victim = answers[codes[0]]
        os.kill(victim["pid"], signal.SIGKILL)
        after = ask_owner(server.port, codes[0])
        assert after["worker"] == victim["worker"]
        assert after["pid"] != victim["pid"]
    finally:
        status, _, err = server.stop()
    assert status == 0
    assert "Traceback" not in err, err


def test_alone_there_is_nobody_to_hand_to_and_nothing_to_listen_for(listener):
    alone = routing.Router()
    client, server, _ = accept_join(listener)

    async def main() -> None:
        alone.listen(lambda sock, handed: pytest.fail("nothing can be handed"))
        assert alone.listening is None
        with pytest.raises(ValueError):
            await alone.hand_off(server, 1, Handed())

    with client, server:
        asyncio.run(main())


# -- the room code of an HTTP request --------------------------------------------------------


def ws_request(target: str) -> bytes:
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n".encode()


@pytest.mark.parametrize(
    ("sent", "room"),
    [
        (ws_request("/ws?room=sala-1"), "sala-1"),
        (ws_request("/ws?depth=4&room=sala-1&room=other"), "sala-1"),
        (ws_request("/ws?room=sala%20um%2B%C3%A7"), "sala um+ç"),
        (ws_request("/ws?room=a+b"), "a b"),
        (ws_request("/w%73?room=sala-1"), "sala-1"),
        (ws_request("http://127.0.0.1/ws?room=sala-1"), "sala-1"),
        (b"GET /ws?room=sala-1 HTTP/1.0\n\n", "sala-1"),
        (ws_request("/ws"), None),
        (ws_request("/ws?depth=4"), None),
        (ws_request("/ws?room="), None),
        (ws_request("/ws?rooms=sala-1"), None),
        (ws_request("/?room=sala-1"), None),
        (ws_request("/ws/?room=sala-1"), None),
        (ws_request("/static/ws?room=sala-1"), None),
        (b"POST /ws?room=sala-1 HTTP/1.1\r\n\r\n", None),
        (b"GET /ws?room=sala-1\r\n", None),
        (b"\r\n", None),
        (b"GET /ws?room=" + b"x" * routing.REQUEST_LINE_LIMIT + b" HTTP/1.1\r\n", None),
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", None),
    ],
)
def test_the_room_of_a_request(sent, room):
    assert peek_room([sent]) == (room, sent)


@pytest.mark.parametrize(
    ("parts", "room"),
    [
        ([b"GET /ws?ro", b"om=later HTTP/1.1\r\n\r\n"], "later"),
        ([b"G", b"E", b"T /ws?room=", b"slow HTTP/1.1", b"\r\n"], "slow"),
        # Ends before its request line does.
        ([b"GET /ws?room=sala-1 HTTP/1.1", None], None),
        # Never finishes its request line.
        ([b"GET /ws?room=sala-1 HTTP/1.1"], None),
        ([], None),
        # Longer than a request line may be, without its end.
        ([b"GET /ws?room=", b"x" * routing.REQUEST_LINE_LIMIT], None),
    ],
)
def test_the_room_of_a_request_sent_in_parts(parts, room):
    """Each part after the first is sent once the reader has peeked at what came before it;
    None ends the connection (its write side)."""
    assert peek_room(parts, timeout=0.5) == (room, b"".join(p for p in parts if p))


def peek_room(parts: list[bytes | None], timeout: float = HANG_GUARD) -> tuple[str | None, bytes]:
    """What http_room makes of a connection that sends `parts`, and everything that can then
    still be read from the connection (http_room must have taken none of it)."""

    async def main() -> tuple[str | None, bytes]:
        with socket.create_server(("127.0.0.1", 0)) as listener:
            client = socket.create_connection(listener.getsockname(), timeout=HANG_GUARD)
            server, _ = listener.accept()
        with client, server:
            server.setblocking(False)
            loop = asyncio.get_running_loop()
            peeking = asyncio.ensure_future(routing.http_room(server, timeout))
            for part in parts:
                await until_peeked(server, loop)
                if part is None:
                    client.shutdown(socket.SHUT_WR)
                else:
                    client.sendall(part)
            room = await peeking
            assert server.getsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT) == 1
            client.shutdown(socket.SHUT_WR)
            rest = b""
            while chunk := await loop.sock_recv(server, 65536):
                rest += chunk
            return room, rest

    return asyncio.run(main())


async def until_peeked(server: socket.socket, loop: asyncio.AbstractEventLoop) -> None:
    """Returns once http_room waits for more than the connection holds: it has peeked at all
    of it (nothing yet, or what it has set SO_RCVLOWAT past)."""
    for _ in range(int(HANG_GUARD / 0.001)):
        await asyncio.sleep(0.001)
        try:
            held = len(server.recv(1 << 20, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except BlockingIOError:
            held = 0
        if server.getsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT) > held:
            return
        if held == 0:
            return
    raise AssertionError("http_room never peeked")


@pytest.mark.parametrize(
    "target",
    [
        "/ws?room=sala%20um%2B%C3%A7",
        "/ws?room=a+b",
        "/ws?room=a;b&room=c",
        "/ws?room=%FF%FE",
        "/ws?room=a%2",
        "/ws?x=&room=%26%3D",
        "/ws?room=",
        "/ws",
    ],
)
def test_the_room_read_from_a_request_line_is_the_one_the_web_reads(target):
    yarl = pytest.importorskip("yarl")
    asked = yarl.URL(target).query.get("room")
    assert routing.room_of_request_line(f"GET {target} HTTP/1.1".encode()) == (asked or None)


def test_a_stopped_worker_is_handed_nothing_until_its_slot_serves_again(two_routers):
    first, second = two_routers
    assert not first.stopped(2) and not second.stopped(1)
    second.mark_stopped()
    assert first.stopped(2) and second.stopped(2) and not first.stopped(1)

    async def successor() -> None:
        second.listen(lambda sock, handed: sock.close())
        second.stop()

    asyncio.run(successor())
    assert not first.stopped(2)
    # Alone, nobody ever stops before the server does.
    alone = routing.Router()
    alone.mark_stopped()
    assert not alone.stopped(1)
