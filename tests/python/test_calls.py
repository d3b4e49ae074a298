"""Argument binding, conversion, borrowing and the exceptions of every method call."""

import ctypes
import operator
import re

import pytest
from indexables import Index, RaisingIndex
from subclasses import NarrowTypeError, Text

import kelmo
from kelmo_testing import boardmodel as bm

A, B = kelmo.Player.A, kelmo.Player.B


class Holder:
    class Nested:
        pass


class Sneaky(str):
    """A str subclass that lies through every Python-level protocol."""

    def __len__(self):
        return 99

    def __str__(self):
        return "C4"

    def encode(self, *args, **kwargs):
        return b"zz"

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class Depth(int):
    """An int subclass whose __index__ must not be consulted."""

    def __index__(self):
        raise AssertionError("__index__ called on an int subclass")


def interpreter_unsigned_error(value) -> str:
    """The interpreter's own message for a value that does not fit an unsigned 64-bit int."""
    convert = ctypes.pythonapi.PyLong_AsUnsignedLongLong
    convert.restype = ctypes.c_ulonglong
    convert.argtypes = [ctypes.py_object]
    with pytest.raises(OverflowError) as err:
        convert(value)
    return str(err.value)


def index_error(value) -> str:
    with pytest.raises(TypeError) as err:
        operator.index(value)
    return str(err.value)


@pytest.fixture
def move(tracked):
    """A move that A may play on the tracked board, so a failing call that still applied
    it would show."""
    return bm.NAMES[tracked.cells_where(owner="A", kind="N")[0]]


def expect_exactly(exc_type, call, message):
    with pytest.raises(exc_type) as err:
        call()
    assert type(err.value) is exc_type
    assert err.value.args == (message,)
    assert str(err.value) == message
    return err.value


BINDING = [
    (lambda b, m: b.play(m, A), "Board.play() missing 1 required positional argument: '_room_id'"),
    (
        lambda b, m: b.play(),
        "Board.play() missing 3 required positional arguments: 'move_str', 'player', and '_room_id'",
    ),
    (
        lambda b, m: b.play(player=A),
        "Board.play() missing 2 required positional arguments: 'move_str' and '_room_id'",
    ),
    (
        lambda b, m: b.play(m),
        "Board.play() missing 2 required positional arguments: 'player' and '_room_id'",
    ),
    (
        lambda b, m: b.play(_room_id="r"),
        "Board.play() missing 2 required positional arguments: 'move_str' and 'player'",
    ),
    (
        lambda b, m: b.play(None),
        "Board.play() missing 2 required positional arguments: 'player' and '_room_id'",
    ),
    (
        lambda b, m: b.play(m, A, "r", 1),
        "Board.play() takes 3 positional arguments but 4 were given",
    ),
    (
        lambda b, m: b.play(1, 2, 3, 4, 5),
        "Board.play() takes 3 positional arguments but 5 were given",
    ),
    (
        lambda b, m: b.play(m, A, "r", extra=1),
        "Board.play() got an unexpected keyword argument 'extra'",
    ),
    (lambda b, m: b.play(m, bogus=1), "Board.play() got an unexpected keyword argument 'bogus'"),
    (
        lambda b, m: b.play("A1", move_str="B2", player=A, _room_id="r"),
        "Board.play() got multiple values for argument 'move_str'",
    ),
    (
        lambda b, m: b.play(m, A, player=A, _room_id="r"),
        "Board.play() got multiple values for argument 'player'",
    ),
    (
        lambda b, m: b.play(m, A, Room="r"),
        "Board.play() got an unexpected keyword argument 'Room'",
    ),
    (
        lambda b, m: b.get_legal_moves(),
        "Board.get_legal_moves() missing 1 required positional argument: 'player'",
    ),
    (
        lambda b, m: b.get_legal_moves(A, 2),
        "Board.get_legal_moves() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda b, m: b.get_legal_moves(A, 2, bogus=1),
        "Board.get_legal_moves() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda b, m: b.get_legal_moves(Player=A),
        "Board.get_legal_moves() got an unexpected keyword argument 'Player'",
    ),
    (
        lambda b, m: b.get_legal_moves(**{"pláyer": A}),
        "Board.get_legal_moves() got an unexpected keyword argument 'pláyer'",
    ),
    (
        lambda b, m: b.play_bot(),
        "Board.play_bot() missing 2 required positional arguments: 'player' and 'depth'",
    ),
    (
        lambda b, m: b.play_bot(A),
        "Board.play_bot() missing 1 required positional argument: 'depth'",
    ),
    (
        lambda b, m: b.play_bot(depth=1),
        "Board.play_bot() missing 1 required positional argument: 'player'",
    ),
    (
        lambda b, m: b.play_bot(A, depht=2),
        "Board.play_bot() got an unexpected keyword argument 'depht'",
    ),
    (
        lambda b, m: b.play_bot(A, 1, depth=1),
        "Board.play_bot() got multiple values for argument 'depth'",
    ),
    # The first offending keyword decides.
    (
        lambda b, m: b.play_bot(A, player=B, bogus=1),
        "Board.play_bot() got multiple values for argument 'player'",
    ),
    (
        lambda b, m: b.play_bot(A, bogus=1, player=B),
        "Board.play_bot() got an unexpected keyword argument 'bogus'",
    ),
    (
        lambda b, m: b.play_bot(A, 1, 2),
        "Board.play_bot() takes 2 positional arguments but 3 were given",
    ),
    (lambda b, m: kelmo.Board(1), "Board.__new__() takes 0 positional arguments but 1 was given"),
    (
        lambda b, m: kelmo.Board(1, 2),
        "Board.__new__() takes 0 positional arguments but 2 were given",
    ),
    (
        lambda b, m: kelmo.Board(1, x=1),
        "Board.__new__() takes 0 positional arguments but 1 was given",
    ),
    (lambda b, m: kelmo.Board(x=1), "Board.__new__() got an unexpected keyword argument 'x'"),
    (
        lambda b, m: kelmo.Board(y=1, x=2),
        "Board.__new__() got an unexpected keyword argument 'y'",
    ),
    (
        lambda b, m: kelmo.Board.__new__(kelmo.Board, 1),
        "Board.__new__() takes 0 positional arguments but 1 was given",
    ),
]


@pytest.mark.parametrize("call, message", BINDING, ids=[m for _, m in BINDING])
def test_binding_errors(tracked, move, snapshot, call, message):
    before = snapshot(tracked.board)
    error = expect_exactly(TypeError, lambda: call(tracked.board, move), message)
    assert error.__cause__ is None
    assert snapshot(tracked.board) == before


@pytest.mark.parametrize(
    "call, wrong",
    [
        (lambda: kelmo.Board.play(object(), "A1", A, "r"), "object"),
        (lambda: kelmo.Board.get_legal_moves(object(), A), "object"),
        (lambda: kelmo.Board.play_bot(kelmo.Player.A, A, 1), "Player"),
        (lambda: kelmo.Board.__str__(Holder.Nested()), "Nested"),
    ],
    ids=["play", "get_legal_moves", "play_bot", "__str__"],
)
def test_receiver_must_be_a_board(call, wrong):
    # The interpreter's method descriptors refuse a foreign receiver before the module sees
    # it; whichever refuses, the TypeError names both the expected and the given type.
    with pytest.raises(TypeError) as err:
        call()
    assert type(err.value) is TypeError
    text = str(err.value)
    own = text.endswith("' object is not an instance of 'Board'") and f"{wrong}'" in text
    interpreter = "builtins.Board" in text and re.search(rf"'(builtins\.)?{wrong}'", text)
    assert own or interpreter, text


def test_keyword_calls_bind_like_positional(tracked):
    moves = [bm.NAMES[i] for i in tracked.cells_where(owner="A", kind="N")[:2]]
    board = tracked.board
    assert board.play(move_str=moves[0], player=A, _room_id="sala") is None
    tracked.cells = bm.apply(tracked.cells, moves[0])
    assert board.play(_room_id="", player=A, move_str=moves[1]) is None
    tracked.cells = bm.apply(tracked.cells, moves[1])
    assert str(board) == bm.render(tracked.cells)
    assert board.get_legal_moves(player=B) == board.get_legal_moves(B)
    assert board.play_bot(depth=1, player=B) == board.play_bot(B, 1)


def test_mixed_positional_and_keyword_call(tracked, move):
    tracked.board.play(move, _room_id="r", player=A)
    tracked.cells = bm.apply(tracked.cells, move)
    assert str(tracked.board) == bm.render(tracked.cells)


CASTS = [
    (
        lambda b, m: b.play(m, 0, "r"),
        "argument 'player': 'int' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play(m, 1, "r"),
        "argument 'player': 'int' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play(m, True, "r"),
        "argument 'player': 'bool' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play(m, kelmo.CardType.Normal, "r"),
        "argument 'player': 'CardType' object is not an instance of 'Player'",
    ),
    (lambda b, m: b.play(m, None, "r"), "argument 'player': 'None' is not an instance of 'Player'"),
    (
        lambda b, m: b.play(m, "A", "r"),
        "argument 'player': 'str' object is not an instance of 'Player'",
    ),
    (lambda b, m: b.play(None, A, "r"), "argument 'move_str': 'None' is not an instance of 'str'"),
    (
        lambda b, m: b.play(m.encode(), A, "r"),
        "argument 'move_str': 'bytes' object is not an instance of 'str'",
    ),
    (
        lambda b, m: b.play(7, A, "r"),
        "argument 'move_str': 'int' object is not an instance of 'str'",
    ),
    (lambda b, m: b.play(m, A, 7), "argument '_room_id': 'int' object is not an instance of 'str'"),
    (lambda b, m: b.play(m, A, None), "argument '_room_id': 'None' is not an instance of 'str'"),
    (
        lambda b, m: b.play(m, A, b"sala"),
        "argument '_room_id': 'bytes' object is not an instance of 'str'",
    ),
    (
        lambda b, m: b.play(m, A, Holder.Nested()),
        "argument '_room_id': 'Holder.Nested' object is not an instance of 'str'",
    ),
    # The first bad argument in parameter order is the one reported.
    (
        lambda b, m: b.play("A1", 5, None),
        "argument 'player': 'int' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play(5, None, None),
        "argument 'move_str': 'int' object is not an instance of 'str'",
    ),
    (
        lambda b, m: b.play(_room_id=7, player=5, move_str=m),
        "argument 'player': 'int' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play(_room_id=7, player=A, move_str=None),
        "argument 'move_str': 'None' is not an instance of 'str'",
    ),
    # A bad room is reported before the move text is looked at.
    (
        lambda b, m: b.play("", A, 7),
        "argument '_room_id': 'int' object is not an instance of 'str'",
    ),
    (
        lambda b, m: b.play("A1A1", A, None),
        "argument '_room_id': 'None' is not an instance of 'str'",
    ),
    (
        lambda b, m: b.play("x" * 50, B, 1.5),
        "argument '_room_id': 'float' object is not an instance of 'str'",
    ),
    (
        lambda b, m: b.get_legal_moves(1),
        "argument 'player': 'int' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.get_legal_moves(None),
        "argument 'player': 'None' is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.get_legal_moves(player=kelmo.Player),
        "argument 'player': 'type' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play_bot("A", 1),
        "argument 'player': 'str' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play_bot(0, 2.0),
        "argument 'player': 'int' object is not an instance of 'Player'",
    ),
    (
        lambda b, m: b.play_bot(A, 2.0),
        "argument 'depth': " + index_error(2.0),
    ),
    (lambda b, m: b.play_bot(A, "3"), "argument 'depth': " + index_error("3")),
    (lambda b, m: b.play_bot(A, None), "argument 'depth': " + index_error(None)),
    (lambda b, m: b.play_bot(B, Index(2.5)), "argument 'depth': " + index_error(Index(2.5))),
]


@pytest.mark.parametrize("call, message", CASTS, ids=[m for _, m in CASTS])
def test_argument_type_errors(tracked, move, snapshot, call, message):
    before = snapshot(tracked.board)
    error = expect_exactly(TypeError, lambda: call(tracked.board, move), message)
    assert error.__cause__ is None
    assert snapshot(tracked.board) == before


def test_player_is_read_before_depth_is_converted(board):
    depth = Index(1)
    with pytest.raises(TypeError, match=r"^argument 'player': "):
        board.play_bot(5, depth)
    assert depth.calls == 0


def test_str_subclasses_are_accepted_by_their_contents(tracked, move):
    tracked.board.play(Sneaky(move), A, Text("sala"))
    tracked.cells = bm.apply(tracked.cells, move)
    assert str(tracked.board) == bm.render(tracked.cells)
    with pytest.raises(ValueError) as err:
        tracked.board.play(Text("A1A2B"), A, Sneaky(""))
    assert err.value.args == (bm.BAD_FORMAT,)


@pytest.mark.parametrize("room", ["", "sala 1", "é€😀", "\x00", "r" * 1000])
def test_any_room_text_is_accepted(tracked, move, room):
    tracked.board.play(move, A, room)
    tracked.cells = bm.apply(tracked.cells, move)
    assert str(tracked.board) == bm.render(tracked.cells)


@pytest.mark.parametrize(
    "call, bad",
    [
        (lambda b, m: b.play("\ud800", A, "r"), "\ud800"),
        (lambda b, m: b.play(m + "\udc80", A, "r"), None),
        (lambda b, m: b.play(m, A, "\udfff"), "\udfff"),
        (lambda b, m: b.play(Text("\ud83d"), B, "r"), "\ud83d"),
        # move_str comes first, so its encoding error wins over a bad room.
        (lambda b, m: b.play("\ud800", A, 7), "\ud800"),
    ],
    ids=["move", "move tail", "room", "subclass", "before room type"],
)
def test_surrogates_raise_the_interpreters_encode_error(tracked, move, snapshot, call, bad):
    bad = move + "\udc80" if bad is None else bad
    with pytest.raises(UnicodeEncodeError) as expected:
        bad.encode("utf-8")
    before = snapshot(tracked.board)
    with pytest.raises(UnicodeEncodeError) as err:
        call(tracked.board, move)
    assert type(err.value) is UnicodeEncodeError
    assert str(err.value) == str(expected.value)
    assert (err.value.start, err.value.end) == (expected.value.start, expected.value.end)
    assert snapshot(tracked.board) == before


@pytest.mark.parametrize(
    "depth",
    [True, Index(1), Depth(1)],
    ids=["True", "__index__", "int subclass"],
)
def test_depth_one_spellings(tracked, snapshot, depth):
    before = snapshot(tracked.board)
    assert tracked.board.play_bot(B, depth) == tracked.board.play_bot(B, 1)
    assert tracked.board.play_bot(A, depth) == tracked.board.play_bot(A, 1)
    assert snapshot(tracked.board) == before


@pytest.mark.parametrize("depth", [0, False, Index(0), Depth(0)], ids=repr)
def test_depth_zero_spellings_give_no_move(board, depth):
    assert board.play_bot(A, depth) == ""


def test_index_result_is_used(board):
    depth = Index(2)
    assert board.play_bot(A, depth) == board.play_bot(A, 2)
    assert depth.calls == 1


@pytest.mark.parametrize(
    "depth, value",
    [
        (-1, -1),
        (-(2**64), -(2**64)),
        (2**64, 2**64),
        (2**70, 2**70),
        (Index(-1), -1),
        (Index(2**64), 2**64),
        (Depth(-5), -5),
    ],
    ids=["-1", "-2**64", "2**64", "2**70", "__index__ -1", "__index__ 2**64", "int subclass -5"],
)
def test_depth_outside_unsigned_64_bits(board, snapshot, depth, value):
    before = snapshot(board)
    expect_exactly(
        OverflowError, lambda: board.play_bot(A, depth), interpreter_unsigned_error(value)
    )
    assert snapshot(board) == before


@pytest.mark.parametrize(
    "depth",
    [2**32, 2**32 + 1, 2**63, 2**64 - 1, Index(2**32), Depth(2**40)],
    ids=["2**32", "2**32+1", "2**63", "2**64-1", "__index__ 2**32", "int subclass 2**40"],
)
def test_depth_outside_unsigned_32_bits(board, snapshot, depth):
    before = snapshot(board)
    expect_exactly(
        OverflowError,
        lambda: board.play_bot(B, depth),
        "out of range integral type conversion attempted",
    )
    assert snapshot(board) == before


def test_type_error_from_index_is_rewrapped_keeping_its_cause(board, snapshot):
    cause = KeyError("root")

    class Failing:
        def __index__(self):
            raise TypeError("no depth here") from cause

    before = snapshot(board)
    error = expect_exactly(
        TypeError, lambda: board.play_bot(A, Failing()), "argument 'depth': no depth here"
    )
    assert error.__cause__ is cause
    assert snapshot(board) == before


def test_type_error_without_cause_is_rewrapped_without_cause(board):
    error = expect_exactly(
        TypeError,
        lambda: board.play_bot(A, RaisingIndex(TypeError("plain"))),
        "argument 'depth': plain",
    )
    assert error.__cause__ is None


@pytest.mark.parametrize(
    "exc",
    [
        ValueError("v"),
        KeyError("k"),
        ZeroDivisionError("z"),
        RuntimeError("r"),
        OverflowError("o"),
        NarrowTypeError("subclass of TypeError"),
    ],
    ids=lambda e: type(e).__name__,
)
def test_other_errors_from_index_pass_unchanged(board, snapshot, exc):
    before = snapshot(board)
    with pytest.raises(type(exc)) as err:
        board.play_bot(B, RaisingIndex(exc))
    assert err.value is exc
    assert not str(err.value).startswith("argument")
    assert snapshot(board) == before


def test_play_from_inside_index_is_refused(tracked, move, snapshot):
    board = tracked.board
    before = snapshot(board)

    class Reenter:
        def __index__(self):
            board.play(move, A, "sala")
            return 1

    error = expect_exactly(RuntimeError, lambda: board.play_bot(A, Reenter()), "Already borrowed")
    assert error.__cause__ is None
    assert snapshot(board) == before
    # The board is free again: the refused call left no borrow behind.
    board.play(move, A, "sala")
    tracked.cells = bm.apply(tracked.cells, move)
    assert str(board) == bm.render(tracked.cells)


def test_refused_play_inside_index_can_be_caught(tracked, move, snapshot):
    board = tracked.board
    before = snapshot(board)
    caught = []

    class Reenter:
        def __index__(self):
            try:
                board.play(move, A, "sala")
            except RuntimeError as exc:
                caught.append((type(exc), exc.args))
            return 1

    assert board.play_bot(A, Reenter()) == board.play_bot(A, 1)
    assert caught == [(RuntimeError, ("Already borrowed",))]
    assert snapshot(board) == before


def test_readers_run_from_inside_index(tracked, snapshot):
    board = tracked.board
    before = snapshot(board)
    seen = []

    class Reader:
        def __index__(self):
            seen.append(snapshot(board))
            seen.append(board.play_bot(B, 1))
            return 1

    assert board.play_bot(A, Reader()) == board.play_bot(A, 1)
    assert seen == [before, board.play_bot(B, 1)]
    assert snapshot(board) == before


def test_other_boards_are_free_inside_index(tracked, track):
    board = tracked.board
    second = track()
    move = bm.NAMES[second.cells_where(owner="B", kind="N")[0]]

    class PlayElsewhere:
        def __index__(self):
            second.play(move, "B")
            return 1

    assert board.play_bot(A, PlayElsewhere()) == board.play_bot(A, 1)
    assert str(second.board) == bm.render(second.cells)
