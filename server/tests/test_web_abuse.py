"""The web game under abuse, over 127.0.0.1: each attack is bounded in count and time, and each
test measures what got through (pings answered, sockets left open, requests served)."""

from __future__ import annotations

import base64
import json
import os
import re
import select
import socket
import struct
import time

import pytest
from support import (
    HANG_GUARD,
    OVER_SOURCE_RATE,
    RECONNECTS,
    SOURCE_RATE,
    Server,
    ServerThread,
    error,
    raw_websocket,
    require,
    run,
    serve,
    text_frame,
)

aiohttp = require("aiohttp")

from kelmo_server import serving, web_admission  # noqa: E402
from kelmo_server import web as web_server  # noqa: E402  (needs aiohttp)

PING, PONG, CLOSE, TEXT = 0x9, 0xA, 0x8, 0x1
# The attacker's and the other player's addresses, as a trusted proxy names them.
ATTACKER, NEIGHBOUR = "10.0.0.1", "10.0.1.1"


def frame(opcode: int, payload: bytes = b"") -> bytes:
    """One masked frame, as a client sends it."""
    assert len(payload) < 126
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def read_frame(sock: socket.socket) -> tuple[int, bytes]:
    """The next frame the server sends (never masked): its opcode and payload."""

    def exactly(n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed inside a frame")
            data += chunk
        return data

    first, second = exactly(2)
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", exactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", exactly(8))
    return first & 0x0F, exactly(length)


def close_code(payload: bytes) -> int:
    return struct.unpack("!H", payload[:2])[0]


async def connect(session, srv: Server, forwarded_for: str | None = None, **kwargs):
    headers = {} if forwarded_for is None else {"X-Forwarded-For": forwarded_for}
    return await session.ws_connect(
        srv.url + "/ws",
        headers=headers,
        timeout=aiohttp.ClientWSTimeout(ws_receive=HANG_GUARD),
        **kwargs,
    )


async def events_until_closed(ws) -> tuple[list[dict], int | None, str | None]:
    events = []
    while (message := await ws.receive()).type == aiohttp.WSMsgType.TEXT:
        events.append(message.json())
    if message.type != aiohttp.WSMsgType.CLOSE:
        return events, None, None
    return events, message.data, message.extra


async def plays(ws) -> None:
    """Joins a game on `ws` and checks that it is answered up to the player's turn."""
    await ws.send_json({"op": "join", "side": "A", "depth": 1})
    joined = await ws.receive_json()
    assert joined["event"] == "joined", joined
    assert (await ws.receive_json())["event"] == "turn"


# -- pings and the idle time ----------------------------------------------------------------

PINGS = 200
RATE = 10


def test_pings_count_toward_the_rate_and_are_answered_until_it():
    srv = serve("--rate", str(RATE))
    try:
        sock = raw_websocket(srv.port)
        with sock:
            sock.sendall(b"".join(frame(PING, b"p%d" % i) for i in range(PINGS)))
            pongs = []
            while (received := read_frame(sock))[0] == PONG:
                pongs.append(received[1])
            closing = [received]
            while received[0] != CLOSE:
                closing.append(received := read_frame(sock))
        run(lambda session: play_once(session, srv))
    finally:
        status, _, err = srv.stop()
    # Each pong answers its ping, in order; past the rate the server stops answering.
    assert pongs == [b"p%d" % i for i in range(len(pongs))]
    assert 1 <= len(pongs) < PINGS // 2
    refusal = f"more than {RATE} messages a second: closing"
    told = f'{{"event": "error", "code": "rate", "message": "{refusal}"}}'
    assert (TEXT, told.encode()) in closing
    code, reason = close_code(closing[-1][1]), closing[-1][1][2:].decode()
    assert (code, reason) == (aiohttp.WSCloseCode.POLICY_VIOLATION, refusal)
    assert (status, err) == (0, "")


async def play_once(session, srv: Server) -> None:
    ws = await connect(session, srv)
    await plays(ws)
    await ws.close()


HEARTBEATS = 10


@pytest.mark.parametrize("answering", [False, True], ids=["silent", "answering"])
def test_the_heartbeat_still_drops_only_a_connection_that_does_not_answer(monkeypatch, answering):
    # The server reads pongs itself now; one must still keep the connection.
    monkeypatch.setattr(web_server, "HEARTBEAT", 0.2)
    srv = ServerThread(serving.Limits())
    pings, dropped = 0, False
    try:
        with raw_websocket(int(srv.url.rsplit(":", 1)[1])) as sock:
            while pings < HEARTBEATS:
                try:
                    opcode, payload = read_frame(sock)
                except ConnectionError:
                    dropped = True
                    break
                assert opcode == PING
                pings += 1
                if answering:
                    sock.sendall(frame(PONG, payload))
    finally:
        srv.stop()
    assert (pings, dropped) == ((HEARTBEATS, False) if answering else (1, True))


# Pings sent, one every PING_PAUSE seconds, before the server must have closed an idle room.
IDLE_PINGS = 40
PING_PAUSE = 0.25


@pytest.mark.parametrize("opcode", [PING, PONG], ids=["ping", "pong"])
def test_pings_and_pongs_do_not_keep_an_idle_room(opcode):
    srv = serve("--idle-timeout", "1")
    try:
        sock = raw_websocket(srv.port)
        with sock:
            sock.sendall(text_frame({"op": "join", "side": "B", "depth": 1}))
            sock.settimeout(PING_PAUSE)
            frames = []
            for _ in range(IDLE_PINGS):
                sock.sendall(frame(opcode, b"still here"))
                try:
                    while True:
                        frames.append(read_frame(sock))
                        if frames[-1][0] == CLOSE:
                            break
                except TimeoutError:
                    continue
                break
    finally:
        srv.stop()
    assert frames and frames[-1][0] == CLOSE, f"still open after {IDLE_PINGS} pings"
    payload = frames[-1][1]
    assert (close_code(payload), payload[2:]) == (1000, b"no message for 1 s: closing")


# -- connections and their HTTP timeouts ----------------------------------------------------


def http_answer(port: int, request: bytes) -> bytes:
    """What the server sends back on a new connection for `request` (nothing sent when empty),
    up to its close."""
    answer = b""
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as sock:
        sock.sendall(request)
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass  # closed by a server that had not read the request
    return answer


HEALTH = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
CAP = 3


def test_connections_beyond_the_cap_are_told_the_server_is_full():
    srv = serve("--max-connections", str(CAP))
    held = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(CAP)]
    try:
        # Told at once, before it sends anything.
        refused = http_answer(srv.port, b"")
        for sock in held:
            sock.close()
        # The server sees the closes a moment later; the attempts only wait for that.
        for _ in range(int(HANG_GUARD / 0.05)):
            if (served := http_answer(srv.port, HEALTH)).startswith(b"HTTP/1.1 200 "):
                break
            time.sleep(0.05)
    finally:
        for sock in held:
            sock.close()
        status, _, err = srv.stop()
    assert refused.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
    assert refused.endswith(b"\r\n\r\nserver full: try again later\n")
    assert served.endswith(b"\r\n\r\nok\n")
    assert (status, err) == (0, "")


SLOW_CLIENTS = 10
TIMEOUT = 0.3
TRICKLE_PAUSE = 0.05
# Rounds of one byte each, far longer than the timeouts: those still open after them stay.
TRICKLE_ROUNDS = 100
REQUEST_START = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: "


def still_open(sock: socket.socket) -> bool:
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return True
    try:
        return sock.recv(65536) != b""
    except ConnectionError:
        return False


def kept_alive(port: int) -> socket.socket:
    """A connection that has had one answer and stays open."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD)
    sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    answer = b""
    while not answer.endswith(b"ok\n"):
        answer += sock.recv(4096)
    return sock


@pytest.mark.parametrize(
    "opening, trickle",
    [
        (lambda port: socket.create_connection(("127.0.0.1", port)), False),
        (lambda port: socket.create_connection(("127.0.0.1", port)), True),
        (kept_alive, False),
        (kept_alive, True),
    ],
    ids=["silent", "slowloris", "kept-alive", "kept-alive-slowloris"],
)
def test_a_connection_without_a_whole_request_in_time_is_closed(monkeypatch, opening, trickle):
    monkeypatch.setattr(web_admission, "HEADER_TIMEOUT", TIMEOUT)
    monkeypatch.setitem(web_admission.HANDLER_ARGS, "keepalive_timeout", TIMEOUT)
    srv = ServerThread(serving.Limits())
    port = int(srv.url.rsplit(":", 1)[1])
    socks = [opening(port) for _ in range(SLOW_CLIENTS)]
    try:
        for sent in range(TRICKLE_ROUNDS):
            open_ = [sock for sock in socks if still_open(sock)]
            if not open_:
                break
            if trickle:
                byte = REQUEST_START[sent : sent + 1] or b"x"
                for sock in open_:
                    try:
                        sock.sendall(byte)
                    except ConnectionError:
                        pass
            time.sleep(TRICKLE_PAUSE)
    finally:
        for sock in socks:
            sock.close()
        srv.stop()
    assert open_ == []


# -- shares per source ----------------------------------------------------------------------


async def hold_connections(session, srv, opened):
    """Two games from one source, then a third connection: it and the events read on it."""
    for _ in range(2):
        opened.append(await connect(session, srv, ATTACKER))
        await plays(opened[-1])
    return await connect(session, srv, ATTACKER), []


SHARE_CASES = [
    (
        ["--per-source-connections", "2"],
        hold_connections,
        "your address has 2 connections open already: try again later",
        "source_connections",
        aiohttp.WSCloseCode.TRY_AGAIN_LATER,
    ),
    (
        ["--per-source-rooms", "2"],
        hold_connections,
        "your address has 2 rooms open already: try again later",
        "source_rooms",
        aiohttp.WSCloseCode.TRY_AGAIN_LATER,
    ),
]


@pytest.mark.parametrize(
    "args, provoke, refusal, limit, code", SHARE_CASES, ids=["connections", "rooms"]
)
def test_one_source_is_held_to_its_share_and_another_plays_on(args, provoke, refusal, limit, code):
    srv = serve("--trusted-proxy", "127.0.0.1", *args)

    async def script(session):
        opened: list = []
        refused, events = await provoke(session, srv, opened)
        rest, closed_with, reason = await events_until_closed(refused)
        events += rest
        # The neighbour behind the same proxy is another source.
        neighbour = await connect(session, srv, NEIGHBOUR)
        await plays(neighbour)
        for ws in [*opened, neighbour]:
            await ws.close()
        return events, closed_with, reason

    try:
        events, closed_with, reason = run(script)
    finally:
        status, _, err = srv.stop()
    assert events[-1] == error(refusal, limit)
    assert (closed_with, reason) == (code, refusal)
    assert (status, err) == (0, "")


def test_reconnecting_does_not_refill_a_sources_rate():
    srv = serve("--trusted-proxy", "127.0.0.1", "--per-source-rate", str(SOURCE_RATE))

    async def script(session):
        """Reconnects, sending three messages each time, until refused: at the handshake
        (429) or, once upgraded, with the refusal and a close; what was answered till then."""
        answered = 0
        for _ in range(RECONNECTS):
            try:
                ws = await connect(session, srv, ATTACKER)
            except aiohttp.WSServerHandshakeError as refusal:
                assert refusal.status == 429
                break
            for _ in range(3):
                await ws.send_json({"op": "leave"})
            events, code, reason = [], None, None
            for _ in range(3):
                events.append(await ws.receive_json())
                if events[-1] != error("join a game first", "not_in_room"):
                    _, code, reason = await events_until_closed(ws)
                    break
            answered += len(events)
            if code is not None:
                assert events[-1] == error(OVER_SOURCE_RATE, "source_rate")
                assert (code, reason) == (aiohttp.WSCloseCode.POLICY_VIOLATION, OVER_SOURCE_RATE)
                break
            await ws.close()
        else:
            pytest.fail(f"{RECONNECTS} reconnects, {3 * RECONNECTS} messages, and no refusal")
        neighbour = await connect(session, srv, NEIGHBOUR)
        await plays(neighbour)
        await neighbour.close()
        return answered

    try:
        answered = run(script)
    finally:
        status, _, err = srv.stop()
    # The source's burst is two seconds of its rate, handshakes included; a stall of the
    # server's may earn it a few more, never the reconnects' worth.
    assert answered < 3 * RECONNECTS // 2
    assert (status, err) == (0, "")


def test_a_forwarded_address_from_an_untrusted_peer_is_not_believed():
    srv = serve("--per-source-connections", "1")

    async def script(session):
        first = await connect(session, srv, ATTACKER)
        await plays(first)
        second = await connect(session, srv, NEIGHBOUR)
        closing = await events_until_closed(second)
        await first.close()
        return closing

    try:
        events, closed_with, _ = run(script)
    finally:
        srv.stop()
    message = "your address has 1 connection open already: try again later"
    assert events == [error(message, "source_connections")]
    assert closed_with == aiohttp.WSCloseCode.TRY_AGAIN_LATER


# -- origins, compression, headers and close codes ------------------------------------------

ALLOWED = "https://kelmo.example"


@pytest.fixture(scope="module")
def server():
    srv = serve("--allowed-origin", ALLOWED)
    yield srv
    srv.stop()


@pytest.mark.parametrize(
    "origin, allowed",
    [
        ("http://127.0.0.1:{port}", True),
        (None, True),
        (ALLOWED, True),
        ("http://evil.example", False),
        ("http://127.0.0.1:{other}", False),
        ("https://127.0.0.1:{port}", False),
        ("null", False),
    ],
    ids=["own-page", "no-origin", "allowed", "other-site", "other-port", "other-scheme", "null"],
)
def test_only_the_games_own_pages_and_the_allowed_origins_may_open_a_game(server, origin, allowed):
    headers = {}
    if origin is not None:
        headers["Origin"] = origin.format(port=server.port, other=server.port + 1)

    async def script(session):
        try:
            ws = await session.ws_connect(server.url + "/ws", headers=headers)
        except aiohttp.WSServerHandshakeError as refusal:
            return refusal.status
        await plays(ws)
        await ws.close()
        return 101

    assert run(script) == (101 if allowed else 403)


def test_a_browsers_request_for_compression_is_declined(server):
    async def script(session):
        ws = await session.ws_connect(server.url + "/ws", compress=15)
        await plays(ws)
        await ws.close()
        return ws.compress

    assert run(script) == 0


@pytest.mark.parametrize(
    "request_line, status",
    [
        (b"GET / HTTP/1.1", 200),
        (b"GET /no-such-page HTTP/1.1", 404),
        (b"GET /\x01 HTTP/1.1", 400),
        (b"GARBAGE", 400),
    ],
    ids=["page", "not-found", "bad-target", "bad-request-line"],
)
def test_every_answer_has_the_security_headers_and_names_no_versions(server, request_line, status):
    answer = http_answer(server.port, request_line + b"\r\nHost: x\r\nConnection: close\r\n\r\n")
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    # aiohttp answers a request it cannot read as HTTP/1.0.
    assert head[0].split(" ")[:2] in (["HTTP/1.1", str(status)], ["HTTP/1.0", str(status)])
    headers = dict(line.split(": ", 1) for line in head[1:])
    for name, value in web_admission.SECURITY_HEADERS.items():
        assert headers.get(name) == value, (name, head)
    assert headers["Server"] == "kelmo"


@pytest.mark.parametrize("code, answer", [(1000, 1000), (4999, 1000), (5000, 1002), (65535, 1002)])
def test_a_close_code_nobody_defines_is_a_protocol_error(server, code, answer):
    sock = raw_websocket(server.port)
    with sock:
        sock.sendall(frame(CLOSE, struct.pack("!H", code)))
        while (received := read_frame(sock))[0] != CLOSE:
            pass
    assert close_code(received[1]) == answer


def unmasked(opcode: int, payload: bytes) -> bytes:
    """One frame without a mask, as only a server may send it."""
    assert len(payload) < 126
    return bytes([0x80 | opcode, len(payload)]) + payload


def test_an_unmasked_client_frame_fails_the_connection(server):
    sock = raw_websocket(server.port)
    with sock:
        sock.sendall(text_frame({"op": "leave"}))  # masked: answered
        answered = read_frame(sock)
        sock.sendall(unmasked(TEXT, b'{"op": "leave"}'))
        after = frames_until_closed(sock)
    told = json.loads(answered[1])
    assert answered[0] == TEXT and told == error("join a game first", "not_in_room")
    assert after == [(CLOSE, (1002).to_bytes(2, "big"))]


def test_masked_frames_of_every_length_field_are_let_through(server):
    """Headers are found by skipping each masked frame's payload: a frame with a 16-bit length,
    whose masked payload holds bytes a misread header would take as unmasked, then a short one
    in the same write, are both answered; the connection stays open."""
    sock = raw_websocket(server.port)
    long_leave = text_frame({"op": "leave", "pad": "x" * 300})
    assert long_leave[1] & 0x7F == 126
    with sock:
        for _ in range(3):
            sock.sendall(long_leave + text_frame({"op": "leave"}))
            answers = [json.loads(read_frame(sock)[1]) for _ in range(2)]
            assert answers == [
                error("unknown field 'pad' for op 'leave'", "bad_request"),
                error("join a game first", "not_in_room"),
            ]


def frames_until_closed(sock: socket.socket) -> list[tuple[int, bytes]]:
    frames = []
    while (received := read_frame(sock))[0] != CLOSE:
        frames.append(received)
    return [*frames, received]


def handshake(port: int, version: str = "HTTP/1.1", ws_version: str = "13", origins=()) -> bytes:
    """The head of the answer to a WebSocket handshake sent by hand."""
    lines = [
        f"GET /ws {version}",
        f"Host: 127.0.0.1:{port}",
        "Upgrade: websocket",
        "Connection: Upgrade",
        f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}",
        f"Sec-WebSocket-Version: {ws_version}",
        *(f"Origin: {origin.format(port=port)}" for origin in origins),
    ]
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head and (chunk := sock.recv(4096)):
            head += chunk
    return head.split(b"\r\n\r\n", 1)[0]


OWN = "http://127.0.0.1:{port}"


@pytest.mark.parametrize(
    "kwargs, status",
    [
        ({"origins": [OWN]}, b"101"),
        ({"version": "HTTP/1.0"}, b"400"),
        ({"ws_version": "8"}, b"426"),
        ({"origins": [OWN, "http://evil.example"]}, b"403"),
        ({"origins": ["http://evil.example", OWN]}, b"403"),
        ({"origins": [OWN, OWN]}, b"403"),
    ],
    ids=["sound", "http-1.0", "version-8", "own-then-other", "other-then-own", "own-twice"],
)
def test_a_handshake_of_another_version_or_with_two_origins_is_refused(server, kwargs, status):
    head = handshake(server.port, **kwargs)
    assert head.split(b" ")[1] == status, head
    if status == b"426":
        assert b"\r\nSec-WebSocket-Version: 13" in head


# -- pacing: requests of any kind, per connection and per source -----------------------------

PIPELINED = 400
PACE = 5


def statuses(answer: bytes) -> list[bytes]:
    return re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)


# /metrics is not served on the public port (404), but asking for it costs a request all the same.
@pytest.mark.parametrize(
    ("path", "served"),
    [("/healthz", b"200"), ("/metrics", b"404"), ("/", b"200"), ("/static/game.js", b"200")],
)
def test_requests_pipelined_on_one_connection_are_paced_then_refused(path, served):
    srv = serve("--rate", str(PACE))
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    try:
        answer = http_answer(srv.port, request * PIPELINED)
        run(lambda session: play_once(session, srv))
    finally:
        status, _, err = srv.stop()
    answered = statuses(answer)
    # The connection's burst is answered, then the first request over its rate is refused
    # and the connection closed: the rest are never read.
    assert answered[-1] == b"429", answered
    assert set(answered[:-1]) == {served}
    assert PACE <= len(answered) - 1 < PIPELINED // 4
    assert (status, err) == (0, "")


def from_address(port: int, address: str) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), HANG_GUARD, (address, 0))


def test_one_sources_connections_are_held_to_its_rate_from_their_accept():
    srv = serve("--per-source-rate", str(PACE))
    try:
        answers = [statuses(http_answer(srv.port, HEALTH)) for _ in range(RECONNECTS)]
        with from_address(srv.port, "127.0.0.2") as other:
            other.sendall(HEALTH)
            neighbour = b""
            while chunk := other.recv(4096):
                neighbour += chunk
    finally:
        status, _, err = srv.stop()
    served = answers.count([b"200"])
    # A burst of two seconds' worth; then refused at the accept, each in one write.
    assert 2 * PACE <= served < RECONNECTS // 2
    assert answers[served:] == [[b"429"]] * (RECONNECTS - served)
    assert statuses(neighbour) == [b"200"]
    assert (status, err) == (0, "")
    # Refused again and again, the source is logged a few times, not once a refusal.
    assert srv.log.count("refused limit=source_rate") < (RECONNECTS - served) // 4


SILENT = 24


def test_one_source_cannot_fill_the_connection_cap_with_silent_connections():
    srv = serve("--max-connections", "16", "--per-source-connections", "4")
    silent = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(SILENT)]
    try:
        with from_address(srv.port, "127.0.0.2") as other:
            other.sendall(HEALTH)
            served = b""
            while chunk := other.recv(4096):
                served += chunk
        # Those past the source's share are closed (after LINGER at most): none holds a place.
        ended = 0
        for sock in silent[4:]:
            sock.settimeout(HANG_GUARD)
            try:
                ended += sock.recv(4096) == b""
            except ConnectionResetError:
                ended += 1
    finally:
        for sock in silent:
            sock.close()
        status, _, err = srv.stop()
    assert statuses(served) == [b"200"]
    assert ended == SILENT - 4
    assert (status, err) == (0, "")


# -- a trusted proxy: its scheme, and handshakes that send nothing after ---------------------


@pytest.mark.parametrize("trusted", [True, False], ids=["trusted-proxy", "untrusted-peer"])
def test_behind_a_proxy_that_ends_tls_the_https_page_may_open_a_game(trusted):
    srv = serve(*(["--trusted-proxy", "127.0.0.1"] if trusted else []))
    # What a TLS-ending proxy passes on for the page https://kelmo.example/.
    headers = {"Host": "kelmo.example", "Origin": "https://kelmo.example"}

    async def script(session):
        try:
            ws = await session.ws_connect(srv.url + "/ws", headers=headers)
        except aiohttp.WSServerHandshakeError as refusal:
            return refusal.status
        await plays(ws)
        await ws.close()
        return 101

    try:
        answered = run(script)
    finally:
        srv.stop()
    # From a peer that is no proxy, the page's scheme is the connection's own: http.
    assert answered == (101 if trusted else 403)


@pytest.mark.parametrize("forwarded", [True, False], ids=["behind-a-proxy", "direct"])
def test_reconnects_that_send_nothing_are_held_to_the_sources_rate(forwarded):
    args = ["--trusted-proxy", "127.0.0.1"] if forwarded else []
    srv = serve("--per-source-rate", str(PACE), *args)

    async def script(session):
        upgraded = 0
        for _ in range(RECONNECTS):
            try:
                ws = await connect(session, srv, ATTACKER if forwarded else None)
            except aiohttp.WSServerHandshakeError as refusal:
                assert refusal.status == 429
                break
            upgraded += 1
            await ws.close()
        else:
            pytest.fail(f"{RECONNECTS} handshakes and no refusal")
        return upgraded

    try:
        upgraded = run(script)
    finally:
        status, _, err = srv.stop()
    assert PACE <= upgraded < RECONNECTS // 2
    assert (status, err) == (0, "")
