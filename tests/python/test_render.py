"""str(board): the text picture, byte for byte, and what a fresh deal looks like."""

import collections
import random
import re

import pytest

import kelmo
from kelmo_testing import boardmodel as bm
from kelmo_testing.boardmodel import DOWN, HEADER, NAMES, UP

FACE_UP_FIELD = re.compile(r"\[ ([AB])([NF]) \]")


def row_lines(text):
    assert text.startswith(HEADER)
    lines = text[len(HEADER) :].split("\n")
    assert lines[-1] == ""
    return lines[:-1]


def test_fresh_board_text(board):
    text = str(board)
    assert type(text) is str
    assert len(text) == 98
    assert text.isascii()
    assert "\r" not in text and "\t" not in text
    assert text.startswith("   1   2   3   4\n")
    assert text.endswith("]\n")
    lines = row_lines(text)
    assert [line[:2] for line in lines] == ["A ", "B ", "C "]
    cards = collections.Counter()
    for line in lines:
        assert len(line) + 1 == 27
        fields = line[2:]
        found = FACE_UP_FIELD.findall(fields)
        assert len(found) == 4
        assert "".join(f"[ {o}{k} ]" for o, k in found) == fields
        cards.update(o + k for o, k in found)
    assert cards == {"AN": 4, "AF": 2, "BN": 4, "BF": 2}


def test_rendering_does_not_change_the_board(board, snapshot):
    before = snapshot(board)
    assert str(board) == str(board)
    assert snapshot(board) == before


def test_print_adds_only_its_own_line_feed(board, capsys):
    print(board)
    out = capsys.readouterr().out
    assert out == str(board) + "\n"
    assert out.endswith("]\n\n")
    assert out.count("\n") == 5


def test_every_square_gets_every_kind_of_card_evenly():
    deals = 2400
    counts = [collections.Counter() for _ in range(12)]
    layouts = set()
    for _ in range(deals):
        cells = bm.parse(str(kelmo.Board()))
        layouts.add(cells)
        for i, (_, owner, kind) in enumerate(cells):
            counts[i][owner + kind] += 1
    expected = {"AN": 4 / 12, "AF": 2 / 12, "BN": 4 / 12, "BF": 2 / 12}
    for i, counter in enumerate(counts):
        for card, share in expected.items():
            # Five standard deviations and more: failing by chance is practically impossible.
            assert abs(counter[card] / deals - share) < 0.05, (NAMES[i], card, counter)
    # 207900 layouts exist; repeats among 2400 deals should be a handful.
    assert len(layouts) > deals - 100


def test_face_down_and_empty_fields_hide_the_card(deal_until):
    # A figure in row A turns a card of row C down; that card is then taken off.
    t = deal_until(lambda c: any(c[i][2] == "F" for i in range(4)))
    fresh = str(t.board)
    g = next(i for i in range(4) if t.cells[i][2] == "F")
    x = 8 + (g % 4)
    t.play(NAMES[g] + NAMES[x], t.cells[g][1])
    t.play(NAMES[x], "A")
    lines = row_lines(fresh)

    def replaced(line, column, text):
        fields = [line[2 + 6 * k : 8 + 6 * k] for k in range(4)]
        fields[column] = text
        return line[:2] + "".join(fields)

    expected = (
        HEADER
        + replaced(lines[0], g % 4, "[XXXXXX]")
        + "\n"
        + lines[1]
        + "\n"
        + replaced(lines[2], x % 4, "[  --  ]")
        + "\n"
    )
    text = str(t.board)
    assert text == expected
    assert len(text) == 102
    assert [len(line) + 1 for line in row_lines(text)] == [29, 27, 29]


def test_all_face_down_board(reach):
    t = reach(lambda cells: all(c[0] == DOWN for c in cells))
    text = str(t.board)
    assert text == HEADER + "".join(r + " " + "[XXXXXX]" * 4 + "\n" for r in "ABC")
    assert len(text) == 122
    assert not re.search(r"[AB][NF]", text)


def test_all_empty_board(emptied):
    text = str(emptied().board)
    assert text == HEADER + "".join(r + " " + "[  --  ]" * 4 + "\n" for r in "ABC")
    assert len(text) == 122


@pytest.mark.parametrize("steps", [3, 8, 20])
def test_length_follows_the_cell_states(tracked, steps):
    rng = random.Random(steps)
    for _ in range(steps):
        player = rng.choice("AB")
        legal = tracked.board.get_legal_moves(bm.member(player))
        if legal:
            tracked.play(rng.choice(legal), player)
        up = sum(state == UP for state, _, _ in tracked.cells)
        text = str(tracked.board)
        assert len(text) == 26 + 6 * up + 8 * (12 - up)
        for i, (state, owner, kind) in enumerate(tracked.cells):
            assert bm.parse(text)[i] == (
                (state, owner, kind) if state == UP else (state, None, None)
            )
