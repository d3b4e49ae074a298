"""The internal-failure exception, reachable only in builds with test hooks."""

import re

import pytest

import kelmo
from kelmo_testing import boardmodel as bm

pytestmark = pytest.mark.skipif(
    not hasattr(kelmo.Board, "_fail_internally"), reason="module built without test hooks"
)

SOURCE_LOCATION = re.compile(r"[\w./-]+\.(?:cpp|cc|cxx|h|hpp)\D{0,3}\d+")


def fail(board):
    with pytest.raises(BaseException) as err:
        board._fail_internally()
    return err.value


def test_exception_class(board):
    exc = fail(board)
    cls = type(exc)
    assert cls.__bases__ == (BaseException,)
    assert not isinstance(exc, Exception)
    assert cls.__doc__ and "internal" in cls.__doc__.lower()
    assert type(fail(board)) is cls
    # The class is not part of the module's fixed contents.
    assert cls not in vars(kelmo).values()


def test_message_and_diagnostic(board, capfd):
    capfd.readouterr()
    exc = fail(board)
    err = capfd.readouterr().err
    assert len(exc.args) == 1
    message = exc.args[0]
    assert type(message) is str and message
    assert str(exc) == message
    assert message in err
    assert SOURCE_LOCATION.search(err), err


def test_not_caught_by_except_exception(board):
    caught = None
    try:
        try:
            board._fail_internally()
        except Exception:  # the point is that this clause does not match
            pytest.fail("the internal failure was caught by `except Exception`")
    except BaseException as exc:
        caught = exc
    assert caught is not None and not isinstance(caught, Exception)


def test_board_is_released_and_unchanged(tracked, snapshot):
    before = snapshot(tracked.board)
    fail(tracked.board)
    assert snapshot(tracked.board) == before
    move = bm.NAMES[tracked.cells_where(bm.UP, "A", "N")[0]]
    tracked.play(move, "A")  # an exclusive borrow is still possible
    assert tracked.board.play_bot(kelmo.Player.B, 1) in tracked.board.get_legal_moves(
        kelmo.Player.B
    )
