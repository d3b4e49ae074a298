"""kelmo-room-client in rooms for two, as a watcher and across a dropped connection: run as a
process against a stand-in server that follows a script, and against kelmo-rooms itself."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import pty
import queue
import re
import signal
import stat
import subprocess
import tempfile
import threading
from typing import Any

import pytest
from support import GAME_ENDS, HANG_GUARD, Server, ThreadedServer, command, terminal, winner_of

from kelmo_server import events, options, protocol, room_client
from kelmo_server.game import GameSession, material_of, name, player_named
from kelmo_server.play import LEGEND, grid
from kelmo_server.protocol import Code
from kelmo_testing import boardmodel as bm

# Steps of a script besides the events it sends: read one request; close the connection (and a
# threading.Event: wait until the test sets it).
READ = "read"
DROP = "drop"
TOKEN = "s3cr3t-t0ken"
TAKEN = "this seat was taken by a newer connection"
PING = {"op": "ping"}
ASKED = (
    room_client.MOVE_PROMPT,
    room_client.OFFER_PROMPT,
    room_client.CLAIM_PROMPT,
    room_client.REMATCH_PROMPT,
)
PROMPTS = tuple(prompt.encode() for prompt in ASKED)
REJOINING = "The connection dropped; rejoining room "
# What the client says as it rejoins: after a drop, or after a restart.
REJOINED = (REJOINING, *room_client.RESTARTS.values())
# A board as the client draws it: the column numbers, three rows and the material.
GRID_LINES = 5


class Scripted(ThreadedServer):
    """A stand-in room server: its n-th connection follows the n-th script, a list of events
    to send (each alone, or a list of them at once), READ or DROP steps and events of the test
    to wait for, then keeps what else the client sends until it goes. A connection past the
    scripts is dropped at once. `requests` holds what each connection read."""

    def __init__(self, *scripts: list[Any]) -> None:
        self.scripts = scripts
        self.requests: list[list[dict[str, Any]]] = []
        self.finished: list[threading.Event] = []
        super().__init__()

    async def answer(self, reader, writer) -> None:
        script = self.scripts[len(self.requests)] if len(self.requests) < len(self.scripts) else []
        got: list[dict[str, Any]] = []
        done = threading.Event()
        self.requests.append(got)
        self.finished.append(done)
        try:
            for step in [*script, None] if script else [READ, DROP]:
                if step == DROP:
                    return
                if isinstance(step, threading.Event):
                    loop = asyncio.get_running_loop()
                    assert await loop.run_in_executor(None, step.wait, HANG_GUARD)
                    continue
                if step == READ or step is None:
                    while line := await reader.readline():
                        got.append(json.loads(line))
                        if step == READ:
                            break
                    else:
                        return
                else:
                    # Events in a list go in one write, as a server sends a move and the end.
                    told = step if isinstance(step, list) else [step]
                    writer.write(b"".join(json.dumps(event).encode() + b"\n" for event in told))
                    await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()
            done.set()


def run_client(
    server: Scripted, *args: str, typed: list[str] | None = None, room: str | None = "r"
):
    """The client in `room` of `server` (None: no --room), the player typing the next of
    `typed` (None: --auto) each time the client asks, and never closing the input; what it did,
    once every connection it made has ended."""
    auto = ["--auto"] if typed is None else []
    where = [] if room is None else ["--room", room]
    with tempfile.TemporaryFile("w+") as err:
        client = subprocess.Popen(
            [*command("kelmo-room-client"), "--port", str(server.port), *where] + [*auto, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=err,
        )
        out = bytearray()
        feeder = threading.Thread(target=type_when_asked, args=(client, typed or [], out))
        feeder.start()
        try:
            status = client.wait(HANG_GUARD)
            feeder.join(HANG_GUARD)
            for done in server.finished:
                assert done.wait(HANG_GUARD)
        finally:
            client.kill()
            client.wait()
            feeder.join(HANG_GUARD)
            assert client.stdin is not None
            with contextlib.suppress(BrokenPipeError):
                client.stdin.close()
            server.close()
        err.seek(0)
        return subprocess.CompletedProcess(client.args, status, out.decode(), err.read())


def type_when_asked(client: subprocess.Popen[bytes], typed: list[str], out: bytearray) -> None:
    """Reads the client's output into `out` and types the next line of `typed` after each
    prompt, as a player answers what is asked."""
    assert client.stdout is not None and client.stdin is not None
    lines = iter(typed)
    answered = 0
    while chunk := os.read(client.stdout.fileno(), 4096):
        out += chunk
        asked = sum(bytes(out).count(prompt) for prompt in PROMPTS)
        for _ in range(asked - answered):
            line = next(lines, None)
            if line is not None:
                with contextlib.suppress(BrokenPipeError):
                    client.stdin.write(line.encode() + b"\n")
                    client.stdin.flush()
        answered = asked


class Driven:
    """The client in a process of its own, its input a terminal, driven as a player does:
    `wait_for` reads its output (prompts too, which end no line) up to a text, `type` types a
    line on the terminal."""

    def __init__(self, port: int, *args: str, room: str = "r") -> None:
        self.terminal, typed_on = pty.openpty()
        self.process = subprocess.Popen(
            [*command("kelmo-room-client"), "--port", str(port), "--room", room, *args],
            stdin=typed_on,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        os.close(typed_on)
        self.output = b""
        self.read_to = 0
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._pump, daemon=True)
        self.reader.start()

    def _pump(self) -> None:
        assert self.process.stdout is not None
        while chunk := os.read(self.process.stdout.fileno(), 4096):
            with self.changed:
                self.output += chunk
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, text: str) -> None:
        wanted = text.encode()
        with self.changed:
            self.changed.wait_for(
                lambda: wanted in self.output[self.read_to :] or self.ended, HANG_GUARD
            )
            at = self.output.find(wanted, self.read_to)
            if at < 0:
                self.process.kill()
                pytest.fail(f"the client never said {text!r}: {self.output.decode()}")
            self.read_to = at + len(wanted)

    def type(self, line: str) -> None:
        os.write(self.terminal, line.encode() + b"\n")

    def finish(self) -> subprocess.CompletedProcess[str]:
        try:
            status = self.process.wait(HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail(f"the client did not end: {self.output.decode()}")
        self.reader.join(HANG_GUARD)
        os.close(self.terminal)
        assert self.process.stderr is not None
        err = self.process.stderr.read().decode()
        return subprocess.CompletedProcess(self.process.args, status, self.output.decode(), err)


class Game:
    """A game played by the script's author, told as the server tells it to `viewer` (a side,
    or None for a watcher)."""

    def __init__(self, viewer: str | None) -> None:
        self.session = GameSession(depth=1, human=None)
        self.viewer = viewer

    def joined(self, side: str, opponent: str, seats: dict[str, str], **extra: Any):
        game = self.session
        return {
            "event": "joined",
            "room": extra.pop("room", "r"),
            "depth": 1,
            "side": side,
            "opponent": opponent,
            "to_move": name(game.to_move),
            "seats": seats,
            "history": [events.told(ply, self.viewer) for ply in game.history],
            "seat_grace": 120,
            "opponent_wait": 600,
            **extra,
            **events.board(game),
        }

    def first_legal(self) -> str:
        return self.session.legal_moves()[0]

    def play(self) -> dict[str, Any]:
        """The first legal move played: its "moved"."""
        assert self.session.play(self.first_legal()) is None
        return events.moved(
            self.session.history[-1], events.board(self.session), viewer=self.viewer
        )

    def turn(self) -> dict[str, Any]:
        return events.turn(self.session)

    def left(self, side: str) -> dict[str, Any]:
        self.session.forfeit(player_named(side))
        return events.over(self.session)


def seat(side: str, state: str, **extra: Any) -> dict[str, Any]:
    return {"event": "seat", "side": side, "state": state, **extra}


def error(code: str, message: str, **extra: Any) -> dict[str, Any]:
    return {"event": "error", "code": code, "message": message, **extra}


def told_position(game: GameSession) -> dict[str, Any]:
    """The position as a server that tells every square sends it (the web's)."""
    squares = [
        {"square": s.name, "state": s.state, "owner": s.owner, "kind": s.kind}
        for s in game.squares()
    ]
    return {"board": game.picture(), "squares": squares, "material": game.material()}


def kept_seats(state_home) -> dict[str, dict[str, Any]]:
    """The seats kept in the state folder, by file name."""
    folder = state_home / "kelmo"
    if not folder.exists():
        return {}
    return {p.name: json.loads(p.read_text()) for p in folder.glob("*.json")}


def keep_seat(state_home, port: int, room: str, side: str) -> None:
    """A seat kept as a client that has gone would have left it."""
    seats = room_client.Seats(state_home / "kelmo")
    seats.keep(room_client.server_name("127.0.0.1", port), room, side, TOKEN, [None] * 12)
    seats.release()


def invite(port: int, room: str, host: str | None = None) -> str:
    where = f"--host {host} " if host else ""
    return f"kelmo-room-client {where}--port {port} --room {room} --opponent person"


def lines_of(out: str) -> list[str]:
    """The client's output a line each, its prompts taken off."""
    for prompt in ASKED:
        out = out.replace(prompt, "")
    return out.splitlines()


def follow(lines: list[str]):
    """Every board drawn follows from the one before by the move told between them; the first
    is the deal. The final position."""
    # The moves a rejoin missed are listed indented; with none missed, the board it draws
    # again is the one before.
    lines = [line[2:] if terminal.words_move(line[2:]) else line for line in lines]
    rejoined = [i for i, line in enumerate(lines) if line.startswith(REJOINED)]
    if rejoined and "Moves since you went:" not in lines:
        again = lines.index(terminal.HEADER, rejoined[0])
        lines = lines[:again] + lines[again + GRID_LINES :]
    return terminal.follow(*terminal.grids_and_moves(lines))


def check_in_order(lines: list[str], expected: list[str]) -> None:
    """Each of `expected` is one of `lines`, in this order."""
    at = 0
    for line in expected:
        assert line in lines[at:], (line, lines[at:])
        at = lines.index(line, at) + 1


def join(opponent: str | None = None) -> dict[str, Any]:
    request = {"op": "join", "room": "r", "depth": 4, "side": "A"}
    return request if opponent is None else {**request, "opponent": opponent}


# -- a room for two ---------------------------------------------------------------------------


def test_the_player_who_opens_a_room_for_two_is_told_its_code_and_where_the_other_is():
    game = Game("A")
    first = game.first_legal()
    script = [READ, game.joined("A", "person", {"A": "here", "B": "free"}, token=TOKEN)]
    script += [seat("B", "here"), game.turn(), READ, game.play()]
    script += [seat("B", "away", grace=120), seat("B", "here"), game.play(), game.left("B")]
    server = Scripted(script)
    result = run_client(server, "--opponent", "person", typed=[first.lower()])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert server.requests == [[join("person"), {"op": "move", "move": first}]]
    lines = lines_of(result.stdout)
    check_in_order(
        lines,
        [
            "Room r: you are A, against a person",
            f"Waiting for an opponent: give them the room code r ({invite(server.port, 'r')}).",
            "B has joined.",
            "Waiting for B to move.",
            "B is away; the seat is kept for them for 120 s.",
            "B is back.",
            "Waiting for B to move.",
        ],
    )
    assert lines[-1].startswith("Game over: B left the game. Material: ")
    assert lines[-1].endswith("; A wins.")
    follow(lines)


@pytest.mark.parametrize(
    "asked, code, refusal",
    [
        ("move", "not_your_turn", "not your turn: B is to move"),
        ("computer", "no_free_seat", "no free seat for the computer"),
        # The code decides, whatever the words.
        ("move", "no_opponent", TAKEN),
    ],
)
def test_a_request_the_room_refuses_is_said_and_the_move_asked_again(asked, code, refusal):
    game = Game("A")
    move = game.first_legal()
    script = [READ, game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)]
    script += [game.turn(), READ, error(code, refusal), READ, game.left("B")]
    server = Scripted(script)
    typed = move if asked == "move" else "computer"
    result = run_client(server, "--opponent", "person", typed=[typed, move])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    request = {"op": "move", "move": move} if asked == "move" else {"op": "computer"}
    assert server.requests == [[join("person"), request, {"op": "move", "move": move}]]
    assert f"{typed}: {refusal}" in lines_of(result.stdout)
    assert result.stdout.count(room_client.MOVE_PROMPT) == 2


def test_a_player_waiting_alone_is_offered_the_computer_and_may_take_it():
    game = Game("A")
    move = game.first_legal()
    # The server's wait is short: the offer comes at once.
    joined = game.joined("A", "person", {"A": "here", "B": "free"}, token=TOKEN, opponent_wait=0)
    script = [READ, joined, READ]
    script += [error("no_opponent", "no opponent yet: the game starts when one joins")]
    script += [READ, game.turn(), READ, game.play(), game.play(), game.left("B")]
    server = Scripted(script)
    result = run_client(server, "--opponent", "person", typed=["", move, "computer", move])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    move_sent = {"op": "move", "move": move}
    assert server.requests == [[join("person"), move_sent, {"op": "computer"}, move_sent]]
    lines = lines_of(result.stdout)
    check_in_order(
        lines,
        [
            "Nobody has come to play in 0 s: type computer to play the computer instead, or"
            " wait; the end of input leaves.",
            f"{move}: no opponent yet: the game starts when one joins",
            "The computer takes seat B.",
        ],
    )
    # The empty line asked again, as did the refusal; the prompt says what typing computer does.
    offer = "Waiting for an opponent; type computer to play the computer instead: "
    assert result.stdout.count(offer) == 3
    assert "Waiting for B to move." not in lines
    follow(lines)


# -- watchers ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, seats, players, turns",
    [
        ("person", {"A": "here", "B": "here"}, "A (a person) against B (a person)", True),
        (
            "computer",
            {"A": "here", "B": "computer"},
            "A (a person) against B (the computer, depth 1)",
            False,
        ),
        (
            "watch",
            {"A": "computer", "B": "computer"},
            "A (the computer, depth 1) against B (the computer, depth 1)",
            False,
        ),
    ],
)
def test_a_watcher_sees_every_move_and_is_never_asked_for_one(kind, seats, players, turns):
    game = Game(None)
    script = [READ, game.joined("watching", kind, seats), game.play(), game.play()]
    script += [seat("A", "away", grace=120), [game.play(), game.left("A")]]
    server = Scripted(script)
    result = run_client(server, "--opponent", "watch", typed=["A1", "B2", "computer"])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert server.requests == [[join("watch")]]
    assert room_client.MOVE_PROMPT not in result.stdout
    lines = lines_of(result.stdout)
    assert lines[0] == f"Room r: you are watching {players}"
    # Whose turn it is, but for after the last move: the game ended there.
    told = [line for line in lines if line.endswith(" to move.")]
    assert told == (["A to move.", "B to move.", "A to move."] if turns else [])
    check_in_order(lines, ["A is away; the seat is kept for them for 120 s."])
    assert lines[-1].startswith("Game over: A left the game. ") and lines[-1].endswith("B wins.")
    follow(lines)


# -- a dropped connection ---------------------------------------------------------------------


def test_a_dropped_connection_is_rejoined_with_the_token_and_the_missed_moves_told():
    game = Game("A")
    first = game.first_legal()
    script = [READ, game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)]
    script += [game.turn(), READ, game.play(), DROP]
    # While A was away B moved; the server tells the whole state again, without the token.
    missed = game.play()
    again = [READ, game.joined("A", "person", {"A": "here", "B": "here"}), game.turn()]
    second = game.first_legal()
    again += [READ, game.play(), game.left("B")]
    server = Scripted(script, again)
    result = run_client(server, "--opponent", "person", typed=[first, second])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    rejoin = {"op": "join", "room": "r", "depth": 4, "token": TOKEN}
    assert server.requests == [
        [join("person"), {"op": "move", "move": first}],
        [rejoin, {"op": "move", "move": second}],
    ]
    lines = lines_of(result.stdout)
    check_in_order(
        lines,
        [
            "The connection dropped; rejoining room r as A.",
            "Room r: you are A, against a person",
            "Moves since you went:",
            f"  {missed['text']}",
        ],
    )
    follow(lines)


@pytest.mark.parametrize(
    "again, said",
    [
        ([READ, DROP], room_client.LOST),
        ([READ, error("no_room", "no room 'r' here")], "Server: no room 'r' here"),
    ],
    ids=["dropped-again", "room-gone"],
)
def test_a_connection_is_rejoined_once_only(again, said):
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)
    server = Scripted([READ, joined, game.turn(), DROP], again)
    result = run_client(server, "--opponent", "person", typed=[game.first_legal()])
    assert result.returncode == 1
    assert said in result.stdout.splitlines() + result.stderr.splitlines()
    assert "rejoining room r as A" in result.stdout
    # Two connections: the first and its one rejoin.
    assert [got[0].get("token") for got in server.requests] == [None, TOKEN]


def test_a_seat_taken_by_a_newer_connection_is_not_taken_back(state_home):
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)
    server = Scripted([READ, joined, game.turn(), error("seat_taken", TAKEN)])
    result = run_client(server, "--opponent", "person", typed=[])
    assert result.returncode == 1
    assert server.requests == [[join("person")]]
    assert result.stdout.splitlines()[-2:] == [
        f"Server: {TAKEN}",
        "The game goes on in the window that took the seat; this one stops.",
    ]
    # The newer connection plays on with the same token: it stays.
    assert [seat["token"] for seat in kept_seats(state_home).values()] == [TOKEN]


# -- a server that lets go of a game it keeps -------------------------------------------------

# The id a server that keeps its games gives this one.
GAME_ID = 7
RESTARTING = {
    Code.SERVER_RESTARTING: protocol.SERVER_RESTARTING,
    Code.MOVED_ELSEWHERE: protocol.MOVED_ELSEWHERE,
    Code.STORE_UNAVAILABLE: protocol.STORE_UNAVAILABLE,
}


@pytest.mark.parametrize("code", list(RESTARTING))
def test_a_game_its_server_lets_go_of_is_rejoined_until_it_is_back_and_plays_on(code):
    game = Game("A")
    first = game.first_legal()
    seats = {"A": "here", "B": "here"}
    joined = game.joined("A", "person", seats, token=TOKEN, game=GAME_ID)
    script = [READ, joined, game.turn(), READ, game.play(), error(code, RESTARTING[code]), DROP]
    # While the client was away B moved. The next server is not up yet: a connection it drops
    # without a word, then one that cannot load the game yet.
    missed = game.play()
    starting = [READ, DROP]
    unloaded = [READ, error(Code.STORE_UNAVAILABLE, protocol.STORE_UNAVAILABLE), DROP]
    again = [READ, game.joined("A", "person", seats, game=GAME_ID), game.turn()]
    second = game.first_legal()
    again += [READ, game.play(), {**game.left("B"), "game": GAME_ID}]
    server = Scripted(script, starting, unloaded, again)
    result = run_client(server, "--opponent", "person", typed=[first, second])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    rejoin = {"op": "join", "room": "r", "depth": 4, "token": TOKEN}
    assert server.requests == [
        [join("person"), {"op": "move", "move": first}],
        [rejoin],
        [rejoin],
        [rejoin, {"op": "move", "move": second}],
    ]
    lines = lines_of(result.stdout)
    check_in_order(
        lines,
        [
            "Room r: you are A, against a person",
            f"This game is kept: game {GAME_ID}.",
            f"Server: {RESTARTING[code]}",
            f"{room_client.RESTARTS[code]}: reconnecting to room r as A.",
            "Room r: you are A, against a person",
            f"This game is kept: game {GAME_ID}.",
            "Moves since you went:",
            f"  {missed['text']}",
            f"Kept as a record: game {GAME_ID}.",
        ],
    )
    assert lines[-1] == f"Kept as a record: game {GAME_ID}."
    assert not any(room_client.LOST in line or "rejoining" in line for line in lines)
    follow(lines)


def test_a_join_refused_while_games_cannot_be_saved_is_asked_again():
    game = Game(None)
    refused = [READ, error(Code.STORE_UNAVAILABLE, protocol.STORE_UNAVAILABLE), DROP]
    watched = [READ, game.joined("watching", "watch", {"A": "computer", "B": "computer"})]
    watched += [[game.play(), game.left("A")]]
    server = Scripted(refused, refused, watched)
    result = run_client(server, "--opponent", "watch")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert server.requests == [[join("watch")]] * 3
    lines = lines_of(result.stdout)
    assert lines.count("The server cannot save games just now: reconnecting to room r.") == 2
    assert lines[-1].startswith("Game over: ")


def test_a_server_that_never_takes_its_game_back_is_given_up_after_reconnect_for():
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)
    restarting = error(Code.SERVER_RESTARTING, protocol.SERVER_RESTARTING)
    # Every connection after the first is dropped once its join is read.
    server = Scripted([READ, joined, game.turn(), restarting, DROP])
    result = run_client(server, "--opponent", "person", "--reconnect-for", "1", typed=[])
    assert result.returncode == 1
    assert (
        result.stderr
        == f"127.0.0.1:{server.port} did not take the game back in 1 s; this room is lost.\n"
    )
    rejoins = server.requests[1:]
    assert rejoins and all(
        got == [{"op": "join", "room": "r", "depth": 4, "token": TOKEN}] for got in rejoins
    )


# -- how a game ends --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "reason, material, winner, said",
    [
        ("move limit reached", {"A": 50, "B": 50}, None, "a draw"),
        ("B has no legal move", {"A": 20, "B": 20}, None, "a draw"),
        ("the room closed", {"A": 50, "B": 50}, None, "no result"),
        ("A left the game", {"A": 60, "B": 30}, "B", "B wins"),
        ("a side has no card left", {"A": 0, "B": 25}, "B", "B wins"),
    ],
)
def test_the_end_says_whether_the_game_was_played_out(capsys, reason, material, winner, said):
    room_client.show({"event": "over", "reason": reason, "material": material, "winner": winner})
    a, b = material["A"], material["B"]
    assert capsys.readouterr().out == f"Game over: {reason}. Material: A {a}, B {b}; {said}.\n"


# -- against kelmo-rooms ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def server():
    # A player's piped input comes far faster than any hand types it: no rate limit here.
    srv = Server(
        "--max-depth", "3", "--max-plies", "60", "--opponent-wait", "0.05",
        "--rate", "100000", "--per-source-rate", "100000",
    )  # fmt: skip
    yield srv
    srv.stop()


class Running:
    """The client in a process of its own, in `room` of the server on `port`, its output read
    as it comes; its input is empty, or with `typing` a pipe nothing is typed into."""

    def __init__(self, port: int, room: str | None, *args: str, typing: bool = False) -> None:
        where = [] if room is None else ["--room", room]
        self.process = subprocess.Popen(
            [*command("kelmo-room-client"), "--port", str(port), *where, *args],
            stdin=subprocess.PIPE if typing else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.queue: queue.Queue[str | None] = queue.Queue()
        self.lines: list[str] = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, wanted: str) -> None:
        """Reads the output up to the line `wanted`."""
        while True:
            try:
                line = self.queue.get(timeout=HANG_GUARD)
            except queue.Empty:
                self.process.kill()
                pytest.fail(f"the client never said {wanted!r}: {self.lines}")
            if line is None:
                pytest.fail(f"the client ended before saying {wanted!r}: {self.lines}")
            self.lines.append(line)
            if line == wanted:
                return

    def matching(self, pattern: str) -> re.Match[str]:
        """Reads the output up to a line that `pattern` matches whole; the match."""
        while True:
            try:
                line = self.queue.get(timeout=HANG_GUARD)
            except queue.Empty:
                self.process.kill()
                pytest.fail(f"the client never said {pattern!r}: {self.lines}")
            if line is None:
                pytest.fail(f"the client ended before saying {pattern!r}: {self.lines}")
            self.lines.append(line)
            if (m := re.fullmatch(pattern, line)) is not None:
                return m

    def type(self, line: str | None) -> None:
        """Types `line` into its input; None ends the input."""
        assert self.process.stdin is not None
        if line is None:
            self.process.stdin.close()
        else:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()

    def finish(self) -> tuple[int, list[str], str]:
        """Its exit status, every line of its output and its stderr, once it has ended."""
        try:
            status = self.process.wait(HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail(f"the client did not end: {self.lines}")
        while (line := self.queue.get(timeout=HANG_GUARD)) is not None:
            self.lines.append(line)
        assert self.process.stderr is not None
        return status, self.lines, self.process.stderr.read()


def waiting(room: str, port: int) -> str:
    return f"Waiting for an opponent: give them the room code {room} ({invite(port, room)})."


def game_over(lines: list[str]) -> str:
    """The line of a client's output that tells the end of its game: the last but one, the
    last being the record of the game it was told it plays (servers keep their games)."""
    kept = [m[1] for line in lines if (m := re.fullmatch(r"This game is kept: game (\S+)\.", line))]
    assert kept and lines[-1] == f"Kept as a record: game {kept[-1]}.", lines[-3:]
    return lines[-2]


def check_played_out(cells, last: str) -> None:
    """`last` tells the end of the game whose final position is `cells`."""
    a, b = bm.material(cells, "A")
    winner = winner_of(cells)
    said = "a draw" if winner is None else f"{winner} wins"
    m = re.fullmatch(rf"Game over: (.*)\. Material: A {a}, B {b}; {said}\.", last)
    assert m is not None and any(m.group(1).endswith(end) for end in GAME_ENDS), last


def test_two_players_play_each_other_and_a_third_watches(server):
    person = ["--opponent", "person", "--depth", "2", "--auto"]
    a = Running(server.port, "duel", *person)
    a.wait_for(waiting("duel", server.port))
    watcher = Running(server.port, "duel", "--opponent", "watch", "--depth", "2")
    watcher.wait_for("Waiting for a second player.")
    b = Running(server.port, "duel", *person)
    (sa, la, ea), (sb, lb, eb), (sw, lw, ew) = a.finish(), b.finish(), watcher.finish()
    assert (sa, ea, sb, eb, sw, ew) == (0, "", 0, "", 0, "")
    assert [la[0], lb[0], lw[0]] == [
        "Room duel: you are A, against a person",
        "Room duel: you are B, against a person",
        "Room duel: you are watching A (a person) against B (nobody yet)",
    ]
    games = [terminal.grids_and_moves(lines) for lines in (la, lb, lw)]
    assert games[0][1] == games[1][1] == games[2][1]
    # Each player played its own moves only, the watcher none.
    for lines, side in [(la, "A"), (lb, "B")]:
        played = [line.split()[-1] for line in lines if line.startswith("You play ")]
        assert played == [move for by, move in games[0][1] if by == side]
    assert not any(line.startswith("You play ") for line in lw)
    check_in_order(lw, ["B has joined.", "A to move.", "B to move."])
    check_in_order(la, ["B has joined.", "Waiting for B to move."])
    check_in_order(lb, ["Waiting for A to move."])
    cells = [follow(lines) for lines in (la, lb, lw)]
    assert cells[0] == cells[1] == cells[2]
    assert la[-2:] == lb[-2:] == lw[-2:]
    check_played_out(cells[0], game_over(la))


def test_a_player_alone_lets_the_computer_take_the_free_seat(server):
    squares = [f"{row}{column}" for row in "abc" for column in "1234"]
    # Every move there is: the first legal one of each turn is played.
    typed = ["computer", *squares, *(o + t for o in squares for t in squares if o != t)]
    # From a file, each line is read when the client asks for one.
    with tempfile.TemporaryFile("w+") as script:
        script.write("\n".join(typed) + "\n")
        script.seek(0)
        result = subprocess.run(
            [*command("kelmo-room-client"), "--port", str(server.port), "--room", "alone"]
            + ["--opponent", "person", "--depth", "1"],
            stdin=script,
            capture_output=True,
            text=True,
            timeout=HANG_GUARD,
            check=False,
        )
    assert (result.returncode, result.stderr) == (0, "")
    lines = lines_of(result.stdout)
    check_in_order(
        lines,
        [
            waiting("alone", server.port),
            "Nobody has come to play in 0.05 s: type computer to play the computer instead, or"
            " wait; the end of input leaves.",
            "The computer takes seat B.",
        ],
    )
    moves = terminal.grids_and_moves(lines)[1]
    assert [by for by, _ in moves[:2]] == ["A", "B"]
    follow(lines)


class Cutter(ThreadedServer):
    """Passes connections on to the server on `port`, but ends the first one as soon as it
    has passed on a move."""

    def __init__(self, port: int) -> None:
        self.target = port
        self.connections = 0
        super().__init__()

    async def answer(self, reader, writer) -> None:
        self.connections += 1
        first = self.connections == 1
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target)

        async def upward() -> None:
            while data := await reader.read(4096):
                up_writer.write(data)
                await up_writer.drain()
            up_writer.close()

        requests = asyncio.ensure_future(upward())
        try:
            while line := await up_reader.readline():
                writer.write(line)
                await writer.drain()
                if first and json.loads(line)["event"] == "moved":
                    break
        except ConnectionError:
            pass
        finally:
            requests.cancel()
            with contextlib.suppress(asyncio.CancelledError, ConnectionError):
                await requests
            writer.close()
            up_writer.close()


def test_a_player_whose_connection_drops_rejoins_and_the_game_goes_on(server):
    cutter = Cutter(server.port)
    person = ["--opponent", "person", "--depth", "2", "--auto"]
    try:
        a = Running(cutter.port, "cut", *person)
        a.wait_for(waiting("cut", cutter.port))
        b = Running(server.port, "cut", *person)
        (sa, la, ea), (sb, lb, eb) = a.finish(), b.finish()
    finally:
        cutter.close()
    assert (sa, ea, sb, eb) == (0, "", 0, "")
    assert cutter.connections == 2
    assert "The connection dropped; rejoining room cut as A." in la
    # What A missed while away is told in the list of moves since it went.
    flat = [line[2:] if terminal.words_move(line[2:]) else line for line in la]
    assert terminal.grids_and_moves(flat)[1] == terminal.grids_and_moves(lb)[1]
    assert follow(la) == follow(lb)
    assert la[-1] == lb[-1]


@pytest.mark.parametrize("squares", [True, False], ids=["squares-told", "picture-only"])
def test_a_late_watcher_is_told_the_moves_so_far_and_who_is_away(squares):
    game = Game(None)
    played = [game.play(), game.play()]
    cards = game.session.squares()
    assert any(square.state == "down" for square in cards)
    # Drawn as the players see it.
    as_played = grid(game.session).splitlines()
    position = told_position(game.session) if squares else {}
    joined = game.joined("watching", "person", {"A": "here", "B": "away"}, room="sala 2")
    joined.update(position)
    server = Scripted([READ, joined, seat("B", "here"), [game.play(), game.left("B")]])
    result = run_client(server, "--opponent", "watch", room="sala 2")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    lines = lines_of(result.stdout)
    if squares:
        board = as_played
    else:
        # The cards turned face down before the watcher came are unknown, and not counted.
        fields = [
            f"{s.owner}{s.kind}" if s.state == "up" else "?#" if s.state == "down" else "--"
            for s in cards
        ]
        seen = material_of([s for s in cards if s.state == "up"])
        a, b = seen["A"], seen["B"]
        unseen = sum(s.state == "down" for s in cards)
        board = [terminal.HEADER]
        for row in range(3):
            shown = " ".join(f"[ {f} ]" for f in fields[row * 4 : row * 4 + 4])
            board.append(f"{'ABC'[row]} {shown}    {LEGEND[row]}")
        counted = f"{unseen} face-down card{'s' if unseen > 1 else ''}"
        board.append(f"Material: A {a}, B {b}, besides {counted} (?#) dealt before you came")
    check_in_order(
        lines,
        [
            "Room sala 2: you are watching A (a person) against B (a person)",
            "Moves so far:",
            *(f"  {moved['text']}" for moved in played),
            *board,
            "B is away; the seat is kept for them for 120 s.",
            "B is back.",
        ],
    )
    assert not any(line in joined["board"].splitlines()[1:] for line in lines)


@pytest.mark.parametrize("host", [None, "localhost"])
def test_the_command_to_give_a_friend_is_one_they_can_type(host):
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "free"}, token=TOKEN, room="sala 2")
    server = Scripted([READ, [joined, game.left("A")]])
    where = ["--host", host] if host else []
    result = run_client(server, "--opponent", "person", *where, room="sala 2")
    quoted = "'sala 2'"
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert (
        "Waiting for an opponent: give them the room code sala 2"
        f" ({invite(server.port, quoted, host)})."
    ) in lines_of(result.stdout)


def test_a_player_waiting_alone_may_leave(state_home):
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "free"}, token=TOKEN, opponent_wait=0)
    server = Scripted([READ, joined])
    result = subprocess.run(
        [*command("kelmo-room-client"), "--port", str(server.port), "--room", "r"]
        + ["--opponent", "person"],
        input="",
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        check=False,
    )
    for done in server.finished:
        assert done.wait(HANG_GUARD)
    server.close()
    assert (result.returncode, result.stderr) == (0, "")
    assert server.requests == [[join("person"), {"op": "leave"}]]
    # A seat left is not taken back.
    assert kept_seats(state_home) == {}


def test_a_server_gone_for_good_is_reported_after_the_one_rejoin():
    gone = Server("--max-depth", "2")
    a = Running(gone.port, "lost", "--opponent", "person", "--depth", "1", "--auto")
    a.wait_for(waiting("lost", gone.port))
    gone.process.kill()
    gone.stop(None)
    status, lines, err = a.finish()
    assert status == 1
    assert lines[-1] == "The connection dropped; rejoining room lost as A."
    assert (
        err
        == f"cannot reconnect to 127.0.0.1:{gone.port}: Connection refused; this room is lost.\n"
    )


@pytest.mark.parametrize("watching", [False, True], ids=["player", "watcher"])
def test_a_player_and_a_watcher_who_wait_show_the_server_they_are_there(watching):
    game = Game(None if watching else "A")
    seats = {"A": "here", "B": "free"}
    first = game.first_legal()
    if watching:
        joined = game.joined("watching", "person", seats)
        rest = [seat("B", "here"), [game.play(), game.play(), game.left("A")]]
        expected = [join("watch")]
    else:
        joined = game.joined("A", "person", seats, token=TOKEN)
        rest = [seat("B", "here"), game.turn(), READ, [game.play(), game.left("B")]]
        expected = [join("person"), {"op": "move", "move": first}]
    # Nothing happens until the client, which has nothing to say, has pinged three times.
    server = Scripted([READ, joined, READ, READ, READ, *rest])
    opponent = "watch" if watching else "person"
    result = run_client(server, "--opponent", opponent, "--keepalive", "0.05")
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert lines_of(result.stdout)[-1].startswith("Game over: ")
    got = server.requests[0]
    assert got[1:4] == [PING] * 3
    assert [request for request in got if request != PING] == expected


# -- errors and events ------------------------------------------------------------------------

PROXY_HEADER = "a connection from a trusted proxy must begin with a PROXY v2 header"


@pytest.mark.parametrize(
    "script, said",
    [
        ([READ, error("proxy_header", PROXY_HEADER)], f"Server: {PROXY_HEADER}"),
        (
            [READ, error("rooms", "server full: 1000 rooms open, try again later")],
            "Server: server full: 1000 rooms open, try again later",
        ),
        ([READ, error("room_taken", "room 'r' is taken")], "Server: room 'r' is taken"),
        ([READ, DROP], room_client.LOST),
    ],
    ids=["proxy-header", "rooms", "room-taken", "no-word"],
)
def test_a_connection_refused_at_the_join_says_why(script, said):
    server = Scripted(script)
    result = run_client(server, "--opponent", "person", typed=[])
    assert result.returncode == 1
    assert said in result.stdout.splitlines() + result.stderr.splitlines()
    assert (room_client.LOST in result.stderr) == (said == room_client.LOST)


def test_a_limit_refusal_of_a_move_ends_the_session_with_its_reason():
    game = Game("A")
    move = game.first_legal()
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)
    refusal = "too many requests: at most 20 a second"
    server = Scripted([READ, joined, game.turn(), READ, error("rate", refusal)])
    result = run_client(server, "--opponent", "person", typed=[move, move])
    assert result.returncode == 1
    assert server.requests == [[join("person"), {"op": "move", "move": move}]]
    assert lines_of(result.stdout)[-1] == f"Server: {refusal}"
    assert result.stdout.count(room_client.MOVE_PROMPT) == 1


def test_an_event_this_client_does_not_know_is_logged_and_skipped():
    game = Game("A")
    move = game.first_legal()
    joined = game.joined("A", "computer", {"A": "here", "B": "computer"}, token=TOKEN)
    novel = {"event": "draw_offered", "by": "B"}
    server = Scripted([READ, joined, novel, game.turn(), READ, [game.play(), game.left("A")]])
    result = run_client(server)
    assert result.returncode == 0, result.stderr
    assert result.stderr == (
        f"kelmo-room-client: skipped an event this client does not know: {json.dumps(novel)}\n"
    )
    assert server.requests == [[join(), {"op": "move", "move": move}]]
    assert lines_of(result.stdout)[-1].startswith("Game over: A left the game.")


def test_lines_typed_out_of_turn_are_dropped_and_said():
    game = Game("B")
    other_moved, answered = threading.Event(), threading.Event()
    joined = game.joined("B", "person", {"A": "here", "B": "here"}, token=TOKEN)
    script = [READ, joined, other_moved, game.play(), game.turn()]
    mine = game.first_legal()
    script += [READ, answered, [game.play(), game.left("A")]]
    server = Scripted(script)
    try:
        client = Driven(server.port, "--opponent", "person")
        client.wait_for("Waiting for A to move.")
        client.type("c2")
        client.wait_for("c2: dropped, not your turn (A is to move).")
        other_moved.set()
        client.wait_for(room_client.MOVE_PROMPT)
        client.type(mine.lower())
        client.type("b2")
        client.wait_for(f"b2: dropped, not your turn ({mine} is not answered yet).")
        answered.set()
        result = client.finish()
    finally:
        other_moved.set()
        answered.set()
        server.close()
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert server.requests == [[join("person"), {"op": "move", "move": mine}]]
    assert lines_of(result.stdout)[-1].startswith("Game over: A left the game.")


def test_a_player_waiting_alone_at_a_terminal_may_let_the_computer_in_before_the_offer():
    game = Game("A")
    move = game.first_legal()
    joined = game.joined("A", "person", {"A": "here", "B": "free"}, token=TOKEN)
    server = Scripted([READ, joined, READ, game.turn(), READ, [game.play(), game.left("B")]])
    try:
        client = Driven(server.port, "--opponent", "person")
        client.wait_for(f"({invite(server.port, 'r')}).")
        client.type("?")
        client.wait_for("No moves to list: no opponent has joined yet.")
        client.type("computer")
        client.wait_for("The computer takes seat B.")
        client.wait_for(room_client.MOVE_PROMPT)
        client.type(move)
        result = client.finish()
    finally:
        server.close()
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert server.requests == [[join("person"), {"op": "computer"}, {"op": "move", "move": move}]]


# -- the seat kept on disk ------------------------------------------------------------------


def test_a_client_killed_and_started_again_takes_its_seat_back(state_home):
    game = Game("A")
    first = game.first_legal()
    seats = {"A": "here", "B": "here"}
    script = [READ, game.joined("A", "person", seats, token=TOKEN), game.turn()]
    # Back with the token, the seat gets the whole state again, without the token.
    again = [READ, game.joined("A", "person", seats), game.turn()]
    again += [READ, [game.play(), game.left("B")]]
    server = Scripted(script, again)
    killed = Running(server.port, "r", "--opponent", "person", typing=True)
    killed.wait_for("Room r: you are A, against a person")
    [(name, kept)] = kept_seats(state_home).items()
    where = room_client.server_name("127.0.0.1", server.port)
    deal = [f"{square.owner}{square.kind}" for square in game.session.squares()]
    assert kept == {"server": where, "room": "r", "side": "A", "token": TOKEN, "deal": deal}
    folder = state_home / "kelmo"
    lock = folder / name.replace(".json", ".lock")
    for path, mode in [(state_home, 0o700), (folder, 0o700), (folder / name, 0o600), (lock, 0o600)]:
        assert stat.S_IMODE(path.stat().st_mode) == mode, path
    killed.process.send_signal(signal.SIGKILL)
    assert killed.finish()[0] == -signal.SIGKILL
    assert server.finished[0].wait(HANG_GUARD)
    result = run_client(server, "--opponent", "person", typed=[first])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    back = {"op": "join", "room": "r", "depth": 4, "token": TOKEN}
    assert server.requests[1] == [back, {"op": "move", "move": first}]
    lines = lines_of(result.stdout)
    assert lines[:2] == ["Taking back your seat in room r.", "Room r: you are A, against a person"]
    # The deal was kept with the token: every later board is drawn whole.
    follow(lines[1:])
    # The game is over: there is no seat left to take back.
    assert kept_seats(state_home) == {}


SEAT_GONE = "Your seat in room r is gone; start again for a new game."


@pytest.mark.parametrize(
    "code, message, extra, said",
    [
        (
            "game_ended",
            "your game in room 'r' ended while you were away",
            {"winner": "A", "reason": "B left the game"},
            "Your game in room r ended while you were away: B left the game; A wins.",
        ),
        (
            "game_ended",
            "your game in room 'r' ended while you were away",
            {"winner": None, "reason": "server shutting down"},
            "Your game in room r ended while you were away: server shutting down; no result.",
        ),
        ("bad_token", "that token holds no seat in room 'r'", {}, SEAT_GONE),
        ("no_room", "no room 'r' here", {}, SEAT_GONE),
    ],
)
def test_a_kept_seat_the_server_no_longer_holds_is_said_and_forgotten(
    state_home, code, message, extra, said
):
    server = Scripted([READ, error(code, message, **extra)])
    keep_seat(state_home, server.port, "r", "B")
    result = run_client(server, "--opponent", "person", typed=[])
    assert result.returncode == 1
    assert server.requests == [[{"op": "join", "room": "r", "depth": 4, "token": TOKEN}]]
    assert lines_of(result.stdout)[-2:] == [f"Server: {message}", said]
    assert kept_seats(state_home) == {}


@pytest.mark.parametrize(
    "room, other_server, opponent",
    [("r", False, "watch"), ("s", False, "person"), ("r", True, "person")],
    ids=["watching", "another-room", "another-server"],
)
def test_a_kept_seat_is_taken_back_in_its_own_room_of_its_own_server_only(
    state_home, room, other_server, opponent
):
    server = Scripted([READ, error("rooms", "server full: 1 room open, try again later")])
    port = server.port + 1 if other_server else server.port
    keep_seat(state_home, port, room, "A")
    result = run_client(server, "--opponent", opponent, typed=[])
    assert result.returncode == 1
    assert server.requests == [[join(opponent)]]
    assert len(kept_seats(state_home)) == 1


def test_a_state_folder_that_cannot_be_written_is_said_once_and_the_game_goes_on(
    tmp_path, monkeypatch
):
    blocked = tmp_path / "a-file"
    blocked.write_text("")
    monkeypatch.setenv("XDG_STATE_HOME", str(blocked))
    game = Game("A")
    move = game.first_legal()
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)
    server = Scripted([READ, joined, game.turn(), READ, [game.play(), game.left("B")]])
    result = run_client(server, "--opponent", "person", typed=[move])
    assert result.returncode == 0
    assert lines_of(result.stdout)[-1].startswith("Game over: B left the game.")
    assert re.fullmatch(
        "kelmo-room-client: cannot keep the seat's token in "
        + re.escape(str(blocked / "kelmo"))
        + r"/seat-[0-9a-f]{32}-A\.json: File exists\n",
        result.stderr,
    ), result.stderr


def test_a_player_killed_mid_game_and_started_again_takes_its_seat_back(server, state_home):
    person = ["--opponent", "person", "--depth", "2"]
    a = Running(server.port, "back", *person, "--auto")
    a.wait_for(waiting("back", server.port))
    killed = Running(server.port, "back", *person, typing=True)
    killed.wait_for("Room back: you are B, against a person")
    killed.process.send_signal(signal.SIGKILL)
    killed.finish()
    grace = options.SEAT_GRACE.default
    a.wait_for(f"B is away; the seat is kept for them for {grace:g} s.")
    again = Running(server.port, "back", *person, "--auto")
    (sa, la, ea), (sb, lb, eb) = a.finish(), again.finish()
    assert (sa, ea, sb, eb) == (0, "", 0, "")
    assert lb[:2] == [
        "Taking back your seat in room back.",
        "Room back: you are B, against a person",
    ]
    assert "B is back." in la
    # B's board after the restart is drawn whole, from the deal kept with its token.
    grids_a, moves_a = terminal.grids_and_moves(la)
    grids_b, moves_b = terminal.grids_and_moves(lb)
    assert grids_b[-1] == grids_a[-1]
    assert moves_b == moves_a[len(moves_a) - len(moves_b) :]
    assert la[-2:] == lb[-2:]
    check_played_out(follow(la), game_over(la))
    assert kept_seats(state_home) == {}


def test_players_whose_server_restarts_on_its_store_get_their_game_back_and_play_on(
    tmp_path, state_home
):
    """kelmo-rooms stops in the middle of a game it keeps, and another starts on the same store
    and port: both players reconnect to the same game, B plays its move there, and leaves."""
    from kelmo_server.store import open_store

    kept = ["--store", str(tmp_path / "games.sqlite3"), "--max-depth", "2"]
    kept += ["--opponent-wait", "3600"]
    srv = Server(*kept)
    port = srv.port
    person = ["--opponent", "person", "--depth", "1"]
    a = Running(port, "kept", *person, "--auto")
    a.wait_for("Room kept: you are A, against a person")
    opened = a.matching(r"This game is kept: game (\S+)\.")
    game = opened.group(1)
    a.wait_for(waiting("kept", port))
    b = Running(port, "kept", *person, typing=True)
    # Read when B is first asked for its move, once A has played.
    b.type("?")
    move = b.matching(r".*Legal moves: ([A-C][1-4](?:[A-C][1-4])?)\b.*").group(1)
    status, _, err = srv.stop()
    assert (status, err) == (0, ""), err
    said = f"{room_client.RESTARTS[Code.SERVER_RESTARTING]}: reconnecting to room kept as "
    for client, side in ((a, "A"), (b, "B")):
        client.wait_for(f"Server: {protocol.SERVER_RESTARTING}")
        client.wait_for(said + side + ".")
    again = Server("--port", str(port), *kept)
    try:
        b.wait_for(f"This game is kept: game {game}.")
        b.type(move)
        # Asked again after A's answer, B finds its input ended, and leaves: A wins.
        b.type(None)
        (sa, la, ea), (sb, lb, eb) = a.finish(), b.finish()
    finally:
        status, _, err = again.stop()
    assert (status, err) == (0, ""), err
    assert (sa, ea, sb, eb) == (0, "", 0, "")
    over = r"Game over: B left the game\. Material: A \d+, B \d+; A wins\."
    assert re.fullmatch(over, la[-2]) and la[-1] == f"Kept as a record: game {game}.", la[-2:]
    for lines, side in ((la, "A"), (lb, "B")):
        assert lines.count(f"Room kept: you are {side}, against a person") == 2
        assert lines.count(f"This game is kept: game {game}.") == 2
        assert not any(room_client.LOST in line or "rejoining" in line for line in lines)
    # A's boards follow one from another across the restart, B's move among them, and the
    # store holds the moves A saw.
    follow(la)
    flat = [line[2:] if terminal.words_move(line[2:]) else line for line in la]
    _, moves = terminal.grids_and_moves(flat)
    stored = asyncio.run(load(open_store(kept[1]), game))
    assert stored is not None and (stored.result, stored.reason) == ("A", "B left the game")
    assert [(m.side, m.move) for m in stored.moves] == moves and moves[1] == ("B", move)
    assert kept_seats(state_home) == {}


def test_a_player_whose_store_fails_keeps_rejoining_until_it_is_back_and_plays_on(postgres):
    """The store stops as B plays: the move is not played, B's joins are refused while the
    store is down, and once it is up again B has its game back, plays the move and leaves."""
    from kelmo_server.store import open_store

    database = postgres.new_database()
    down = False
    srv = Server("--store", database, "--max-depth", "2", "--opponent-wait", "3600")
    try:
        person = ["--opponent", "person", "--depth", "1"]
        a = Running(srv.port, "pg", *person, "--auto")
        a.wait_for(waiting("pg", srv.port))
        b = Running(srv.port, "pg", *person, typing=True)
        game = b.matching(r"This game is kept: game (\S+)\.").group(1)
        b.type("?")
        move = b.matching(r".*Legal moves: ([A-C][1-4](?:[A-C][1-4])?)\b.*").group(1)
        postgres.stop()
        down = True
        b.type(move)
        said = f"{room_client.RESTARTS[Code.STORE_UNAVAILABLE]}: reconnecting to room pg as B."
        # Once for the move, once more for a join while the store is down.
        for _ in range(2):
            b.wait_for(f"Server: {protocol.STORE_UNAVAILABLE}")
            b.wait_for(said)
        postgres.start_again()
        down = False
        b.wait_for(f"This game is kept: game {game}.")
        b.type(move)
        b.type(None)
        (sa, la, ea), (sb, lb, eb) = a.finish(), b.finish()
    finally:
        if down:
            postgres.start_again()
        status, _, err = srv.stop()
    # The server says what failed while the store was down, and nothing else.
    failed = r".* ERROR kelmo\.store .* store failed operation=(commit|load) .*"
    assert status == 0 and err and all(re.fullmatch(failed, line) for line in err.splitlines())
    assert (sa, ea, sb, eb) == (0, "", 0, "")
    assert re.fullmatch(r"Game over: B left the game\. .*; A wins\.", game_over(la))
    assert not any(room_client.LOST in line for line in la + lb)
    stored = asyncio.run(load(open_store(database), game))
    assert stored is not None and stored.result == "A"
    assert [(m.side, m.move) for m in stored.moves][1] == ("B", move)
    assert len(stored.moves) == 3


async def load(store, game: str):
    await store.open()
    try:
        return await store.load(game)
    finally:
        await store.close()


def test_a_player_back_after_its_game_ended_is_told_and_its_seat_forgotten(state_home):
    quick = Server("--max-depth", "2", "--seat-grace", "0.01")
    try:
        person = ["--opponent", "person", "--depth", "1"]
        killed = Running(quick.port, "late", *person, typing=True)
        killed.wait_for(waiting("late", quick.port))
        b = Running(quick.port, "late", *person, "--auto")
        killed.wait_for("B has joined.")
        killed.process.send_signal(signal.SIGKILL)
        killed.finish()
        # B wins for A's absence; only then does A come back.
        status, lines, err = b.finish()
        assert (status, err) == (0, "")
        over = game_over(lines)
        assert over.startswith("Game over: A left the game.") and over.endswith("B wins.")
        back = Running(quick.port, "late", *person, "--auto")
        status, lines, err = back.finish()
    finally:
        quick.stop()
    assert (status, err) == (1, "")
    assert lines[0] == "Taking back your seat in room late."
    # Told how it ended where the server remembers the game, else that the seat is gone.
    assert lines[-1] in (
        "Your game in room late ended while you were away: A left the game; B wins.",
        "Your seat in room late is gone; start again for a new game.",
    )
    assert kept_seats(state_home) == {}


# -- strangers on a clock ---------------------------------------------------------------------

PAIRED = {"event": "paired", "room": "p7", "side": "A", "token": TOKEN, "clock": "3+2"}
CLOCKS = {"A": 180, "B": 180}


def material(game: Game) -> str:
    totals = game.session.material()
    return f"A {totals['A']}, B {totals['B']}"


def seeking(**waiting: int) -> dict[str, Any]:
    return {"event": "seeking", "clock": "3+2", "waiting": {"3+2": 0, "5+3": 0, **waiting}}


def paired_join() -> dict[str, Any]:
    return {"op": "join", "room": "p7", "depth": 1, "token": TOKEN}


def test_a_seeker_is_told_who_waits_joins_the_room_it_is_paired_in_and_sees_both_clocks(
    state_home,
):
    """The seek's connection ends at the pairing; the room is joined on a connection of its
    own with the pairing's token, kept on disk as any seat's."""
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, room="p7", clock="3+2")
    lobby = [READ, seeking(**{"3+2": 1}), seeking(**{"3+2": 1, "5+3": 1}), seeking(**{"3+2": 2})]
    lobby += [PAIRED]
    first = {**game.turn(), "clocks": CLOCKS}
    moved = {**game.play(), "clocks": {"A": 178.75, "B": 180}}
    script = [READ, {**joined, "clocks": CLOCKS}, first, READ, moved, game.left("B")]
    server = Scripted(lobby, script)
    result = run_client(server, "--opponent", "anyone", room=None)
    seen = server.requests
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    move = seen[1][1]["move"]
    assert seen == [[{"op": "seek", "clock": "3+2"}], [paired_join(), {"op": "move", "move": move}]]
    lines = lines_of(result.stdout)
    check_in_order(
        lines,
        [
            "Looking for an opponent… (1 waiting)",
            "Looking for an opponent… (2 waiting)",
            "Paired on a 3+2 clock: room p7, you play A.",
            "Room p7: you are A, against a person, on a 3+2 clock",
            "Clocks: A 3:00, B 3:00",
            "Clocks: A 2:59, B 3:00",
        ],
    )
    # Said again only when the number for its own control changes.
    assert lines.count("Looking for an opponent… (1 waiting)") == 1
    assert kept_seats(state_home) == {}, "the game is over: its seat is forgotten"


@pytest.mark.parametrize(
    ("seconds", "shown"),
    [
        (180, "3:00"),
        (179.999, "3:00"),
        (179, "2:59"),
        (600.5, "10:01"),
        (9.96, "0:10"),
        (0.04, "0:01"),
        (0, "0:00"),
        (-1, "0:00"),
    ],
)
def test_a_clock_shows_minutes_and_seconds_rounded_up(seconds, shown):
    assert room_client.clock_text(seconds) == shown


@pytest.mark.parametrize(
    ("typed", "asked", "reason"),
    [
        ("resign", {"op": "resign"}, "A resigned"),
        ("ABORT", {"op": "abort"}, "aborted"),
    ],
)
def test_a_player_on_a_clock_resigns_or_aborts_at_the_prompt_then_offers_a_rematch(
    typed, asked, reason
):
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, room="p7", clock="3+2")
    over = {"event": "over", "reason": reason, "winner": "B" if typed == "resign" else None}
    over["material"] = game.session.material()
    lobby = [READ, PAIRED]
    script = [READ, {**joined, "clocks": CLOCKS}, {**game.turn(), "clocks": CLOCKS}, READ, over]
    script += [READ, DROP]
    server = Scripted(lobby, script)
    result = run_client(server, "--opponent", "anyone", typed=[typed, "rematch"], room=None)
    assert server.requests[1] == [paired_join(), asked, {"op": "rematch"}]
    lines = lines_of(result.stdout)
    ended = next(i for i, line in enumerate(lines) if line.startswith(f"Game over: {reason}."))
    assert lines.index("Rematch offered: waiting for your opponent to accept it.") > ended
    # The other never answered, and the server went: nothing more to play.
    assert result.returncode == 1 and room_client.LOST in result.stderr


def test_a_rematch_offered_by_the_other_is_accepted_and_played_with_the_sides_swapped():
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, room="p7", clock="3+2")
    again = Game("B")
    second = again.joined("B", "person", {"A": "here", "B": "here"}, room="p7", clock="3+2")
    over = {**game.left("B"), "clocks": CLOCKS}
    lobby = [READ, PAIRED]
    script = [READ, {**joined, "clocks": CLOCKS}, over, {"event": "rematch", "by": "B"}, READ]
    script += [{**second, "token": "n3w-t0ken", "clocks": CLOCKS}, again.play(), again.turn()]
    move = again.first_legal()
    script += [READ, DROP]
    server = Scripted(lobby, script)
    result = run_client(server, "--opponent", "anyone", typed=["rematch", "?", move], room=None)
    assert server.requests[1] == [paired_join(), {"op": "rematch"}, {"op": "move", "move": move}]
    # The new game's seat is the new token's: the drop is rejoined with it.
    rejoin = {**paired_join(), "token": "n3w-t0ken"}
    assert server.requests[2] == [rejoin] and result.returncode == 1
    lines = lines_of(result.stdout)
    assert "B offers a rematch: type rematch to accept it, sides swapped." in lines
    check_in_order(
        lines,
        [
            "Rematch accepted: a new game, sides swapped.",
            "Room p7: you are B, against a person, on a 3+2 clock",
            "Or type resign, abort (before each side has moved) or claim.",
        ],
    )
    assert lines[lines.index("Rematch accepted: a new game, sides swapped.") - 1].startswith(
        "Rematch offered"
    )


@pytest.mark.parametrize("auto", [True, False], ids=["auto", "typed"])
def test_an_opponent_away_long_enough_is_claimed_from(auto):
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, room="p7", clock="3+2")
    over = {"event": "over", "reason": "B was away: A claimed the win", "winner": "A"}
    over["material"] = game.session.material()
    lobby = [READ, PAIRED]
    script = [READ, {**joined, "clocks": CLOCKS}, {**game.turn(), "clocks": CLOCKS}, READ]
    first = game.first_legal()
    script += [game.play(), seat("B", "away", grace=120, claim_after=0.05), READ, over]
    # Typed, the game's end asks for a rematch: the server goes instead.
    script += [] if auto else [DROP]
    server = Scripted(lobby, script)
    typed = None if auto else [first, "claim"]
    result = run_client(server, "--opponent", "anyone", typed=typed, room=None)
    assert result.returncode == (0 if auto else 1), result.stderr
    move = {"op": "move", "move": first}
    assert server.requests[1] == [paired_join(), move, {"op": "claim"}]
    lines = lines_of(result.stdout)
    said = "claim the win." if auto else "type claim to win the game."
    check_in_order(lines, [f"B has been away long enough: {'you ' if auto else ''}{said}"])
    assert [line for line in lines if line.startswith("Game over: ")] == [
        f"Game over: B was away: A claimed the win. Material: {material(game)}; A wins."
    ]


@pytest.mark.parametrize(
    ("args", "said"),
    [
        (["--opponent", "anyone", "--room", "r"], "not both"),
        (["--opponent", "person"], "give a --room"),
        (["--opponent", "anyone", "--clock", "three"], "a time control is minutes+seconds"),
        (["--room", "r", "--clock", "3+2"], "--clock is the time control sought"),
    ],
)
def test_a_seek_has_no_room_and_a_clock_of_minutes_and_seconds(args, said):
    done = subprocess.run(
        [*command("kelmo-room-client"), *args], capture_output=True, text=True, timeout=HANG_GUARD
    )
    assert done.returncode == 2 and said in done.stderr, done.stderr


SEEK = ["--opponent", "anyone", "--clock", "3+2"]
PAIRED_LINE = r"Paired on a 3\+2 clock: room (\S+), you play ([AB])\."


def test_strangers_who_seek_the_same_clock_are_paired_and_play_it_out(server):
    a = Running(server.port, None, *SEEK, "--auto")
    a.wait_for("Looking for an opponent… (1 waiting)")
    b = Running(server.port, None, *SEEK, "--auto")
    pairs = [a.matching(PAIRED_LINE), b.matching(PAIRED_LINE)]
    (sa, la, ea), (sb, lb, eb) = a.finish(), b.finish()
    assert (sa, ea, sb, eb) == (0, "", 0, ""), (ea, eb)
    assert pairs[0][1] == pairs[1][1] and {pairs[0][2], pairs[1][2]} == {"A", "B"}
    for lines, pair in [(la, pairs[0]), (lb, pairs[1])]:
        assert f"Room {pair[1]}: you are {pair[2]}, against a person, on a 3+2 clock" in lines
        told = [line for line in lines if line.startswith("Clocks: ")]
        assert told[0] == "Clocks: A 3:00, B 3:00" and len(told) > 2, told
        assert all(re.fullmatch(r"Clocks: A \d+:\d\d, B \d+:\d\d", t) for t in told)
    assert game_over(la) == game_over(lb)
    check_played_out(follow(la), game_over(la))


def test_a_stranger_resigns_at_its_prompt_and_one_killed_is_claimed_from(state_home):
    srv = Server("--claim-after", "0.5", "--seat-grace", "60", "--opponent-wait", "60")
    try:
        quitter = Running(srv.port, None, *SEEK, typing=True)
        quitter.wait_for("Looking for an opponent… (1 waiting)")
        auto = Running(srv.port, None, *SEEK, "--auto")
        side = quitter.matching(PAIRED_LINE)[2]
        quitter.type("resign")
        # Its prompt, answered from a pipe, stays on the line the end is told on.
        quitter.matching(rf".*Game over: {side} resigned\..*")
        quitter.type(None)
        (sq, lq, eq), (sa, la, ea) = quitter.finish(), auto.finish()
        assert (sq, eq, sa, ea) == (0, "", 0, "")
        assert any(f"Game over: {side} resigned." in line for line in lq)
        winner = "B" if side == "A" else "A"
        assert game_over(la).startswith(f"Game over: {side} resigned.")
        assert game_over(la).endswith(f"; {winner} wins.")
        # The other seat's process is killed mid-game: the one that stayed claims the win.
        gone = Running(srv.port, None, *SEEK, typing=True)
        gone.wait_for("Looking for an opponent… (1 waiting)")
        stays = Running(srv.port, None, *SEEK, "--auto")
        gone_side = gone.matching(PAIRED_LINE)[2]
        gone.matching(r"Room \S+: you are [AB], against a person, on a 3\+2 clock")
        gone.process.kill()
        gone.process.wait(HANG_GUARD)
        status, lines, err = stays.finish()
    finally:
        srv.stop()
    stayed = "B" if gone_side == "A" else "A"
    assert (status, err) == (0, "")
    assert f"{gone_side} has been away long enough: you claim the win." in lines
    assert game_over(lines).startswith(
        f"Game over: {gone_side} was away: {stayed} claimed the win."
    )
