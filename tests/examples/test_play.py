"""examples/play.py, the terminal game, run as a player runs it."""

from __future__ import annotations

import re

import boardmodel as bm
import pytest
from exampletools import GAME_ENDS, boards_and_moves, replay, run_example, winner_of

# -- the terminal game ----------------------------------------------------------------------

COMPUTER_MOVE = re.compile(r"Computer \(([AB])\) plays ([A-C][1-4](?:[A-C][1-4])?)")
GAME_OVER = re.compile(r"Game over: (.*)\. Material: A (\d+), B (\d+)\.")


@pytest.mark.parametrize(
    "max_plies, depth",
    [("1", "2"), ("6", "1"), ("200", "2")],
    ids=["one-ply", "short", "to-the-end"],
)
def test_self_play_reports_a_consistent_game(max_plies, depth):
    result = run_example("play.py", "--self-play", "--depth", depth, "--max-plies", max_plies)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    boards, moves = boards_and_moves(lines, COMPUTER_MOVE)
    cells = replay(boards, moves)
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


def test_terminal_game_answers_a_human():
    # "?" lists the moves, a bad move prints its rule's message, end of input leaves the game.
    result = run_example("play.py", "--side", "A", stdin="?\nZ9\nA1A1\n")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("Your move (A): ")
    board = bm.parse(lines[0].removesuffix("\n"))
    assert lines[1] == "Legal moves: " + " ".join(bm.legal_strings(board, "A")) + "\n"
    assert lines[2:] == [bm.BAD_COORD + "\n", bm.SAME_CELL + "\n", "\nGame abandoned.\n"]
