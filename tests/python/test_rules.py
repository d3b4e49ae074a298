"""Board.play: the move notation, the rules in their check order and the effects of a move."""

import positions
import pytest

import kelmo
from kelmo_testing import boardmodel as bm
from kelmo_testing.boardmodel import DOWN, EMPTY, NAMES, UP

# Cells a Single move on a face-up Normal turns, itself first.
TURNED_BY = {
    "A1": "A1 A2 B1",
    "A2": "A2 A1 A3 B2",
    "A3": "A3 A2 A4 B3",
    "A4": "A4 A3 B4",
    "B1": "B1 A1 C1 B2",
    "B2": "B2 A2 C2 B1 B3",
    "B3": "B3 A3 C3 B2 B4",
    "B4": "B4 A4 C4 B3",
    "C1": "C1 B1 C2",
    "C2": "C2 B2 C1 C3",
    "C3": "C3 B3 C2 C4",
    "C4": "C4 B4 C3",
}

# Texts rejected whatever the board holds.
TEXTS = [
    ("a1", bm.BAD_COORD),
    ("b2", bm.BAD_COORD),
    ("A0", bm.BAD_COORD),
    ("A5", bm.BAD_COORD),
    ("D1", bm.BAD_COORD),
    ("@1", bm.BAD_COORD),
    ("1A", bm.BAD_COORD),
    ("11", bm.BAD_COORD),
    ("AA", bm.BAD_COORD),
    ("é", bm.BAD_COORD),
    ("\x00\x00", bm.BAD_COORD),
    ("", bm.BAD_FORMAT),
    ("A", bm.BAD_FORMAT),
    (" A1", bm.BAD_FORMAT),
    ("A1 ", bm.BAD_FORMAT),
    ("A1\n", bm.BAD_FORMAT),
    ("A1A", bm.BAD_FORMAT),
    ("A1-A4", bm.BAD_FORMAT),
    ("A1A4B2", bm.BAD_FORMAT),
    ("A1A4 ", bm.BAD_FORMAT),
    ("éA", bm.BAD_FORMAT),
    ("€", bm.BAD_FORMAT),
    ("Ａ1", bm.BAD_ORIGIN),
    ("A1A1A1", bm.BAD_FORMAT),
    ("a1A4", bm.BAD_ORIGIN),
    ("A0A4", bm.BAD_ORIGIN),
    ("1AA4", bm.BAD_ORIGIN),
    ("D1A4", bm.BAD_ORIGIN),
    ("a1a1", bm.BAD_ORIGIN),
    ("A5A5", bm.BAD_ORIGIN),
    ("A€", bm.BAD_ORIGIN),
    ("€1", bm.BAD_ORIGIN),
    ("Aé1", bm.BAD_ORIGIN),
    ("éA1", bm.BAD_ORIGIN),
    ("😀", bm.BAD_ORIGIN),
    ("A1é", bm.BAD_TARGET),
    ("A1a4", bm.BAD_TARGET),
    ("A1A5", bm.BAD_TARGET),
    ("A1A0", bm.BAD_TARGET),
    ("A1D1", bm.BAD_TARGET),
    ("C41C", bm.BAD_TARGET),
    ("B2  ", bm.BAD_TARGET),
]


def expect_rejection(board, move, player, message, snapshot):
    before = snapshot(board)
    with pytest.raises(ValueError) as err:
        board.play(move, player, "sala")
    assert type(err.value) is ValueError
    assert err.value.args == (message,)
    assert str(err.value) == message
    assert err.value.__cause__ is None
    assert snapshot(board) == before


def test_text_table_agrees_with_the_model():
    fresh = tuple((UP, "A", "N") for _ in range(12))
    for text, message in TEXTS:
        assert bm.verdict(fresh, text, "A") == message, text


@pytest.fixture(scope="module", params=["fresh", "all face down", "emptied"])
def any_board(request, reach, emptied):
    # Shared by the tests of this module: each of them checks that it leaves the board as it was.
    if request.param == "fresh":
        return kelmo.Board()
    if request.param == "emptied":
        return emptied().board
    return reach(positions.all_down).board


@pytest.mark.parametrize("text, message", TEXTS, ids=[t for t, _ in TEXTS])
def test_texts_rejected_on_any_board(any_board, snapshot, text, message):
    for player in (kelmo.Player.A, kelmo.Player.B):
        expect_rejection(any_board, text, player, message, snapshot)


def test_same_cell_twice_rejected_whatever_it_holds(any_board, snapshot):
    for name in NAMES:
        for player in (kelmo.Player.A, kelmo.Player.B):
            expect_rejection(any_board, name + name, player, bm.SAME_CELL, snapshot)


# Scenarios: each sets up the tracked board for player p and returns the move to try.


def _figure_downed(t, player):
    """Turns one of the player's figures face down by using it; returns its cell."""
    f = t.cells_where(UP, player, "F")[0]
    target = next(i for i in range(12) if i != f)
    t.play(NAMES[f] + NAMES[target], player)
    return f


def _emptied_cell(t, keep):
    """Empties a cell outside `keep` without turning any cell of `keep`, using a figure
    outside `keep`."""
    g = next(i for i in t.cells_where(UP, kind="F") if i not in keep)
    x = next(i for i in range(12) if i not in keep and i != g and t.cells[i][0] != EMPTY)
    t.play(NAMES[g] + NAMES[x], t.cells[g][1])
    t.play(NAMES[x], "B")
    return x


def s_single_on_empty(t, p):
    n = t.cells_where(UP, p, "N")[0]
    t.play(NAMES[n], p)
    t.play(NAMES[n], bm.other(p))
    return NAMES[n]


def s_single_on_opponent_normal(t, p):
    return NAMES[t.cells_where(UP, bm.other(p), "N")[0]]


def s_single_on_opponent_figure(t, p):
    return NAMES[t.cells_where(UP, bm.other(p), "F")[-1]]


def s_single_on_own_figure(t, p):
    return NAMES[t.cells_where(UP, p, "F")[0]]


def s_origin_own_figure_down(t, p):
    f = _figure_downed(t, p)
    return NAMES[f] + NAMES[(f + 5) % 12]


def s_origin_opponent_figure_down(t, p):
    f = _figure_downed(t, bm.other(p))
    return NAMES[f] + NAMES[(f + 7) % 12]


def s_origin_normal_down(t, p):
    n = t.cells_where(UP, p, "N")[0]
    t.play(NAMES[n], p)
    return NAMES[n] + NAMES[(n + 1) % 12]


def s_origin_empty(t, p):
    f = _figure_downed(t, p)
    t.play(NAMES[f], p)
    target = next(i for i in range(12) if i != f and t.cells[i][0] != EMPTY)
    return NAMES[f] + NAMES[target]


def s_origin_opponent_figure_up(t, p):
    f = t.cells_where(UP, bm.other(p), "F")[0]
    return NAMES[f] + NAMES[(f + 1) % 12]


def s_origin_opponent_normal_up(t, p):
    n = t.cells_where(UP, bm.other(p), "N")[0]
    return NAMES[n] + NAMES[(n + 3) % 12]


def s_origin_own_normal(t, p):
    n = t.cells_where(UP, p, "N")[-1]
    return NAMES[n] + NAMES[(n + 2) % 12]


def s_origin_own_normal_target_empty(t, p):
    n = t.cells_where(UP, p, "N")[0]
    x = _emptied_cell(t, keep={n})
    return NAMES[n] + NAMES[x]


def s_target_empty(t, p):
    f = t.cells_where(UP, p, "F")[0]
    x = _emptied_cell(t, keep={f})
    return NAMES[f] + NAMES[x]


def s_origin_opponent_figure_target_empty(t, p):
    f = t.cells_where(UP, bm.other(p), "F")[0]
    x = _emptied_cell(t, keep={f})
    return NAMES[f] + NAMES[x]


SCENARIOS = [
    (s_single_on_empty, bm.NO_CARD),
    (s_single_on_opponent_normal, bm.OPPONENT_UP),
    (s_single_on_opponent_figure, bm.OPPONENT_UP),
    (s_single_on_own_figure, bm.NEEDS_TARGET),
    (s_origin_own_figure_down, bm.ORIGIN_NOT_UP),
    (s_origin_opponent_figure_down, bm.ORIGIN_NOT_UP),
    (s_origin_normal_down, bm.ORIGIN_NOT_UP),
    (s_origin_empty, bm.ORIGIN_NOT_UP),
    (s_origin_opponent_figure_up, bm.NOT_YOURS),
    (s_origin_opponent_normal_up, bm.NOT_YOURS),
    (s_origin_opponent_figure_target_empty, bm.NOT_YOURS),
    (s_origin_own_normal, bm.NOT_A_FIGURE),
    (s_origin_own_normal_target_empty, bm.NOT_A_FIGURE),
    (s_target_empty, bm.NO_TARGET),
]


@pytest.mark.parametrize("player", ["A", "B"])
@pytest.mark.parametrize("scenario, message", SCENARIOS, ids=[s.__name__[2:] for s, _ in SCENARIOS])
def test_rule_rejections(tracked, snapshot, scenario, message, player):
    move = scenario(tracked, player)
    assert bm.verdict(tracked.cells, move, player) == message  # the scenario is what it says
    expect_rejection(tracked.board, move, bm.member(player), message, snapshot)
    # The board takes the next call at once.
    legal = tracked.board.get_legal_moves(bm.member(player))
    tracked.play(legal[-1], player)


@pytest.mark.parametrize("player", ["A", "B"])
@pytest.mark.parametrize("origin", NAMES)
def test_single_on_face_up_normal_turns_it_and_its_neighbours(deal_until, origin, player):
    i = bm.INDEX[origin]
    t = deal_until(lambda cells: cells[i] == (UP, player, "N"))
    before = t.cells
    t.board.play(origin, bm.member(player), "sala")
    after = bm.parse(str(t.board))
    turned = {bm.INDEX[n] for n in TURNED_BY[origin].split()}
    for j in range(12):
        if j in turned:
            assert after[j] == (DOWN, None, None), NAMES[j]
        else:
            assert after[j] == before[j], NAMES[j]


def test_single_turns_face_down_neighbour_up_and_leaves_empty_one(deal_until):
    # B2 has four neighbours: A2 goes face down first, B1 is emptied.
    t = deal_until(lambda c: c[bm.INDEX["B2"]] == (UP, "A", "N"))
    b2, a2, b1 = bm.INDEX["B2"], bm.INDEX["A2"], bm.INDEX["B1"]
    figures = [i for i in t.cells_where(UP, kind="F") if i not in (b2, a2, b1)]
    g, h = figures[0], figures[1]
    t.play(NAMES[g] + "A2", t.cells[g][1])
    t.play(NAMES[h] + "B1", t.cells[h][1])
    t.play("B1", "B")
    known_a2 = t.cells[a2]
    before = bm.parse(str(t.board))
    assert before[a2] == (DOWN, None, None) and before[b1] == (EMPTY, None, None)
    t.board.play("B2", kelmo.Player.A, "sala")
    after = bm.parse(str(t.board))
    assert after[a2] == (UP, known_a2[1], known_a2[2])
    assert after[b1] == (EMPTY, None, None)
    assert after[b2] == (DOWN, None, None)
    for name in ("C2", "B3"):
        j = bm.INDEX[name]
        _, owner, kind = t.cells[j]
        assert after[j] == ((DOWN, None, None) if before[j][0] == UP else (UP, owner, kind))
    for name in ("A1", "A3", "C1", "C3", "A4", "B4", "C4"):
        assert after[bm.INDEX[name]] == before[bm.INDEX[name]], name


@pytest.mark.parametrize("remover", ["A", "B"])
@pytest.mark.parametrize("owner", ["A", "B"])
def test_single_on_face_down_card_takes_it_off(reach, snapshot, owner, remover):
    t = reach(
        lambda c: (
            sum(s == DOWN for s, _, _ in c) >= 2 and any(s == DOWN and o == owner for s, o, _ in c)
        )
    )
    x = t.cells_where(DOWN, owner)[0]
    before = bm.parse(str(t.board))
    t.board.play(NAMES[x], bm.member(remover), "sala")
    after = bm.parse(str(t.board))
    assert after[x] == (EMPTY, None, None)
    assert [c for j, c in enumerate(after) if j != x] == [c for j, c in enumerate(before) if j != x]
    expect_rejection(t.board, NAMES[x], bm.member(remover), bm.NO_CARD, snapshot)
    expect_rejection(t.board, NAMES[x], bm.member(bm.other(remover)), bm.NO_CARD, snapshot)


@pytest.mark.parametrize(
    "target_kind", ["own face up", "opponent face up", "own face down", "opponent face down"]
)
def test_targeted_move_turns_target_then_figure_only(tracked, target_kind):
    p = "A"
    f = tracked.cells_where(UP, p, "F")[0]
    owner = p if target_kind.startswith("own") else "B"
    candidates = [i for i in tracked.cells_where(UP, owner) if i != f]
    x = candidates[0]
    if target_kind.endswith("down"):
        # Turn x down with a figure other than f, leaving f face up.
        g = next(i for i in tracked.cells_where(UP, kind="F") if i not in (f, x))
        tracked.play(NAMES[g] + NAMES[x], tracked.cells[g][1])
    before = bm.parse(str(tracked.board))
    known = tracked.cells[x]
    tracked.board.play(NAMES[f] + NAMES[x], kelmo.Player.A, "sala")
    after = bm.parse(str(tracked.board))
    assert after[f] == (DOWN, None, None)
    expected_x = (DOWN, None, None) if before[x][0] == UP else (UP, known[1], known[2])
    assert after[x] == expected_x
    for j in range(12):
        if j not in (f, x):
            assert after[j] == before[j], NAMES[j]


def test_figure_may_turn_the_other_figure_of_its_owner(tracked):
    f, g = tracked.cells_where(UP, "B", "F")
    tracked.play(NAMES[f] + NAMES[g], "B")
    assert tracked.cells[f][0] == DOWN and tracked.cells[g][0] == DOWN


def test_same_player_may_play_twice_and_either_at_any_time(tracked):
    a_normals = tracked.cells_where(UP, "A", "N")
    tracked.play(NAMES[a_normals[0]], "A")
    # A again, then B, then B again: play never asks whose turn it is.
    tracked.play(tracked.board.get_legal_moves(kelmo.Player.A)[0], "A")
    tracked.play(tracked.board.get_legal_moves(kelmo.Player.B)[-1], "B")
    tracked.play(tracked.board.get_legal_moves(kelmo.Player.B)[0], "B")


def test_play_returns_none(tracked):
    move = NAMES[tracked.cells_where(UP, "B", "N")[0]]
    assert tracked.board.play(move, kelmo.Player.B, "") is None


def test_rejection_then_acceptance_on_same_board(tracked, snapshot):
    board = tracked.board
    for text, message in TEXTS[:5]:
        expect_rejection(board, text, kelmo.Player.A, message, snapshot)
        move = board.get_legal_moves(kelmo.Player.A)[0]
        tracked.play(move, "A")
