"""get_legal_moves, and agreement of the listed moves with what play accepts."""

import random

import positions
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelmo
from kelmo_testing import boardmodel as bm
from kelmo_testing.boardmodel import DOWN, EMPTY, NAMES, UP

# Every coordinate-shaped move text: the 12 cells alone and the 144 ordered pairs.
CANDIDATES = NAMES + bm.PAIRS


def _steps(length, seed):
    """(player, pick) steps; the pick chooses among the player's listed moves."""
    rng = random.Random(seed)
    return [(rng.choice("AB"), rng.randrange(64)) for _ in range(length)]


WALK = st.builds(_steps, st.integers(0, 40), st.integers(0, 2**32))
PROPERTY = settings(
    max_examples=40,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)


def expected_fresh(cells, player):
    out = []
    for i, (_, owner, kind) in enumerate(cells):
        if owner != player:
            continue
        if kind == "N":
            out.append(NAMES[i])
        else:
            out.extend(NAMES[i] + NAMES[j] for j in range(12) if j != i)
    return out


@pytest.mark.parametrize("player", ["A", "B"])
def test_fresh_board_lists_26_moves_in_board_order(tracked, player):
    moves = tracked.board.get_legal_moves(bm.member(player))
    assert type(moves) is list
    assert all(type(m) is str for m in moves)
    assert moves == expected_fresh(tracked.cells, player)
    assert len(moves) == 26
    assert sum(len(m) == 2 for m in moves) == 4


def test_each_call_returns_a_new_list(board, snapshot):
    before = snapshot(board)
    first = board.get_legal_moves(kelmo.Player.A)
    first.clear()
    assert board.get_legal_moves(kelmo.Player.A) == before[1]
    assert board.get_legal_moves(player=kelmo.Player.B) == before[2]
    assert snapshot(board) == before


def test_each_call_makes_new_strings(board):
    # Kept alive together, so no object can be recycled from one call into the next.
    first = board.get_legal_moves(kelmo.Player.A)
    second = board.get_legal_moves(kelmo.Player.A)
    other_board = kelmo.Board().get_legal_moves(kelmo.Player.A)
    assert first == second
    seen = {id(m) for m in first}
    assert len(seen) == len(first)
    assert not seen & {id(m) for m in second}
    assert not seen & {id(m) for m in other_board}


def test_face_down_cards_are_moves_for_both_players(reach):
    # One figure of each player face down, all else face up.
    def goal(cells):
        down = [(o, k) for s, o, k in cells if s == DOWN]
        return sorted(down) == [("A", "F"), ("B", "F")]

    t = reach(goal)
    for player in "AB":
        moves = t.board.get_legal_moves(bm.member(player))
        assert moves == bm.legal_strings(t.cells, player)
        for i in t.cells_where(DOWN):
            assert NAMES[i] in moves
            # A face-down figure is no origin of a targeted move.
            assert not [m for m in moves if len(m) == 4 and m.startswith(NAMES[i])]
        up_figure = t.cells_where(UP, player, "F")[0]
        assert len([m for m in moves if m.startswith(NAMES[up_figure])]) == 11


def test_both_figures_up_and_all_else_down_gives_32_moves(reach):
    t = reach(lambda c: all((s == UP) == (o == "A" and k == "F") for s, o, k in c))
    moves = t.board.get_legal_moves(kelmo.Player.A)
    assert len(moves) == 32
    assert moves == bm.legal_strings(t.cells, "A")
    # B sees only the ten face-down cards.
    assert t.board.get_legal_moves(kelmo.Player.B) == [NAMES[i] for i in t.cells_where(DOWN)]


def test_player_without_moves_gets_empty_list():
    t = positions.a_without_moves()
    assert t.board.get_legal_moves(kelmo.Player.A) == []
    assert t.board.get_legal_moves(kelmo.Player.B) == bm.legal_strings(t.cells, "B") != []


def test_empty_board_has_no_moves(emptied):
    board = emptied().board
    assert board.get_legal_moves(kelmo.Player.A) == []
    assert board.get_legal_moves(kelmo.Player.B) == []


def check_position(t):
    """Listed moves match the model, and every other coordinate text is rejected with the
    model's message and without any change."""
    text = str(t.board)
    for player in "AB":
        who = bm.member(player)
        listed = t.board.get_legal_moves(who)
        assert listed == bm.legal_strings(t.cells, player)
        accepted = set(listed)
        for move in CANDIDATES:
            expected = bm.verdict(t.cells, move, player)
            assert (expected is None) == (move in accepted), move
            if expected is None:
                continue
            try:
                t.board.play(move, who, "sala")
            except ValueError as exc:
                assert exc.args == (expected,), (move, player)
            else:
                raise AssertionError(f"{player} {move} accepted, model says {expected!r}")
        assert str(t.board) == text


@PROPERTY
@given(walk=WALK)
def test_random_games_agree_with_the_rules(walk):
    t = positions.Tracked()
    for player, pick in walk:
        check_position(t)
        up = sum(s == UP for s, _, _ in t.cells)
        assert len(str(t.board)) == 26 + 6 * up + 8 * (12 - up)
        listed = t.board.get_legal_moves(bm.member(player))
        if listed:
            t.play(listed[pick % len(listed)], player)  # checked against the model's rendering
    check_position(t)


MOVE_TEXT = st.one_of(
    st.text(alphabet="ABCDabc012345 -é€😀\x00", max_size=5),
    st.text(max_size=5),
)


@PROPERTY
@given(walk=WALK, texts=st.lists(st.tuples(st.sampled_from("AB"), MOVE_TEXT), max_size=20))
def test_any_text_gets_the_models_verdict(walk, texts):
    t = positions.Tracked()
    for player, pick in walk:
        listed = t.board.get_legal_moves(bm.member(player))
        if listed:
            t.play(listed[pick % len(listed)], player)
    for player, text in texts:
        expected = bm.verdict(t.cells, text, player)
        if expected is None:
            t.play(text, player)
            continue
        before = str(t.board)
        try:
            t.board.play(text, bm.member(player), "sala")
        except ValueError as exc:
            assert type(exc) is ValueError
            assert exc.args == (expected,), text
        else:
            raise AssertionError(f"{text!r} accepted, model says {expected!r}")
        assert str(t.board) == before


def test_empty_cells_are_never_listed(reach):
    t = reach(lambda c: sum(s == DOWN for s, _, _ in c) >= 4)
    gone = t.cells_where(DOWN)[:3]
    for i in gone:
        t.play(NAMES[i], "B")
    for player in "AB":
        moves = t.board.get_legal_moves(bm.member(player))
        assert moves == bm.legal_strings(t.cells, player)
        for i in gone:
            assert t.cells[i][0] == EMPTY
            assert not [m for m in moves if NAMES[i] in (m[:2], m[2:])]
