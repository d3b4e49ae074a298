"""The web game's shared rooms over 127.0.0.1, each server in a process of its own: two people
in one room, watchers, seats taken back with their tokens, a seat's grace running out, and the
limits a shared room is held to. Every board seen is followed on the rules model from the deal.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import signal
import socket
import struct

import pytest
from support import (
    HANG_GUARD,
    OVER_SOURCE_RATE,
    RECONNECTS,
    SOURCE_RATE,
    Server,
    check_position,
    connection_owner,
    error,
    owner_of_ports,
    receive,
    require,
    run,
    running,
    serve,
    winner_of,
)

from kelmo_server import routing
from kelmo_testing import boardmodel as bm

aiohttp = require("aiohttp")
from kelmo_server import web as web_server  # noqa: E402  (needs aiohttp)

MAX_DEPTH = 2
# Short games, every move answered at once, and all the tests' clients from 127.0.0.1.
QUICK = (
    "--max-depth", str(MAX_DEPTH), "--max-plies", "24", "--rate", "1000",
    "--per-source-rate", "1000", "--watch-pace", "0.02",
)  # fmt: skip
# Two sources behind a trusted proxy, as it names them.
ATTACKER, NEIGHBOUR = "10.0.0.1", "10.0.1.1"
NOT_YET = "no opponent yet: the game starts when one joins"
SEAT_TAKEN = "this seat was taken by a newer connection"


@pytest.fixture(scope="module")
def server():
    srv = serve(*QUICK)
    yield srv
    srv.stop()


async def connect(session, srv: Server, code: str | None = None, source: str | None = None):
    """A WebSocket to /ws?room=`code` (/ws without one); `source` is the address a trusted
    proxy names."""
    headers = {} if source is None else {"X-Forwarded-For": source}
    return await session.ws_connect(
        srv.url + "/ws" + ("" if code is None else f"?room={code}"),
        headers=headers,
        timeout=aiohttp.ClientWSTimeout(ws_receive=HANG_GUARD),
    )


async def joined(ws, **fields) -> dict:
    await ws.send_json({"op": "join", **fields})
    event = await receive(ws)
    assert event["event"] == "joined", event
    return event


async def closed(ws) -> tuple[int, str]:
    message = await ws.receive()
    assert message.type == aiohttp.WSMsgType.CLOSE, message
    return message.data, message.extra


async def refused(ws, message: str, code: str, close: int) -> None:
    """The connection is told `message` with `code` and closed with `close` and that text."""
    assert await receive(ws) == error(message, code)
    assert await closed(ws) == (close, message)


async def refused_move(ws, move: str, message: str, code: str) -> None:
    await ws.send_json({"op": "move", "move": move})
    assert await receive(ws) == error(message, code)


def shown(event: dict, viewer: str | None, cells) -> None:
    """A "moved" as `viewer` ("A", "B", None: a watcher) is told it, from the position before."""
    owner = cells[bm.NAMES.index(event["move"][-2:])][1]
    if viewer is not None and viewer == owner and event["action"] == "took":
        assert "your" in event["text"], event
    else:
        assert "your" not in event["text"], event


async def pair(session, srv: Server, code: str, **fields):
    """Two people in room `code`, A then B; their sockets and "joined" events, after A has
    heard that B came and that it is to move."""
    a = await connect(session, srv, code)
    joined_a = await joined(a, opponent="person", **fields)
    b = await connect(session, srv, code)
    joined_b = await joined(b, opponent="person")
    assert await receive(a) == {"event": "seat", "side": "B", "state": "here"}
    turn = await receive(a)
    assert turn["event"] == "turn"
    return a, b, joined_a, joined_b, turn


# -- two people and their watchers ----------------------------------------------------------


def test_two_people_play_each_other_and_a_watcher_sees_every_move(server):
    async def script(session):
        a = await connect(session, server, "duel")
        first = await joined(a, opponent="person", depth=1)
        cells = bm.parse(first["board"])
        check_position(first, cells)
        assert {k: first[k] for k in ("room", "side", "opponent", "to_move", "seats")} == {
            "room": "duel",
            "side": "A",
            "opponent": "person",
            "to_move": "A",
            "seats": {"A": "here", "B": "free"},
        }
        assert (first["history"], first["max_depth"]) == ([], MAX_DEPTH)
        # Alone in the room, A waits: nobody is told to move, and a move is refused.
        await refused_move(a, bm.legal_strings(cells, "A")[0], NOT_YET, "no_opponent")

        b = await connect(session, server, "duel")
        second = await joined(b, opponent="person")
        assert (second["side"], second["seats"]) == ("B", {"A": "here", "B": "here"})
        assert second["board"] == first["board"]
        assert second["token"] != first["token"]
        assert await receive(a) == {"event": "seat", "side": "B", "state": "here"}
        watcher = await connect(session, server, "duel")
        watching = await joined(watcher, opponent="person")
        assert (watching["side"], watching["seats"]) == ("watching", second["seats"])
        assert "token" not in watching
        players = {"A": a, "B": b}
        viewers = {"A": a, "B": b, None: watcher}

        to_move = "A"
        while (turn := await receive(players[to_move]))["event"] == "turn":
            assert turn["legal"] == bm.legal_strings(cells, to_move)
            move = turn["legal"][-1]
            # Only the seat to move moves: the others are refused and nothing changes.
            await refused_move(
                players[bm.other(to_move)],
                move,
                f"not your turn: {to_move} is to move",
                "not_your_turn",
            )
            await refused_move(watcher, move, "watchers cannot move", "watching")
            await players[to_move].send_json({"op": "move", "move": move})
            told = {viewer: await receive(ws) for viewer, ws in viewers.items()}
            for viewer, event in told.items():
                assert (event["event"], event["by"], event["move"]) == ("moved", to_move, move)
                shown(event, viewer, cells)
            cells = bm.apply(cells, move)
            for event in told.values():
                check_position(event, cells)
            to_move = bm.other(to_move)
        over = turn
        assert over["event"] == "over", over
        a_mat, b_mat = bm.material(cells, "A")
        expected = {"event": "over", "material": {"A": a_mat, "B": b_mat}}
        assert {k: over[k] for k in expected} == expected
        assert over["winner"] == winner_of(cells)
        for ws in (players[bm.other(to_move)], watcher):
            assert await receive(ws) == over
        # The room is closed: the code deals a new game.
        again = await joined(watcher, opponent="person")
        assert (again["side"], again["history"]) == ("A", [])

    run(script)


def test_a_room_the_computer_plays_against_itself_is_watched_to_its_end(server):
    async def script(session):
        first = await connect(session, server, "show")
        start = await joined(first, opponent="watch", depth=1)
        assert (start["side"], start["seats"]) == ("watching", {"A": "computer", "B": "computer"})
        second = await connect(session, server, "show")
        late = await joined(second, opponent="person")
        assert late["side"] == "watching"
        await second.send_json({"op": "move", "move": "A1"})
        # The room's pace goes on meanwhile: moves may come before the refusal.
        rest = []
        while (answer := await receive(second))["event"] == "moved":
            rest.append({k: answer[k] for k in ("by", "move", "action", "text")})
        assert answer == error("watchers cannot move", "watching")
        # The late watcher saw the moves before it came in its history; both see the rest.
        cells = bm.parse(start["board"])
        seen = []
        while (event := await receive(first))["event"] == "moved":
            assert event["by"] == ("A" if len(seen) % 2 == 0 else "B")
            cells = bm.apply(cells, event["move"])
            check_position(event, cells)
            seen.append({k: event[k] for k in ("by", "move", "action", "text")})
        assert event["event"] == "over"
        history = late["history"]
        assert history == seen[: len(history)]
        while (later := await receive(second))["event"] == "moved":
            rest.append({k: later[k] for k in ("by", "move", "action", "text")})
        assert history + rest == seen
        assert later == event

    run(script)


def test_the_computer_takes_the_free_seat_when_asked(server):
    async def script(session):
        a = await connect(session, server, "alone")
        first = await joined(a, opponent="person", depth=1)
        await a.send_json({"op": "computer"})
        turn = await receive(a)
        cells = bm.parse(first["board"])
        assert turn == {"event": "turn", "legal": bm.legal_strings(cells, "A")}
        watcher = await connect(session, server, "alone")
        watching = await joined(watcher, opponent="person")
        assert (watching["opponent"], watching["seats"]) == (
            "computer",
            {"A": "here", "B": "computer"},
        )
        # Nobody is left for a second computer.
        for ws in (a, watcher):
            await ws.send_json({"op": "computer"})
            assert await receive(ws) == error("no free seat for the computer", "no_free_seat")
        await a.send_json({"op": "move", "move": turn["legal"][0]})
        for ws in (a, watcher):
            mine, answer = await receive(ws), await receive(ws)
            assert (mine["by"], answer["by"]) == ("A", "B")
        cells = bm.apply(bm.apply(cells, mine["move"]), answer["move"])
        check_position(answer, cells)
        assert await receive(a) == {"event": "turn", "legal": bm.legal_strings(cells, "A")}

    run(script)


# -- seats, tokens and the grace ------------------------------------------------------------


@pytest.mark.parametrize("attached", [False, True], ids=["after-a-drop", "from-another-tab"])
def test_a_token_takes_the_seat_back_with_the_whole_game(server, attached):
    code = f"back-{attached}"

    async def script(session):
        a, b, joined_a, joined_b, turn = await pair(session, server, code, depth=1)
        cells = bm.parse(joined_a["board"])
        await a.send_json({"op": "move", "move": turn["legal"][0]})
        played = [await receive(b), await receive(b)]
        assert [e["event"] for e in played] == ["moved", "turn"]
        await receive(a)
        await b.send_json({"op": "move", "move": played[1]["legal"][0]})
        played.append(await receive(b))
        for move in (turn["legal"][0], played[1]["legal"][0]):
            cells = bm.apply(cells, move)
        assert (await receive(a))["event"] == "moved"
        turn_a = await receive(a)
        if not attached:
            # A reload: the page goes away, and the seat waits for it.
            await b.close(code=aiohttp.WSCloseCode.GOING_AWAY)
            # A page that closes says it is going: its opponent may claim the win after 5 s.
            away = {"event": "seat", "side": "B", "state": "away", "grace": 120, "claim_after": 5.0}
            assert await receive(a) == away
        back = await connect(session, server, code)
        again = await joined(back, token=joined_b["token"])
        if attached:
            assert await receive(b) == error(SEAT_TAKEN, "seat_taken")
            await refused_move(b, "A1", "join a game first", "not_in_room")
        else:
            assert await receive(a) == {"event": "seat", "side": "B", "state": "here"}
        assert (again["side"], again["to_move"], again["seats"]) == (
            "B",
            "A",
            {"A": "here", "B": "here"},
        )
        assert "token" not in again
        assert [(h["by"], h["move"]) for h in again["history"]] == [
            ("A", turn["legal"][0]),
            ("B", played[1]["legal"][0]),
        ]
        assert [h["text"] for h in again["history"]] == [played[0]["text"], played[2]["text"]]
        check_position(again, cells)
        # The game goes on with the seat's new connection.
        await a.send_json({"op": "move", "move": turn_a["legal"][0]})
        assert (await receive(back))["move"] == turn_a["legal"][0]
        assert (await receive(back))["event"] == "turn"

    run(script)


@pytest.mark.parametrize(
    "room, token, answer, code",
    [
        ("tokens", "not-a-token", "that token holds no seat in room 'tokens'", "bad_token"),
        ("nowhere", "not-a-token", "no room 'nowhere' here", "no_room"),
        (
            "tokens",
            "tökén",
            '"token" must be a token this server gave (URL-safe base64)',
            "bad_request",
        ),
    ],
    ids=["wrong-token", "no-room", "not-a-token"],
)
def test_a_token_that_holds_no_seat_gets_none(server, room, token, answer, code):
    async def script(session):
        a = await connect(session, server, "tokens")
        await joined(a, opponent="person")
        stranger = await connect(session, server, room)
        await stranger.send_json({"op": "join", "token": token})
        assert await receive(stranger) == error(answer, code)
        await refused_move(stranger, "A1", "join a game first", "not_in_room")
        # B's seat is still free for whoever asks for it without a token.
        if room == "tokens":
            assert (await joined(stranger, opponent="person"))["side"] == "B"
            assert await receive(a) == {"event": "seat", "side": "B", "state": "here"}
            assert (await receive(a))["event"] == "turn"
        await a.send_json({"op": "leave"})
        assert await receive(a) == {"event": "left"}

    run(script)


@pytest.mark.parametrize(
    "going, waits",
    [
        (lambda ws: ws.close(code=aiohttp.WSCloseCode.GOING_AWAY), True),
        (lambda ws: ws.close(code=web_server.PAGE_PUT_AWAY), True),
        (lambda ws: ws.close(code=aiohttp.WSCloseCode.OK), False),
        (lambda ws: ws.send_json({"op": "leave"}), False),
    ],
    ids=["going-away", "page-put-away", "closed-as-done", "leave"],
)
def test_a_person_who_goes_loses_once_the_grace_is_over_or_at_once(going, waits):
    srv = serve(*QUICK, "--seat-grace", "0.2")

    async def script(session):
        a, b, *_ = await pair(session, srv, "gone")
        await going(b)
        if waits:
            assert await receive(a) == {
                "event": "seat",
                "side": "B",
                "state": "away",
                "grace": 0.2,
                "claim_after": 5.0,
            }
        over = await receive(a)
        assert (over["event"], over["reason"], over["winner"]) == ("over", "B left the game", "A")

    with running(srv):
        run(script)


# -- the limits -----------------------------------------------------------------------------


def test_bad_room_codes_are_refused_before_the_upgrade(server):
    async def script(session):
        answers = []
        for query in ["?room=", "?room=a&room=b"]:
            async with session.get(server.url + "/ws" + query) as response:
                answers.append((response.status, await response.text()))
        return answers

    assert run(script) == [
        (400, '"room" must be a non-empty string\n'),
        (400, "one room at a time: /ws?room=CODE\n"),
    ]


@pytest.mark.parametrize(
    "args, extra, refusal, code",
    [
        (
            ["--per-source-connections", "3"],
            "crowd",
            "your address has 3 connections open already: try again later",
            "source_connections",
        ),
        (
            ["--per-source-rooms", "1"],
            "another",
            "your address has 1 room open already: try again later",
            "source_rooms",
        ),
        (["--max-rooms", "1"], "another", "server full: 1 room open, try again later", "rooms"),
    ],
    ids=["source-connections", "source-rooms", "rooms"],
)
def test_seats_and_watchers_hold_a_connection_each_and_only_a_new_room_holds_a_room(
    args, extra, refusal, code
):
    srv = serve(*QUICK, "--trusted-proxy", "127.0.0.1", *args)

    async def script(session):
        # One source opens a room, takes its other seat and watches it: one room, three
        # connections.
        a = await connect(session, srv, "crowd", ATTACKER)
        first = await joined(a, opponent="person")
        b = await connect(session, srv, "crowd", ATTACKER)
        await joined(b, opponent="person")
        watcher = await connect(session, srv, "crowd", ATTACKER)
        await joined(watcher, opponent="person")
        # One more connection of the source, or one more room, is refused before a message:
        # whatever it would send (a token, say) is no way around the limit.
        later = await connect(session, srv, extra, ATTACKER)
        await refused(later, refusal, code, aiohttp.WSCloseCode.TRY_AGAIN_LATER)
        # A seat taken back is no new room: it joins under every limit.
        await a.close(code=aiohttp.WSCloseCode.GOING_AWAY)
        assert (await receive(b))["state"] == "away"
        back = await connect(session, srv, "crowd", ATTACKER)
        assert (await joined(back, token=first["token"]))["side"] == "A"
        neighbour = await connect(session, srv, "crowd", NEIGHBOUR)
        assert (await joined(neighbour, opponent="person"))["side"] == "watching"

    with running(srv):
        run(script)


def test_taking_a_seat_back_again_and_again_does_not_refill_the_sources_rate():
    srv = serve(*QUICK, "--trusted-proxy", "127.0.0.1", "--per-source-rate", str(SOURCE_RATE))

    async def script(session):
        a = await connect(session, srv, "again", NEIGHBOUR)
        first = await joined(a, opponent="person")
        # Each time a new connection (a handshake) and a join: two requests of the source.
        for _ in range(RECONNECTS):
            try:
                ws = await connect(session, srv, "again", ATTACKER)
            except aiohttp.WSServerHandshakeError as over:
                assert over.status == 429
                return
            await ws.send_json({"op": "join", "token": first["token"]})
            event = await receive(ws)
            if event["event"] != "joined":
                assert event == error(OVER_SOURCE_RATE, "source_rate")
                assert await closed(ws) == (aiohttp.WSCloseCode.POLICY_VIOLATION, OVER_SOURCE_RATE)
                return
            await ws.close(code=aiohttp.WSCloseCode.GOING_AWAY)
        pytest.fail(f"{RECONNECTS} seats taken back, and no refusal")

    with running(srv):
        run(script)


def test_a_draining_server_opens_no_room_but_fills_seats_and_watchers_of_its_rooms():
    srv = serve(*QUICK, "--drain-seconds", "600")
    stopping = error("server shutting down", "shutting_down")

    async def script(session):
        a = await connect(session, srv, "last")
        await joined(a, opponent="person")
        srv.process.send_signal(signal.SIGTERM)
        await asyncio.to_thread(srv.wait_for_unready)
        late = await connect(session, srv, "new")
        draining = "server draining: no new games here, try again"
        await refused(late, draining, "draining", aiohttp.WSCloseCode.TRY_AGAIN_LATER)
        b = await connect(session, srv, "last")
        assert (await joined(b, opponent="person"))["side"] == "B"
        watcher = await connect(session, srv, "last")
        assert (await joined(watcher, opponent="person"))["side"] == "watching"
        assert await receive(a) == {"event": "seat", "side": "B", "state": "here"}
        assert (await receive(a))["event"] == "turn"
        # A leaves: B wins, and with the last room over everyone is let go and it stops.
        await a.send_json({"op": "leave"})
        assert await receive(a) == {"event": "left"}
        for ws in (b, watcher):
            over = await receive(ws)
            assert (over["event"], over["winner"]) == ("over", "B")
        for ws in (a, b, watcher):
            assert await receive(ws) == stopping
            assert await closed(ws) == (aiohttp.WSCloseCode.GOING_AWAY, stopping["message"])

    run(script)
    assert srv.stop(None) == (0, ["server stopped"], "")


# -- rooms of several workers ---------------------------------------------------------------

WORKERS = 4
# Codes each owned by another of the workers, some by the same.
CODES = ["far", "north", "west", "south", "east", "down"]
# Connections to each room, the first of them A's, the rest opened a few at once so that the
# workers (which take turns accepting from one socket) each take some.
CROWD = 6
HANDOFF_ATTEMPTS = 40
SWITCHING = "HTTP/1.1 101 Switching Protocols"


def holder(srv: Server, ws, workers: list[int]) -> int | None:
    return owner_of_ports(srv.port, ws.get_extra_info("sockname")[1], workers)


def test_every_connection_of_a_room_is_served_by_its_owner_whichever_worker_took_it():
    srv = serve(*QUICK, "--workers", str(WORKERS))
    workers = srv.workers()
    assert len(workers) == WORKERS

    async def script(session):
        holders: dict[str, set[int | None]] = {}
        for code in CODES:
            a = await connect(session, srv, code)
            await joined(a, opponent="person", depth=1)
            crowd = await asyncio.gather(*(connect(session, srv, code) for _ in range(CROWD - 1)))
            sides = [(await joined(ws, opponent="person"))["side"] for ws in crowd]
            assert sorted(sides) == ["B"] + ["watching"] * (CROWD - 2)
            assert await receive(a) == {"event": "seat", "side": "B", "state": "here"}
            turn = await receive(a)
            # One game: the move of A's connection reaches every other connection of the room.
            await a.send_json({"op": "move", "move": turn["legal"][0]})
            for ws in [a, *crowd]:
                assert (await receive(ws))["move"] == turn["legal"][0]
            holders[code] = {holder(srv, ws, workers) for ws in [a, *crowd]}
            for ws in [a, *crowd]:
                await ws.close()
        return holders

    try:
        holders = run(script)
    finally:
        status, _, err = srv.stop()
    assert all(len(held) == 1 and None not in held for held in holders.values()), holders
    # Codes of one owner share a worker; codes of different owners do not.
    owner = {code: routing.owner_of(code, WORKERS) for code in CODES}
    for code in CODES:
        for other in CODES:
            assert (holders[code] == holders[other]) == (owner[code] == owner[other])
    assert (status, err) == (0, "")


def test_a_room_of_a_connection_that_named_none_can_be_found_by_its_code():
    srv = serve(*QUICK, "--workers", str(WORKERS))

    async def script(session):
        # Whichever worker took each, the code it was given leads back to its room.
        first = await asyncio.gather(*(connect(session, srv) for _ in range(CROWD)))
        rooms = [await joined(ws, depth=1) for ws in first]
        for ws in first:
            await ws.close(code=aiohttp.WSCloseCode.GOING_AWAY)
        for room in rooms:
            back = await connect(session, srv, room["room"])
            again = await joined(back, token=room["token"])
            assert (again["room"], again["side"], again["board"]) == (
                room["room"],
                "A",
                room["board"],
            )
            assert (await receive(back))["event"] == "turn"

    with running(srv):
        run(script)


RESETS = 50


def test_connections_reset_while_their_room_is_read_cost_not_a_line_of_log():
    srv = serve(*QUICK, "--workers", str(WORKERS))
    for number in range(RESETS):
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.connect(("127.0.0.1", srv.port))
            if number % 2:
                sock.sendall(b"GET /ws?room=far HTTP/1.1\r\n")

    async def script(session):
        # Every worker serves a room afterwards (the resets were accepted before).
        for code in CODES:
            ws = await connect(session, srv, code)
            await joined(ws)
            await ws.close()

    with running(srv):
        run(script)


def http_exchange(sock: socket.socket, request: bytes) -> tuple[str, dict[str, str], bytes]:
    """Sends `request` and reads the answer's status line, headers and body (by its
    Content-Length; none for a 101)."""
    sock.sendall(request)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, head
        head += chunk
    status, *lines = head.decode().split("\r\n")[:-2]
    headers = {name.lower(): value for name, value in (line.split(": ", 1) for line in lines)}
    body = b""
    while len(body) < int(headers.get("content-length", 0)):
        body += sock.recv(65536)
    return status, headers, body


def upgrade(port: int, code: str) -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return (
        f"GET /ws?room={code} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
    ).encode()


def test_a_room_asked_for_on_a_kept_alive_connection_of_another_worker_is_answered_421():
    srv = serve(*QUICK, "--workers", str(WORKERS))
    workers = srv.workers()
    health = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with running(srv):
        for attempt in range(HANDOFF_ATTEMPTS):
            code = f"kept-{attempt}"
            # The room's own worker, as a new connection for it finds it.
            with socket.create_connection(("127.0.0.1", srv.port), timeout=HANG_GUARD) as fresh:
                assert http_exchange(fresh, upgrade(srv.port, code))[0] == SWITCHING
                home = connection_owner(fresh, workers)
            with socket.create_connection(("127.0.0.1", srv.port), timeout=HANG_GUARD) as sock:
                assert http_exchange(sock, health)[0] == "HTTP/1.1 200 OK"
                taken_by = connection_owner(sock, workers)
                status, headers, body = http_exchange(sock, upgrade(srv.port, code))
                if taken_by == home:
                    assert status == SWITCHING
                    continue
                assert status == "HTTP/1.1 421 Misdirected Request"
                assert headers["connection"] == "close"
                assert (
                    body
                    == f"room '{code}' is served on another connection: connect again\n".encode()
                )
                assert sock.recv(1) == b""
                break
        else:
            pytest.fail(
                f"{HANDOFF_ATTEMPTS} kept-alive connections all taken by their room's worker"
            )


# -- one connection's outbox, on a socket of the test's -------------------------------------


class Socket:
    """What the sender writes to: the messages sent, and the close; with `reading` False the
    client reads nothing, and no send ever completes."""

    def __init__(self, reading: bool = True) -> None:
        self.reading = reading
        self.sent: list[dict] = []
        self.closed: tuple[int, bytes] | None = None

    async def send_str(self, text: str) -> None:
        if not self.reading:
            await asyncio.get_running_loop().create_future()
        self.sent.append(json.loads(text))

    async def close(self, *, code: int, message: bytes) -> None:
        self.closed = (code, message)


def outbox(socket: Socket, idle: float = HANG_GUARD):
    """A connection's Client on `socket`, its sender running, and the aborts it made."""
    aborts: list[bool] = []
    client = web_server.Client(socket, "box", web_server.log, lambda: aborts.append(True), idle)
    client.sender = asyncio.ensure_future(client.send_all())
    return client, aborts


def moved(number: int, padding: int = 0) -> dict:
    return {"event": "moved", "number": number, "padding": "x" * padding}


def test_a_connection_is_sent_its_events_in_order_then_its_refusal():
    async def scenario():
        socket = Socket()
        client, aborts = outbox(socket)
        client.deliver([moved(1)])
        client.deliver([moved(2), moved(3)])
        refusal = web_server.Refusal("rooms", "bye", aiohttp.WSCloseCode.TRY_AGAIN_LATER)
        client.finish(refusal, HANG_GUARD)
        client.deliver([moved(4)])  # after its last words: never sent
        await client.sender
        return socket, client, aborts

    socket, client, aborts = asyncio.run(asyncio.wait_for(scenario(), HANG_GUARD))
    assert socket.sent == [moved(1), moved(2), moved(3), error("bye", "rooms")]
    assert socket.closed == (aiohttp.WSCloseCode.TRY_AGAIN_LATER, b"bye")
    assert (aborts, client.keeps_seat) == ([], True)


@pytest.mark.parametrize("backlog", [True, False], ids=["backlog", "idle-time"])
def test_a_connection_that_reads_nothing_is_dropped_and_loses_its_seat(monkeypatch, backlog):
    """Over the outbox's limit, or with a send waiting out the idle time."""
    monkeypatch.setattr(web_server, "OUTBOX_LIMIT", 2000)

    async def scenario():
        socket = Socket(reading=False)
        client, aborts = outbox(socket, idle=HANG_GUARD if backlog else 0.01)
        client.deliver([moved(1)])
        if backlog:
            # Each well inside the limit, together over it.
            for number in range(2, 5):
                client.deliver([moved(number, padding=700)])
        await client.sender
        client.deliver([moved(5)])
        return client, aborts

    client, aborts = asyncio.run(asyncio.wait_for(scenario(), HANG_GUARD))
    assert (aborts, client.keeps_seat) == ([True], False)
    assert (client.stopped, list(client.outbox)) == (True, [])


def test_the_seat_waiting_and_the_watchers_are_never_closed_for_their_silence():
    srv = serve(*QUICK, "--idle-timeout", "0.5")

    async def script(session):
        a = await connect(session, srv, "slow")
        await joined(a, opponent="person")
        b = await connect(session, srv, "slow")
        await joined(b, opponent="person")
        w = await connect(session, srv, "slow")
        await joined(w, opponent="person")
        while (await receive(a))["event"] != "turn":
            pass
        # A, to move, is the last to be heard of: the others have been silent for longer.
        await a.send_json({"op": "move", "move": "Z9"})
        assert (await receive(a))["code"] == "illegal_move"
        assert await receive(a) == error("no message for 0.5 s: closing", "idle")
        # A limit's close leaves the room: the one who waited wins, and everyone is told.
        for waiting in (b, w):
            over = await receive(waiting)
            assert (over["event"], over["winner"], over["reason"]) == (
                "over",
                "B",
                "A left the game",
            )
        for ws in (a, b, w):
            await ws.close()

    with running(srv):
        run(script)


def test_a_seat_back_after_its_game_ended_is_told_how_and_the_other_of_the_next_game():
    srv = serve(*QUICK, "--seat-grace", "0.2")

    async def script(session):
        a = await connect(session, srv, "late")
        await joined(a, opponent="person")
        b = await connect(session, srv, "late")
        token = (await joined(b, opponent="person"))["token"]
        await b.close(code=aiohttp.WSCloseCode.GOING_AWAY)
        while (over := await receive(a))["event"] != "over":
            pass
        assert (over["winner"], over["reason"]) == ("A", "B left the game")
        back = await connect(session, srv, "late")
        await back.send_json({"op": "join", "token": token})
        assert await receive(back) == {
            **error(
                "the game in room 'late' ended while you were away: B left the game", "game_ended"
            ),
            "winner": "A",
            "reason": "B left the game",
        }
        # A new game in the room: A, still on the old result, is told.
        await joined(back, opponent="person")
        assert await receive(a) == {"event": "new_game", "room": "late", "opponent": "person"}
        for ws in (a, back):
            await ws.close()

    with running(srv):
        run(script)


def test_a_closed_tabs_game_against_the_computer_does_not_hold_a_drain():
    # Far longer than the hang guard: a drain that waits for either fails the test.
    srv = serve(*QUICK, "--seat-grace", "600", "--drain-seconds", "600")

    async def script(session):
        for room, closed_first in (("gone-before", True), ("gone-during", False)):
            ws = await connect(session, srv, room)
            await joined(ws, depth=1)
            if closed_first:
                await ws.close(code=aiohttp.WSCloseCode.GOING_AWAY)
            else:
                left = ws
        srv.process.send_signal(signal.SIGTERM)
        await asyncio.to_thread(srv.wait_for_unready)
        await left.close(code=aiohttp.WSCloseCode.GOING_AWAY)

    with running(srv, None):
        run(script)


def test_what_a_connection_is_told_counts_as_heard_for_the_idle_limit():
    async def scenario():
        client, _ = outbox(Socket())
        client.heard = before = client.loop.time() - 2 * HANG_GUARD
        client.deliver([moved(1)])
        heard = client.heard
        client.stop()
        await client.sender
        return before, heard, client.loop.time()

    before, heard, after = asyncio.run(asyncio.wait_for(scenario(), HANG_GUARD))
    # The turn a seat is told of starts its idle time afresh.
    assert before < heard <= after
