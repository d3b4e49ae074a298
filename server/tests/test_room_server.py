"""examples/room_server.py and room_client.py, run as processes over 127.0.0.1."""

from __future__ import annotations

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest
from support import (
    GAME_ENDS,
    HANG_GUARD,
    Client,
    Server,
    command,
    connection_owner,
    error,
    play_room,
    terminal,
    winner_of,
)

import kelmo
from kelmo_server.protocol import SERVER_RESTARTING
from kelmo_testing import boardmodel as bm


@pytest.fixture(scope="module")
def server():
    srv = Server("--max-depth", "3", "--max-plies", "60")
    yield srv
    srv.stop()


@pytest.fixture
def client(server):
    c = Client(server.port)
    yield c
    c.close()


def test_two_clients_play_whole_games_in_separate_rooms(server, client):
    # The second client is the example client, playing B, so the computer opens its game.
    other = subprocess.Popen(
        [*command("kelmo-room-client"), "--port", str(server.port), "--room", "sala-2"]
        + ["--depth", "2", "--side", "B", "--auto"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # This client opens its room, gets the rule's message back for a rejected move, then plays.
    client.send(op="join", room="sala-1", depth=1, side="A")
    joined = client.receive()
    assert joined is not None and joined["event"] == "joined"
    turn = client.receive()
    assert turn == {"event": "turn", "legal": bm.legal_strings(bm.parse(joined["board"]), "A")}
    for move, message in [("Z9", bm.BAD_COORD), ("A1A1", bm.SAME_CELL), ("A1-A4", bm.BAD_FORMAT)]:
        client.send(op="move", move=move)
        assert client.receive() == {
            "event": "rejected",
            "code": "illegal_move",
            "move": move,
            "message": message,
        }
    client.send(op="leave")
    assert client.receive() == {"event": "left"}

    cells, over = play_room(client, "A", 1, "sala-1")
    assert over["material"] == dict(zip("AB", bm.material(cells, "A"), strict=True))
    assert over["winner"] == winner_of(cells)
    assert any(over["reason"].endswith(end) for end in GAME_ENDS)

    out, err = other.communicate(timeout=HANG_GUARD)
    assert other.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "Room sala-2: you are B, computer depth 2"
    # The client draws the board as the terminal game does, and tells each move in words.
    grids, moves = terminal.grids_and_moves(lines[1:])
    final = terminal.follow(grids, moves)
    assert moves[0][0] == "A"
    winner = winner_of(final)
    a, b = bm.material(final, "A")
    # The game is kept: its end is followed by the id of its record.
    assert lines[-1].startswith("Kept as a record: game ")
    assert lines[-2].startswith("Game over: ")
    assert lines[-2].endswith(
        f"Material: A {a}, B {b}; {'a draw' if winner is None else winner + ' wins'}."
    )


def test_a_room_is_one_clients_until_it_leaves_or_goes(server, client):
    client.send(op="join", room="busy", depth=1)
    assert client.receive()["event"] == "joined"
    assert client.receive()["event"] == "turn"
    rival = Client(server.port)
    try:
        rival.send(op="join", room="busy", depth=1)
        assert rival.receive() == error("room 'busy' is taken", "room_taken")
        client.send(op="join", room="another", depth=1)
        assert client.receive() == error("already in room 'busy'", "in_room")
        client.close()  # a client that goes away frees its room, once the server sees it go
        for _ in range(int(HANG_GUARD / 0.05)):
            rival.send(op="join", room="busy", depth=1)
            if (answer := rival.receive())["event"] != "error":
                break
            time.sleep(0.05)
        assert answer["event"] == "joined"
    finally:
        rival.close()


DEPTH_ERROR = '"depth" must be an integer from 1 to 3'
NOT_JSON = "a request is one JSON object per line"


@pytest.mark.parametrize(
    "request_line, answer, code",
    [
        (b"not json\n", NOT_JSON, "bad_request"),
        (b"[1, 2]\n", NOT_JSON, "bad_request"),
        (b'{"op": "move", "move": "A1"}\n', "join a room first", "not_in_room"),
        (b'{"op": "leave"}\n', "join a room first", "not_in_room"),
        (b'{"op": "computer"}\n', "join a room first", "not_in_room"),
        (b'{"op": "dance"}\n', "unknown op 'dance'", "unknown_op"),
        (b'{"op": 7}\n', "unknown op 7", "bad_request"),
        (
            b'{"op": "join", "room": "", "depth": 1}\n',
            '"room" must be a non-empty string',
            "bad_request",
        ),
        (
            b'{"op": "join", "room": 5, "depth": 1}\n',
            '"room" must be a non-empty string',
            "bad_request",
        ),
        (b'{"op": "join", "room": "r", "depth": 0}\n', DEPTH_ERROR, "bad_request"),
        (b'{"op": "join", "room": "r", "depth": 4}\n', DEPTH_ERROR, "depth"),
        (b'{"op": "join", "room": "r", "depth": true}\n', DEPTH_ERROR, "bad_request"),
        (b'{"op": "join", "room": "r", "depth": "2"}\n', DEPTH_ERROR, "bad_request"),
        (
            b'{"op": "join", "room": "r", "depth": 1, "side": "C"}\n',
            '"side" must be "A" or "B"',
            "bad_request",
        ),
        (
            b'{"op": "join", "room": "r", "depth": 1, "colour": "A"}\n',
            "unknown field 'colour' for op 'join'",
            "bad_request",
        ),
        (
            b'{"op": "join", "room": "\\ud800", "depth": 1}\n',
            '"room" must be Unicode text (it holds a lone surrogate)',
            "bad_request",
        ),
        (
            b'{"op": "join", "room": "nowhere", "depth": 1, "token": "abc"}\n',
            "no room 'nowhere' here",
            "no_room",
        ),
        (b"[" * 3000 + b"\n", NOT_JSON, "bad_request"),
        (
            b'{"op": "join", "room": "' + b"x" * 65 + b'", "depth": 1}\n',
            '"room" must be at most 64 characters',
            "bad_request",
        ),
    ],
)
def test_bad_requests_are_answered_and_the_connection_stays(client, request_line, answer, code):
    client.send_raw(request_line)
    assert client.receive() == error(answer, code)
    client.send(op="join", room="after-an-error", depth=1)
    assert client.receive()["event"] == "joined"


@pytest.mark.parametrize(
    "request_fields, answer, code",
    [
        ({"op": "dance"}, "unknown op 'dance'", "unknown_op"),
        ({"op": "move", "move": 12}, '"move" must be a string', "bad_request"),
        (
            {"op": "move", "move": "A\ud800"},
            '"move" must be Unicode text (it holds a lone surrogate)',
            "bad_request",
        ),
        ({"op": "join", "room": "other", "depth": 1}, "already in room 'inside'", "in_room"),
        ({"op": "computer"}, "no free seat for the computer", "no_free_seat"),
    ],
)
def test_bad_requests_inside_a_room(client, request_fields, answer, code):
    client.send(op="join", room="inside", depth=1)
    assert client.receive()["event"] == "joined"
    assert client.receive()["event"] == "turn"
    client.send(**request_fields)
    assert client.receive() == error(answer, code)
    # Nothing else came of it: the game goes on, its turn still the client's.
    client.send(op="move", move="Z9")
    assert client.receive()["code"] == "illegal_move"


def test_an_overlong_line_ends_the_connection(client):
    client.send_raw(b"x" * 5000 + b"\n")
    assert client.receive() == error("request line too long", "message_size")
    assert client.receive() is None


# What a stop tells a player in a game: without a store, that the server stops; with one, that
# it keeps the game for the server the player reconnects to.
STOPS = [
    (("--store", "none"), error("server shutting down", "shutting_down")),
    ((), error(SERVER_RESTARTING, "server_restarting")),
]


@pytest.mark.parametrize("drained", [False, True], ids=["SIGINT", "second-SIGTERM"])
@pytest.mark.parametrize(("store", "told"), STOPS, ids=["memory", "kept"])
def test_server_shuts_down_cleanly(drained, store, told):
    srv = Server(*store)
    c = Client(srv.port)
    try:
        c.send(op="join", room="last", depth=1)
        assert c.receive()["event"] == "joined"
        assert c.receive()["event"] == "turn"
        status, rest, err = srv.stop(drained=srv.wait_for_drain if drained else None)
        assert c.receive() == told
        assert c.receive() is None
    finally:
        c.close()
    assert (status, rest, err) == (0, ["server stopped"], "")


def closes_at_once(listener: socket.socket) -> None:
    connection, _ = listener.accept()
    connection.recv(4096)
    connection.close()


@pytest.mark.parametrize(
    "serve, message",
    [
        (None, "cannot connect to 127.0.0.1:{port}: Connection refused"),
        (closes_at_once, "The server closed the connection; this room is lost."),
    ],
    ids=["nobody-listens", "closed-without-a-word"],
)
def test_client_says_why_it_cannot_play(serve, message):
    result, port = run_client_against(serve)
    assert (result.returncode, result.stderr) == (1, message.format(port=port) + "\n")


def answers_join_with(payload: bytes):
    """A server that answers the join line with `payload`, then waits for the client to go."""

    def serve(listener: socket.socket) -> None:
        connection, _ = listener.accept()
        with connection:
            connection.makefile("rb").readline()
            connection.sendall(payload)
            while connection.recv(4096):
                pass

    return serve


def run_client_against(serve) -> tuple[subprocess.CompletedProcess[str], int]:
    """The client, with --auto, against `serve` on a free port (None: nobody listens there);
    what it did, and the port."""
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if serve is None:
        listener.close()
    else:
        threading.Thread(target=serve, args=(listener,), daemon=True).start()
    try:
        result = subprocess.run(
            [*command("kelmo-room-client"), "--port", str(port), "--room", "r", "--auto"],
            capture_output=True,
            text=True,
            timeout=HANG_GUARD,
            check=False,
        )
    finally:
        listener.close()
    return result, port


BOARD = '"   1  2  3  4\\nA  .  .  .  .\\nB  .  .  .  .\\nC  .  .  .  .\\n"'


@pytest.mark.parametrize(
    "payload, message",
    [
        (b"<html>\n", "The server sent a line that is not JSON: <html>; leaving."),
        (b"\x1b[2J\xff\n", "The server sent a line that is not JSON: \\x1b[2J\ufffd; leaving."),
        (b"[1, 2]\n", "The server sent a line that is not a JSON object; leaving."),
        (b"x" * 70000 + b"\n", "The server sent a line longer than 65536 bytes; leaving."),
        (b'{"event": "joined"}\n', 'this client does not know: {"event": "joined"}; leaving.'),
        (b'{"event": "turn", "legal": []}\n', "this client does not know: "),
        (b'{"event": "turn", "legal": [3]}\n', "this client does not know: "),
        (b'{"event": "over", "material": 5}\n', "this client does not know: "),
        (b'{"no": "event"}\n', 'this client does not know: {"no": "event"}; leaving.'),
    ],
    ids=[
        "not-json",
        "escapes-and-bad-utf8",
        "not-an-object",
        "over-long",
        "joined-without-fields",
        "no-legal-move",
        "moves-not-text",
        "material-not-a-table",
        "no-event",
    ],
)
def test_client_leaves_with_a_reason_on_a_line_it_cannot_use(payload, message):
    result, _ = run_client_against(answers_join_with(payload))
    assert result.returncode == 1
    last = result.stderr.splitlines()[-1]
    assert message in last and "Traceback" not in result.stderr, result.stderr
    assert "\x1b" not in result.stderr


def test_client_shows_a_servers_control_characters_escaped():
    room = "r\\u001b[2J\\u001b]0;owned\\u0007\\u202e"
    events = [
        f'{{"event": "joined", "room": "{room}", "side": "A", "depth": 1, "board": {BOARD}}}',
        '{"event": "error", "message": "bye\\nYour move: \\t\\ud800\\u2028"}',
    ]
    result, _ = run_client_against(answers_join_with("\n".join(events).encode() + b"\n"))
    assert result.returncode == 1, result.stderr
    assert result.stdout.splitlines() == [
        "Room r\\x1b[2J\\x1b]0;owned\\x07\\u202e: you are A, computer depth 1",
        "   1  2  3  4",
        "A  .  .  .  .",
        "B  .  .  .  .",
        "C  .  .  .  .",
        "",
        "Server: bye\\x0aYour move: \\x09\\ud800\\u2028",
    ]


def test_the_client_takes_either_case_glosses_each_rejection_and_asks_again(server):
    # Every square in lower case, after an empty line and two moves the rules refuse: the
    # first legal one is played; the end of input then leaves the room.
    typed = ["", "?", "z9", "a1a1", *(f"{r}{c}" for r in "abc" for c in "1234")]
    result = subprocess.run(
        [*command("kelmo-room-client"), "--port", str(server.port), "--room", "cases"]
        + ["--depth", "1"],
        input="\n".join(typed) + "\n",
        env={**os.environ, "COLUMNS": "60"},
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        check=False,
    )
    assert (result.returncode, result.stderr) == (0, "")
    out = result.stdout
    assert f"Z9: {bm.BAD_COORD} (a two-byte move that is not a square)" in out
    # The list of legal moves wraps to the terminal's width between moves, never inside one.
    listing = out.split("Legal moves: ", 1)[1].split("Your move", 1)[0].splitlines()
    lines = ["Legal moves: " + listing[0], *listing[1:]]
    assert len(lines) > 1 and all(len(line) < 60 for line in lines), lines
    moves_listed = " ".join(listing).split()
    assert all(re.fullmatch(r"[A-C][1-4]([A-C][1-4])?", move) for move in moves_listed)
    assert f"A1A1: {bm.SAME_CELL} (origin and target are the same square)" in out
    # The empty line asked again rather than leaving: the prompt came once per line and more.
    assert out.count("Your move, ? lists them: ") > len(typed) - 12
    grids, moves = terminal.grids_and_moves(
        out.replace("Your move, ? lists them: ", "").splitlines()
    )
    assert moves and moves[0][0] == "A" and moves[0][1] in {t.upper() for t in typed[4:]}
    terminal.follow(grids, moves)


def test_the_client_says_at_once_that_its_server_went_away_while_the_player_thinks():
    board = json.dumps(str(kelmo.Board()))
    events = [
        f'{{"event": "joined", "room": "r", "side": "A", "depth": 1, "board": {board}}}',
        '{"event": "turn", "legal": ["A1"]}',
    ]

    def serve(listener: socket.socket) -> None:
        connection, _ = listener.accept()
        with connection:
            connection.makefile("rb").readline()
            connection.sendall("\n".join(events).encode() + b"\n")
            time.sleep(0.2)  # the client is at its prompt by now, or soon: either way it must go

    listener = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    # The player types nothing and never closes the input.
    client = subprocess.Popen(
        [*command("kelmo-room-client"), "--port", str(listener.getsockname()[1]), "--room", "r"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Its output is a few lines, far less than a pipe holds: waiting cannot block it.
        client.wait(timeout=HANG_GUARD / 4)
    except subprocess.TimeoutExpired:
        client.kill()
        pytest.fail("the client waited for the player's move with its server gone")
    finally:
        listener.close()
    assert client.stdin and client.stdout and client.stderr
    out, err = client.stdout.read(), client.stderr.read()
    client.stdin.close()
    assert client.returncode == 1
    assert err == "The server closed the connection; this room is lost.\n"
    assert "Room r: you are A, computer depth 1" in out


# -- rooms people share ---------------------------------------------------------------------


def events_until(client: Client, *kinds: str) -> list[dict]:
    """What the client is sent, up to and with the first event of one of `kinds`."""
    got = []
    while True:
        event = client.receive()
        assert event is not None, f"closed before any of {kinds}: {got}"
        got.append(event)
        if event["event"] in kinds:
            return got


@pytest.fixture(scope="module")
def sharing():
    srv = Server("--max-depth", "3", "--max-plies", "40", "--seat-grace", "60")
    yield srv
    srv.stop()


def seated(port: int, room: str, opponent: str = "person", **fields) -> tuple[Client, dict]:
    c = Client(port)
    c.send(op="join", room=room, depth=1, opponent=opponent, **fields)
    joined = c.receive()
    assert joined is not None and joined["event"] == "joined", joined
    return c, joined


def test_two_people_play_each_other_while_a_third_watches(sharing):
    a, joined_a = seated(sharing.port, "pair-1")
    b, joined_b = seated(sharing.port, "pair-1")
    w, joined_w = seated(sharing.port, "pair-1", "watch")
    try:
        assert [j["side"] for j in (joined_a, joined_b, joined_w)] == ["A", "B", "watching"]
        assert "token" in joined_a and "token" in joined_b and "token" not in joined_w
        told = events_until(a, "turn")
        assert told[0] == {"event": "seat", "side": "B", "state": "here"}
        seats, legal, to_move = {"A": a, "B": b}, told[-1]["legal"], "A"
        while True:
            other = "B" if to_move == "A" else "A"
            mover, waiter = seats[to_move], seats[other]
            waiter.send(op="move", move=legal[0])
            assert waiter.receive() == error(
                f"not your turn: {to_move} is to move", "not_your_turn"
            )
            mover.send(op="move", move=legal[0])
            played = events_until(mover, "moved")[-1]
            assert events_until(w, "moved")[-1]["move"] == played["move"] == legal[0]
            after = events_until(waiter, "turn", "over")
            assert after[0]["move"] == legal[0]
            if after[-1]["event"] == "over":
                assert events_until(mover, "over")[-1] == after[-1]
                assert events_until(w, "over")[-1] == after[-1]
                break
            legal, to_move = after[-1]["legal"], other
        w.send(op="move", move="A1")
        assert w.receive() == error("join a room first", "not_in_room")
    finally:
        for c in (a, b, w):
            c.close()


def test_watchers_never_move(sharing):
    a, _ = seated(sharing.port, "pair-2")
    b, _ = seated(sharing.port, "pair-2")
    x, joined = seated(sharing.port, "pair-2")
    try:
        assert joined["side"] == "watching" and joined["seats"] == {"A": "here", "B": "here"}
        x.send(op="move", move="A1")
        assert x.receive() == error("watchers cannot move", "watching")
    finally:
        for c in (a, b, x):
            c.close()


def test_a_dropped_seat_comes_back_with_its_token_and_the_whole_game(sharing):
    a, joined = seated(sharing.port, "pair-3")
    b, _ = seated(sharing.port, "pair-3")
    try:
        legal = events_until(a, "turn")[-1]["legal"]
        a.send(op="move", move=legal[0])
        events_until(a, "moved")
        a.close()
        told = events_until(b, "seat")
        assert told[-1] == {
            "event": "seat",
            "side": "A",
            "state": "away",
            "grace": 60,
            "claim_after": 20.0,
        }
        turn = next(e for e in told if e["event"] == "turn")
        b.send(op="move", move=turn["legal"][0])
        a, back = seated(sharing.port, "pair-3", token=joined["token"])
        assert back["side"] == "A" and len(back["history"]) == 2 and back["to_move"] == "A"
        assert events_until(a, "turn")[-1]["legal"]
        assert {"event": "seat", "side": "A", "state": "here"} in events_until(b, "seat")
    finally:
        a.close()
        b.close()


NOT_A_TOKEN = '"token" must be a token this server gave (URL-safe base64)'


# A token with a character outside the tokens' alphabet is refused before it is compared with
# a seat's (hmac.compare_digest raises on non-ASCII text).
@pytest.mark.parametrize("token", [None, "forged", "tökén", "two words"])
def test_without_the_token_nobody_takes_a_seat_that_is_away(sharing, token):
    a, _ = seated(sharing.port, f"pair-4-{token}")
    b, _ = seated(sharing.port, f"pair-4-{token}")
    a.close()
    other = Client(sharing.port)
    try:
        fields = {} if token is None else {"token": token}
        other.send(op="join", room=f"pair-4-{token}", depth=1, opponent="person", **fields)
        answer = other.receive()
        if token is None:
            assert answer["side"] == "watching" and answer["seats"]["A"] == "away"
        elif not (token.isascii() and token.isalnum()):
            assert answer == error(NOT_A_TOKEN, "bad_request")
            other.send(op="ping")
            assert other.receive() == {"event": "pong"}
        else:
            assert answer == error(
                f"that token holds no seat in room 'pair-4-{token}'", "bad_token"
            )
    finally:
        other.close()
        b.close()


def test_after_the_grace_the_one_who_stayed_wins():
    srv = Server("--seat-grace", "0.2")
    a, _ = seated(srv.port, "pair-5")
    b, seat_b = seated(srv.port, "pair-5")
    try:
        b.close()
        over = events_until(a, "over")[-1]
        assert (over["winner"], over["reason"]) == ("A", "B left the game")
        # The code is free again: joining it deals a new game, and A, who saw the last one
        # end there, is told.
        again, joined = seated(srv.port, "pair-5")
        assert joined["side"] == "A" and joined["history"] == []
        assert a.receive() == {"event": "new_game", "room": "pair-5", "opponent": "person"}
        # B, back too late with its token, is told how its game ended, not seated anew.
        late = Client(srv.port)
        late.send(op="join", room="pair-5", depth=1, opponent="person", token=seat_b["token"])
        told = late.receive()
        assert (told["event"], told["code"], told["winner"], told["reason"]) == (
            "error",
            "game_ended",
            "A",
            "B left the game",
        )
        late.close()
        again.close()
    finally:
        a.close()
        srv.stop()


@pytest.fixture(scope="module")
def four_workers():
    srv = Server("--workers", "4", "--seat-grace", "60", "--per-source-connections", "200")
    yield srv
    srv.stop()


@pytest.mark.parametrize("spelling", ["cafe\u0301", "caf\u00e9"], ids=["NFD", "NFC"])
def test_every_spelling_of_a_code_is_one_room_in_one_worker(four_workers, spelling):
    # Opened with the other spelling; the kernel hands the connections to any worker.
    other = "caf\u00e9" if spelling == "cafe\u0301" else "cafe\u0301"
    a, _ = seated(four_workers.port, f"{other}-{len(spelling)}")
    b, joined = seated(four_workers.port, f"{spelling}-{len(spelling)}")
    try:
        assert (joined["side"], joined["room"]) == ("B", f"caf\u00e9-{len(spelling)}")
        assert events_until(a, "seat")[-1] == {"event": "seat", "side": "B", "state": "here"}
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize("room", [f"spread-{n}" for n in range(6)])
def test_both_players_and_a_watcher_meet_in_the_worker_that_owns_the_room(four_workers, room):
    pids = four_workers.workers()
    # Opened at once, so that the kernel hands them to different workers.
    a, b, w = (Client(four_workers.port) for _ in range(3))
    try:
        # A request queued behind the join goes along with the connection.
        a.send_raw(
            json.dumps({"op": "join", "room": room, "depth": 1, "opponent": "person"}).encode()
            + b"\n"
            + b'{"op": "ping"}\n'
        )
        assert a.receive()["side"] == "A"
        assert a.receive() == {"event": "pong"}
        for c, side in ((b, "B"), (w, "watching")):
            c.send(op="join", room=room, depth=1, opponent="person")
            assert c.receive()["side"] == side
        (owner,) = {connection_owner(c.sock, pids) for c in (a, b, w)}
        assert owner in pids
        a.send(op="move", move=events_until(a, "turn")[-1]["legal"][0])
        assert events_until(w, "moved")[-1]["by"] == "A"
    finally:
        for c in (a, b, w):
            c.close()


def test_the_seat_waiting_and_the_watchers_are_never_closed_for_their_silence():
    srv = Server("--idle-timeout", "0.5", "--seat-grace", "60")
    a, _ = seated(srv.port, "slow")
    b, _ = seated(srv.port, "slow")
    w, _ = seated(srv.port, "slow")
    try:
        events_until(a, "turn")
        # A, to move, is the last to be heard of: the others have been silent for longer.
        a.send(op="move", move="Z9")
        assert events_until(a, "rejected")[-1]["code"] == "illegal_move"
        assert events_until(a, "error")[-1] == error("no request for 0.5 s: closing", "idle")
        away = {"event": "seat", "side": "A", "state": "away", "grace": 60.0, "claim_after": 20.0}
        for waiting in (b, w):
            assert events_until(waiting, "seat", "error")[-1] == away
            waiting.send(op="ping")
            assert waiting.receive() == {"event": "pong"}
    finally:
        for c in (a, b, w):
            c.close()
        assert srv.stop()[0] == 0
