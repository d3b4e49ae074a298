"""No reference or memory leak over many calls, successful and failing alike."""

import gc
import itertools
import os
import sys
import tracemalloc

import pytest
from indexables import Index, RaisingIndex
from subclasses import Text

import kelmo

Player, CardType, Board = kelmo.Player, kelmo.CardType, kelmo.Board
A, B = Player.A, Player.B
CALLS = 100_000
WINDOWS = 2
# A leak of one reference per call of any single path below repeats thousands of times.
REFCOUNT_MARGIN = 50
# Memory is measured over two equal windows of calls: a leak grows in both, while a one-off
# step (an allocator raising its thresholds, a cache filling) shows in one at most.
RSS_MARGIN = 2 * 1024 * 1024
VIRTUAL_MARGIN = 2 * 1024 * 1024
TRACED_CALLS = 40_000
TRACED_MARGIN = 4 * 1024


def type_error_with_cause():
    exc = TypeError("bad index")
    exc.__cause__ = KeyError("the cause")
    return exc


def calls(board):
    """One callable per path: each returns normally or raises what the module raises."""
    # On a freshly dealt board A's single moves are its face-up Normal cards.
    first_normal = next(name for name in board.get_legal_moves(A) if len(name) == 2)

    def play_and_reset():
        fresh = Board()
        fresh.play(fresh.get_legal_moves(B)[-1], B, "sala")

    def reenter():
        class Reenter:
            def __index__(self):
                board.play(first_normal, A, "sala")
                return 1

        board.play_bot(B, Reenter())

    def reads_inside():
        class Reader:
            def __index__(self):
                str(board)
                board.get_legal_moves(A)
                return 1

        board.play_bot(B, Reader())

    out = [
        lambda: Board(),
        lambda: Board(1),
        lambda: Board(seed=1),
        lambda: str(board),
        lambda: board.get_legal_moves(A),
        lambda: board.get_legal_moves(player=B),
        lambda: board.get_legal_moves(0),
        lambda: board.get_legal_moves(None),
        lambda: board.get_legal_moves(),
        lambda: board.get_legal_moves(A, 2),
        lambda: board.get_legal_moves(playr=A),
        lambda: board.get_legal_moves(A, player=A),
        play_and_reset,
        lambda: board.play("Z9", A, "sala"),
        lambda: board.play("A1A1", B, "sala"),
        lambda: board.play("", A, "sala"),
        lambda: board.play("é", A, "sala"),
        lambda: board.play(Text("A1A2B"), A, "sala"),
        lambda: board.play("A1", A, "\ud800"),
        lambda: board.play("\udc00", A, "sala"),
        lambda: board.play("A1", A, 7),
        lambda: board.play(b"A1", A, "sala"),
        lambda: board.play("A1", CardType.Normal, "sala"),
        lambda: board.play("A1", A),
        lambda: board.play(move_str="A1"),
        lambda: board.play("A1", move_str="A1", player=A, _room_id="r"),
        lambda: board.play_bot(A, 0),
        lambda: board.play_bot(B, 1),
        lambda: board.play_bot(B, True),
        lambda: board.play_bot(B, Index(1)),
        lambda: board.play_bot(B, -1),
        lambda: board.play_bot(B, 2**32),
        lambda: board.play_bot(B, 2**64),
        lambda: board.play_bot(B, 2.0),
        lambda: board.play_bot(B, Index(-5)),
        lambda: board.play_bot(B, RaisingIndex(type_error_with_cause)),
        lambda: board.play_bot(B, RaisingIndex(lambda: ValueError("no"))),
        lambda: board.play_bot(1, 1),
        lambda: board.play_bot(B, depht=1),
        reenter,
        reads_inside,
        lambda: repr(A),
        lambda: str(CardType.Figure),
        lambda: int(B),
        lambda: A == B,
        lambda: A != 1,
        lambda: B == 2**70,
        lambda: A == 0.0,
        lambda: A == "A",
        lambda: A == CardType.Normal,
        lambda: A < B,
        lambda: hash(A),
        lambda: Player(),
        lambda: [0, 1][B],
    ]
    if hasattr(Board, "_fail_internally"):
        out.append(board._fail_internally)
    return out


def run(paths, count):
    for call in itertools.islice(itertools.cycle(paths), count):
        try:
            call()
        except BaseException:  # the internal-failure class included
            pass


def tracked_objects():
    return [Player, CardType, Board, A, B, CardType.Normal, CardType.Figure]


def memory_pages():
    with open("/proc/self/statm") as f:
        size, resident = f.read().split()[:2]
    page = os.sysconf("SC_PAGE_SIZE")
    return int(size) * page, int(resident) * page


@pytest.fixture
def quiet_stderr(capfd):
    """The internal-failure path writes a diagnostic line each time."""
    yield
    capfd.readouterr()


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_many_mixed_calls_leak_nothing(quiet_stderr):
    board = Board()
    paths = calls(board)
    # Warm up: once-only values, free lists and caches reach their steady state.
    run(paths, 20 * len(paths))
    gc.collect()
    refs_before = [sys.getrefcount(obj) for obj in tracked_objects()]
    text_before = str(board)
    growth = []
    for _ in range(WINDOWS):
        virtual_before, resident_before = memory_pages()
        run(paths, CALLS // WINDOWS)
        gc.collect()
        virtual_after, resident_after = memory_pages()
        growth.append((virtual_after - virtual_before, resident_after - resident_before))
    refs_after = [sys.getrefcount(obj) for obj in tracked_objects()]

    names = ["Player", "CardType", "Board", "Player.A", "Player.B", "Normal", "Figure"]
    for name, before, after in zip(names, refs_before, refs_after):
        assert abs(after - before) <= REFCOUNT_MARGIN, f"{name}: {before} -> {after}"
    assert min(v for v, _ in growth) <= VIRTUAL_MARGIN, growth
    assert min(r for _, r in growth) <= RSS_MARGIN, growth
    # Nothing in the mix may change the board: every call on it is a read or is refused.
    assert str(board) == text_before


def test_mixed_calls_leave_no_python_objects(quiet_stderr):
    paths = calls(Board())
    run(paths, 20 * len(paths))
    tracemalloc.start()
    try:
        growth = []
        for _ in range(WINDOWS):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            run(paths, TRACED_CALLS // WINDOWS)
            gc.collect()
            growth.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    assert min(growth) <= TRACED_MARGIN, growth


def test_boards_are_freed(quiet_stderr):
    """A dropped board gives its reference on the class back, on every construction path."""
    gc.collect()
    before = sys.getrefcount(Board)
    boards = [Board() for _ in range(1000)]
    assert sys.getrefcount(Board) >= before + 1000
    del boards
    for _ in range(10_000):
        try:
            Board(1)
        except TypeError:
            pass
        Board()
    gc.collect()
    assert abs(sys.getrefcount(Board) - before) <= REFCOUNT_MARGIN
