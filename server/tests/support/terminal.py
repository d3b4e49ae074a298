"""Reading what the terminal front ends print (kelmo-play, kelmo-room-client): the aligned
board with its legend and material, and the lines that name each move."""

from __future__ import annotations

import re

from kelmo_testing import boardmodel as bm

HEADER = "    1      2      3      4"
ROW = re.compile(
    r"([ABC]) ((?:\[ (?:[AB][NF]|[ab]#|--) \] ){3}\[ (?:[AB][NF]|[ab]#|--) \])    \S.*"
)
# A move told in words: "A played B2", "B took your face-down Figure on C2", "A turned B3 with
# the Figure on A1".
WORDS = re.compile(
    r"([AB]) (?:played ([A-C][1-4])|took (?:your|its own|[AB]'s) face-down (?:Normal|Figure) on"
    r" ([A-C][1-4])|turned ([A-C][1-4]) with the Figure on ([A-C][1-4]))"
)


def words_move(line: str) -> tuple[str, str] | None:
    """(side, move) of a move told in words; None for another line."""
    m = WORDS.fullmatch(line)
    if m is None:
        return None
    side, played, taken, target, origin = m.groups()
    return side, played or taken or origin + target


def fields(cells) -> list[str]:
    """What a terminal shows of each square: owner and kind face up, the owner face down."""
    shown = []
    for state, owner, kind in cells:
        if state == bm.UP:
            shown.append(owner + kind)
        else:
            shown.append(owner.lower() + "#" if state == bm.DOWN else "--")
    return shown


def grids_and_moves(lines: list[str], *move_lines: re.Pattern[str]):
    """The grids printed (as the 12 shown fields and the material line) and the (side, move)
    of the lines between them that match one of `move_lines` (two groups) or are told in
    words."""
    grids, moves, i = [], [], 0
    while i < len(lines):
        if lines[i] == HEADER:
            rows = [ROW.fullmatch(line) for line in lines[i + 1 : i + 4]]
            assert all(rows), lines[i : i + 5]
            assert [m.group(1) for m in rows] == list(bm.ROWS)
            shown = [f for m in rows for f in re.findall(r"\[ (..) \]", m.group(2))]
            grids.append((shown, lines[i + 4]))
            i += 5
            continue
        for pattern in move_lines:
            if m := pattern.fullmatch(lines[i]):
                moves.append((m.group(1), m.group(2)))
                break
        else:
            if told := words_move(lines[i]):
                moves.append(told)
        i += 1
    return grids, moves


def deal(shown: list[str]):
    assert all(re.fullmatch(r"[AB][NF]", f) for f in shown), shown
    return tuple((bm.UP, f[0], f[1]) for f in shown)


def follow(grids, moves, cells=None):
    """Checks that each grid follows from the one before by the move between them, played by
    the side named, with the material under it; returns the final position. The first grid is
    the deal unless `cells`, the position it shows, is given."""
    assert len(grids) == len(moves) + 1
    if cells is None:
        cells = deal(grids[0][0])
    assert grids[0][0] == fields(cells)
    for (side, move), (shown, material) in zip(moves, grids[1:], strict=True):
        assert bm.verdict(cells, move, side) is None, f"{side} played illegal {move}"
        cells = bm.apply(cells, move)
        assert shown == fields(cells), f"after {side} plays {move}"
        a, b = bm.material(cells, "A")
        assert material == f"Material: A {a}, B {b}"
    return cells
