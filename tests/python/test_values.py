"""Player and CardType: their members, repr, int() and comparisons."""

import gc
import operator

import pytest
from indexables import Index, RaisingIndex

import kelmo

Player, CardType = kelmo.Player, kelmo.CardType

MEMBERS = [
    # member, class, attribute name, value
    (Player.A, Player, "A", 0),
    (Player.B, Player, "B", 1),
    (CardType.Normal, CardType, "Normal", 0),
    (CardType.Figure, CardType, "Figure", 1),
]
MEMBER_IDS = ["Player.A", "Player.B", "CardType.Normal", "CardType.Figure"]


class Plain:
    def __repr__(self):
        return "Plain()"


@pytest.mark.parametrize("value, cls, name, number", MEMBERS, ids=MEMBER_IDS)
def test_member_identity_int_and_text(value, cls, name, number):
    assert type(value) is cls
    assert getattr(cls, name) is value
    assert vars(cls)[name] is value
    assert type(int(value)) is int
    assert int(value) == number
    assert repr(value) == f"{cls.__name__}.{name}"
    assert str(value) == repr(value)
    assert f"{value}" == repr(value)


@pytest.mark.parametrize("value", [m[0] for m in MEMBERS], ids=MEMBER_IDS)
def test_members_are_true_and_not_indexes(value):
    assert bool(value) is True
    with pytest.raises(TypeError):
        [10, 20][value]
    with pytest.raises(TypeError):
        range(value)
    with pytest.raises(TypeError):
        operator.index(value)
    with pytest.raises(TypeError):
        float(value)


# left, right, expected result of left == right
EQUALITY = [
    (Player.A, Player.A, True),
    (Player.B, Player.B, True),
    (Player.A, Player.B, False),
    (CardType.Normal, CardType.Normal, True),
    (CardType.Normal, CardType.Figure, False),
    (Player.A, CardType.Normal, False),
    (Player.B, CardType.Figure, False),
    (Player.A, 0, True),
    (Player.A, 1, False),
    (Player.B, 1, True),
    (Player.B, 0, False),
    (Player.B, 2, False),
    (Player.A, -1, False),
    (CardType.Figure, 1, True),
    (CardType.Normal, 0, True),
    (Player.B, True, True),
    (Player.A, False, True),
    (Player.A, True, False),
    (Player.B, Index(1), True),
    (Player.B, Index(0), False),
    (Player.B, Index(2**70), False),
    (Player.A, RaisingIndex(ValueError("no index")), False),
    (Player.A, 0.0, False),
    (Player.B, 1.0, False),
    (Player.A, "A", False),
    (Player.A, "Player.A", False),
    (Player.A, "0", False),
    (Player.A, None, False),
    (Player.B, 2**70, False),
    (Player.B, 2**64 + 1, False),
    (Player.B, -(2**70), False),
    (Player.A, 2**64, False),
    (Player.A, Plain(), False),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY, ids=repr)
def test_equality_table(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    assert (left != right) is (not equal)
    assert (right != left) is (not equal)


@pytest.mark.parametrize(
    "other, answer",
    [
        (Player.A, True),
        (Player.B, False),
        (0, True),
        (1, False),
        (0.0, NotImplemented),
        ("A", NotImplemented),
        (2**70, NotImplemented),
        (CardType.Normal, NotImplemented),
        (None, NotImplemented),
    ],
    ids=repr,
)
def test_eq_slot_answers(other, answer):
    # Calling the slot directly shows NotImplemented and that no error is left pending.
    assert Player.A.__eq__(other) is answer
    flipped = answer if answer is NotImplemented else not answer
    assert Player.A.__ne__(other) is flipped


ORDERINGS = [operator.lt, operator.le, operator.gt, operator.ge]


@pytest.mark.parametrize("op", ORDERINGS, ids=lambda op: op.__name__)
@pytest.mark.parametrize(
    "left, right",
    [
        (Player.A, Player.B),
        (Player.A, Player.A),
        (CardType.Figure, CardType.Normal),
        (CardType.Figure, 0),
        (0, Player.B),
        (Player.B, 0),
        (Player.B, 1.5),
        (Player.A, CardType.Normal),
    ],
    ids=repr,
)
def test_orderings_raise(op, left, right):
    with pytest.raises(TypeError):
        op(left, right)


@pytest.mark.parametrize("member", [Player.A, CardType.Figure], ids=repr)
def test_the_four_orderings_look_at_the_other_operand_alike(member):
    calls = []
    for op in ORDERINGS:
        for swapped in (False, True):
            other = Index(0)
            with pytest.raises(TypeError):
                op(other, member) if swapped else op(member, other)
            calls.append(other.calls)
    assert len(set(calls)) == 1, calls


def _classes_named(name):
    return [o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == name]


def test_using_the_classes_makes_no_new_ones(board):
    # Every conversion and comparison finds the class already made; with the collector off,
    # any class made on the way would stay alive to be counted.
    gc.collect()
    gc.disable()
    try:
        before = {name: len(_classes_named(name)) for name in ("Player", "CardType")}
        for _ in range(5):
            board.get_legal_moves(Player.A)
            board.play_bot(Player.B, 0)
            assert CardType.Figure == 1 and Player.B != 0
            repr(CardType.Normal)
            int(Player.A)
        after = {name: len(_classes_named(name)) for name in ("Player", "CardType")}
    finally:
        gc.enable()
    assert after == before
    assert type(Player.A) is Player and type(CardType.Normal) is CardType


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_slots_decline(op):
    assert getattr(Player.A, op)(Player.B) is NotImplemented
    assert getattr(Player.B, op)(0) is NotImplemented


def test_members_work_in_lists_by_equality():
    assert [Player.A, Player.B].index(Player.B) == 1
    assert Player.B in [0, 1]
    assert CardType.Normal not in [Player.A]
