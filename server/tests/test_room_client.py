"""kelmo-room-client in rooms for two, as a watcher and across a dropped connection: run as a
process against a stand-in server that follows a script, and against kelmo-rooms itself."""

from __future__ import annotations

import json
import subprocess
import tempfile
import threading
from typing import Any

import pytest
from support import HANG_GUARD, ThreadedServer, command, terminal

from kelmo_server import events, room_client
from kelmo_server.game import GameSession, name, player_named

# Steps of a script besides the events it sends: read one request; close the connection.
READ = "read"
DROP = "drop"
TOKEN = "s3cr3t-t0ken"
TAKEN = "this seat was taken by a newer connection"


class Scripted(ThreadedServer):
    """A stand-in room server: its n-th connection follows the n-th script, a list of events
    to send and READ or DROP steps, then keeps what else the client sends until it goes. A
    connection past the scripts is dropped at once. `requests` holds what each connection
    read."""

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
                if step == READ or step is None:
                    while line := await reader.readline():
                        got.append(json.loads(line))
                        if step == READ:
                            break
                    else:
                        return
                else:
                    writer.write(json.dumps(step).encode() + b"\n")
                    await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()
            done.set()


def run_client(server: Scripted, *args: str, typed: list[str] | None = None):
    """The client in room "r" of `server`, the player typing `typed` (None: --auto) and never
    closing the input; what it did, once every connection it made has ended."""
    auto = ["--auto"] if typed is None else []
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        client = subprocess.Popen(
            [*command("kelmo-room-client"), "--port", str(server.port), "--room", "r"]
            + [*auto, *args],
            stdin=subprocess.PIPE,
            stdout=out,
            stderr=err,
            text=True,
        )
        assert client.stdin is not None
        try:
            client.stdin.write("".join(f"{line}\n" for line in typed or []))
            client.stdin.flush()
            status = client.wait(HANG_GUARD)
            for done in server.finished:
                assert done.wait(HANG_GUARD)
        finally:
            client.kill()
            client.wait()
            client.stdin.close()
            server.close()
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(client.args, status, out.read(), err.read())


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
            "room": "r",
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
        return events.moved(self.session, self.session.history[-1], viewer=self.viewer)

    def turn(self) -> dict[str, Any]:
        return events.turn(self.session)

    def left(self, side: str) -> dict[str, Any]:
        self.session.forfeit(player_named(side))
        return events.over(self.session)


def seat(side: str, state: str, **extra: Any) -> dict[str, Any]:
    return {"event": "seat", "side": side, "state": state, **extra}


def error(message: str) -> dict[str, Any]:
    return {"event": "error", "message": message}


def lines_of(out: str) -> list[str]:
    """The client's output a line each, its prompts taken off."""
    for prompt in (room_client.MOVE_PROMPT, room_client.OFFER_PROMPT):
        out = out.replace(prompt, "")
    return out.splitlines()


def follow(lines: list[str]) -> None:
    """Every board drawn follows from the one before by the move told between them; the first
    is the deal."""
    # The moves a rejoin missed are listed indented.
    flush = [line[2:] if terminal.words_move(line[2:]) else line for line in lines]
    terminal.follow(*terminal.grids_and_moves(flush))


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
            "Waiting for an opponent: give them the room code r"
            " (kelmo-room-client --room r --opponent person).",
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
    "asked, refusal",
    [("move", "not your turn: B is to move"), ("computer", "no free seat for the computer")],
)
def test_a_request_the_room_refuses_is_said_and_the_move_asked_again(asked, refusal):
    game = Game("A")
    move = game.first_legal()
    script = [READ, game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)]
    script += [game.turn(), READ, error(refusal), READ, game.left("B")]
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
    script = [READ, joined, READ, error("no opponent yet: the game starts when one joins")]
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
    # The empty line asked again, as did the refusal.
    assert result.stdout.count(room_client.OFFER_PROMPT) == 3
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
    script += [seat("A", "away", grace=120), game.left("A")]
    server = Scripted(script)
    result = run_client(server, "--opponent", "watch", typed=["A1", "B2", "computer"])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert server.requests == [[join("watch")]]
    assert room_client.MOVE_PROMPT not in result.stdout
    lines = lines_of(result.stdout)
    assert lines[0] == f"Room r: you are watching {players}"
    told = ["A to move.", "B to move.", "A to move."]
    if turns:
        check_in_order(lines, told)
    else:
        assert not set(told) & set(lines)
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
        ([READ, error("no room 'r' here")], "Server: no room 'r' here"),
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


def test_a_seat_taken_by_a_newer_connection_is_not_taken_back():
    game = Game("A")
    joined = game.joined("A", "person", {"A": "here", "B": "here"}, token=TOKEN)
    server = Scripted([READ, joined, game.turn(), error(TAKEN)])
    result = run_client(server, "--opponent", "person", typed=[])
    assert result.returncode == 1
    assert server.requests == [[join("person")]]
    assert result.stdout.splitlines()[-2:] == [
        f"Server: {TAKEN}",
        "The game goes on in the window that took the seat; this one stops.",
    ]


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
