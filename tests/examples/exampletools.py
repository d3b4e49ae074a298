"""Helpers shared by the tests of the programs under examples/, each run as a user runs it: in a
process of its own.

Every board they print is checked against the rules model, followed from the freshly dealt
(all face-up) board, so a move applied wrongly or reported wrongly shows up.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

import boardmodel as bm

EXAMPLES = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples"
)
# Guards against a hung child only; no test measures time.
HANG_GUARD = 60.0
BOARD_LINES = 4
GAME_ENDS = ("a side has no card left", "has no legal move", "move limit reached")


def example(name: str) -> list[str]:
    return [sys.executable, os.path.join(EXAMPLES, name)]


def run_example(name: str, *args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [*example(name), *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        check=False,
    )


def boards_and_moves(lines: list[str], move_line: re.Pattern[str]):
    """Splits printed output into boards (4 lines each) and the (side, move) lines between."""
    boards, moves, i = [], [], 0
    while i < len(lines):
        if lines[i] == bm.HEADER.rstrip("\n"):
            boards.append("\n".join(lines[i : i + BOARD_LINES]) + "\n")
            i += BOARD_LINES
            continue
        m = move_line.fullmatch(lines[i])
        if m:
            moves.append((m.group(1), m.group(2)))
        i += 1
    return boards, moves


def replay(boards: list[str], moves: list[tuple[str, str]]):
    """Checks that each board follows from the one before by the move between them, played by
    the side that the program names; returns the final model position."""
    assert len(boards) == len(moves) + 1
    cells = bm.parse(boards[0])
    assert all(state == bm.UP for state, _, _ in cells)
    for (side, move), board in zip(moves, boards[1:], strict=True):
        assert bm.verdict(cells, move, side) is None, f"{side} played illegal {move}"
        cells = bm.apply(cells, move)
        assert bm.render(cells) == board, f"after {side} plays {move}"
    return cells


def winner_of(cells) -> str | None:
    a, b = bm.material(cells, "A")
    return None if a == b else ("A" if a > b else "B")
