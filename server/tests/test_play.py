"""examples/play.py, the terminal game, run as a player runs it."""

from __future__ import annotations

import os
import queue
import re
import signal
import subprocess
import threading

import pytest
from support import (
    GAME_ENDS,
    HANG_GUARD,
    command,
    run_command,
    terminal,
    winner_of,
)
from support.terminal import deal, follow

from kelmo_server.options import DEEPEST_SEARCH
from kelmo_testing import boardmodel as bm

# -- the terminal game ----------------------------------------------------------------------

COMPUTER_MOVE = re.compile(r"Computer \(([AB])\) plays ([A-C][1-4](?:[A-C][1-4])?)")
HUMAN_MOVE = re.compile(r"You \(([AB])\) play ([A-C][1-4](?:[A-C][1-4])?)")
GAME_OVER = re.compile(r"Game over: (.*)\. Material: A (\d+), B (\d+)\.")
PROMPT = re.compile(r"Your move \(([AB])\), \? lists them: ")
LEAVING = "quit, exit or q (in any case) leaves the game, as Ctrl-D does."


def grids_and_moves(lines: list[str]):
    return terminal.grids_and_moves(lines, COMPUTER_MOVE, HUMAN_MOVE)


@pytest.mark.parametrize(
    "max_plies, depth",
    [("1", "2"), ("6", "1"), ("200", "2")],
    ids=["one-ply", "short", "to-the-end"],
)
def test_self_play_reports_a_consistent_game(max_plies, depth):
    result = run_command("kelmo-play", "--self-play", "--depth", depth, "--max-plies", max_plies)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"kelmo: the computer plays both sides at depth {depth}."
    grids, moves = grids_and_moves(lines)
    cells = follow(grids, moves)
    assert [side for side, _ in moves] == ["AB"[i % 2] for i in range(len(moves))]
    assert 1 <= len(moves) <= int(max_plies)

    over = GAME_OVER.fullmatch(lines[-2])
    assert over, lines[-2:]
    reason, a, b = over.group(1), int(over.group(2)), int(over.group(3))
    assert (a, b) == bm.material(cells, "A")
    assert any(reason.endswith(end) for end in GAME_ENDS)
    if len(moves) < int(max_plies):
        assert reason != "move limit reached"
    winner = winner_of(cells)
    assert lines[-1] == ("It is a draw." if winner is None else f"{winner} wins.")


def rejection(message: str) -> str:
    glosses = {
        bm.BAD_COORD: "a two-byte move that is not a square",
        bm.SAME_CELL: "origin and target are the same square",
        bm.BAD_FORMAT: "the move is neither two nor four bytes long",
        bm.OPPONENT_UP: "that face-up card is the opponent's",
    }
    return f"{message} ({glosses[message]})"


def test_terminal_game_answers_a_human():
    # "?" lists the moves, an empty line asks again, a bad move prints its rule's message with
    # the English gloss, moves are read whatever their case and surrounding spaces, and the end
    # of input leaves the game.
    result = run_command("kelmo-play", "--side", "A", stdin="?\n\n  z9 \na1a1\nA1-A4\n")
    assert result.returncode == 0, result.stderr
    answers = PROMPT.split(result.stdout)
    lines = answers[0].splitlines()
    assert lines[0] == "kelmo: you are A, the computer B at depth 4."
    (shown, _), *_ = grids_and_moves(lines)[0]
    cells = deal(shown)
    assert answers[1::2] == ["A"] * 6
    # The moves, then how to leave the game.
    listed, leaving = answers[2].removesuffix("\n").rsplit("\n", 1)
    assert listed.startswith("Legal moves: ") and answers[2].endswith("\n")
    assert listed.removeprefix("Legal moves: ").split() == bm.legal_strings(cells, "A")
    assert leaving == LEAVING
    assert answers[4:][::2] == [
        "",
        rejection(bm.BAD_COORD) + "\n",
        rejection(bm.SAME_CELL) + "\n",
        rejection(bm.BAD_FORMAT) + "\n",
        "\nGame abandoned.\n",
    ]


@pytest.mark.parametrize("typed", ["quit", "QUIT", "Exit", "q", "  Q \t", ""])
def test_a_quit_word_leaves_the_game_as_the_end_of_input_does(typed):
    # "" is the end of input itself. Whatever comes after a quit word is never read.
    result = run_command("kelmo-play", "--side", "A", stdin=f"{typed}\nA1\n" if typed else "")
    assert (result.returncode, result.stderr) == (0, "")
    answers = PROMPT.split(result.stdout)
    cells = deal(grids_and_moves(answers[0].splitlines())[0][0][0])
    assert all(state == bm.UP for state, _, _ in cells)
    assert answers[1:] == ["A", "\nGame abandoned.\n"]


def test_the_help_says_how_to_play_and_leave():
    result = run_command("kelmo-play", "--help")
    assert result.returncode == 0, result.stderr
    description = " ".join(result.stdout.split("options:", 1)[0].split())
    assert description.endswith(
        "At the prompt: a move such as B3 or A1C4, in either case; ? for your legal moves; "
        + LEAVING
    )


@pytest.mark.parametrize("columns", [44, 80, 200])
def test_the_list_of_moves_wraps_between_moves(monkeypatch, columns):
    monkeypatch.setenv("COLUMNS", str(columns))
    result = run_command("kelmo-play", stdin="?\n")
    answers = PROMPT.split(result.stdout)
    cells = deal(grids_and_moves(answers[0].splitlines())[0][0][0])
    lines = answers[2].splitlines()
    assert all(len(line) < columns for line in lines), lines
    # The moves, then how to leave the game, wrapped as well.
    hint = next(index for index, line in enumerate(lines) if line.startswith("quit"))
    listed = lines[:hint]
    assert " ".join(lines[hint:]) == LEAVING
    assert listed[0].startswith("Legal moves: ")
    assert all(line.startswith(" " * len("Legal moves: ")) for line in listed[1:])
    # Every line holds whole moves: together they are the legal moves, in order.
    tokens = " ".join(listed).removeprefix("Legal moves: ").split()
    assert tokens == bm.legal_strings(cells, "A")
    if len(" ".join(tokens)) + len("Legal moves: ") >= columns:
        assert len(listed) > 1


class Player:
    """play.py at a prompt, answered line by line."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen(
            [*command("kelmo-play"), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=os.path.dirname(os.path.abspath(__file__)),
            # A suite started in the background (`&`) ignores SIGINT, and the game would inherit
            # that: its Ctrl-C must be a player's, whatever started the tests.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
        self.chunks: queue.Queue[bytes] = queue.Queue()
        self.seen = ""
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self) -> None:
        assert self.process.stdout is not None
        while chunk := os.read(self.process.stdout.fileno(), 4096):
            self.chunks.put(chunk)
        self.chunks.put(b"")

    def read_until(self, pattern: re.Pattern[str] | str) -> str:
        """The output up to and including the first match of `pattern` (or up to the end)."""
        pattern = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        buffered = b""
        while not (m := pattern.search(self.seen)):
            try:
                chunk = self.chunks.get(timeout=HANG_GUARD)
            except queue.Empty:
                self.process.kill()
                pytest.fail(f"the game printed no {pattern.pattern!r}: {self.seen!r}")
            if not chunk:
                pytest.fail(f"the game ended before {pattern.pattern!r}: {self.seen!r}")
            buffered += chunk
            try:
                self.seen += buffered.decode()
                buffered = b""
            except UnicodeDecodeError:
                continue
        out, self.seen = self.seen[: m.end()], self.seen[m.end() :]
        return out

    def send(self, line: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self) -> tuple[int, str, str]:
        try:
            self.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail("the game did not end")
        rest = b""
        while chunk := self.chunks.get(timeout=HANG_GUARD):
            rest += chunk
        assert self.process.stderr is not None
        return (
            self.process.returncode,
            self.seen + rest.decode(),
            self.process.stderr.read().decode(),
        )


@pytest.mark.parametrize("side", ["A", "B"])
def test_a_move_in_lower_case_with_spaces_is_played(side):
    player = Player("--side", side, "--depth", "1")
    try:
        grids, moves = grids_and_moves(player.read_until(PROMPT).splitlines())
        cells = follow(grids, moves)
        assert [s for s, _ in moves] == ([] if side == "A" else ["A"])
        move = next(m for m in bm.legal_strings(cells, side) if len(m) == 2)
        player.send(f"  {move.lower()}\t ")
        answer = player.read_until(PROMPT).splitlines()
        assert answer[0] == f"You ({side}) play {move}"
        more_grids, more_moves = grids_and_moves(answer)
        follow([grids[-1], *more_grids], more_moves, cells)
        assert more_moves[0] == (side, move) and more_moves[1][0] == bm.other(side)
    finally:
        player.process.stdin.close()
    assert player.finish()[:2] == (0, "\nGame abandoned.\n")


@pytest.mark.parametrize(
    "args, wait_for, signum",
    [
        ((), PROMPT, signal.SIGINT),
        ((), PROMPT, signal.SIGTERM),
        # Interrupted in the middle of the deepest searches it allows, a game of seconds.
        (("--self-play", "--depth", str(DEEPEST_SEARCH)), "kelmo: ", signal.SIGINT),
    ],
    ids=["ctrl-c-at-the-prompt", "sigterm-at-the-prompt", "ctrl-c-while-searching"],
)
def test_ctrl_c_leaves_the_game_as_cleanly_as_ctrl_d(args, wait_for, signum):
    player = Player(*args)
    player.read_until(wait_for)
    player.process.send_signal(signum)
    status, rest, err = player.finish()
    assert (status, rest.endswith("\nGame abandoned.\n"), err) == (128 + signum, True, "")


def test_bytes_that_are_no_text_are_no_move():
    # Bytes the terminal's encoding cannot decode reach the game as lone surrogates.
    result = subprocess.run(
        command("kelmo-play"),
        input=b"A\xff\n",
        capture_output=True,
        timeout=HANG_GUARD,
        check=False,
    )
    assert (result.returncode, result.stderr) == (0, b"")
    answers = PROMPT.split(result.stdout.decode())
    assert answers[2:] == [
        "That is no move: type one in the board's notation, such as B3 or A1C4.\n",
        "A",
        "\nGame abandoned.\n",
    ]
