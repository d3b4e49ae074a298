"""play_bot as Python sees it: what it may return, that it only reads the board, and that
a signal can stop a long search."""

import random
import textwrap

import positions
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelmo
from kelmo_testing import boardmodel as bm
from kelmo_testing.boardmodel import DOWN, NAMES, UP

A, B = kelmo.Player.A, kelmo.Player.B


def random_position(seed, length):
    rng = random.Random(seed)
    t = positions.Tracked()
    for _ in range(length):
        player = rng.choice("AB")
        listed = t.board.get_legal_moves(bm.member(player))
        if listed:
            t.play(rng.choice(listed), player)
    return t


@pytest.mark.parametrize("player", [A, B])
def test_depth_zero_gives_no_move(board, snapshot, player):
    before = snapshot(board)
    assert board.play_bot(player, 0) == ""
    assert snapshot(board) == before


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_no_legal_move_gives_no_move(emptied, depth):
    board = emptied().board
    assert board.play_bot(A, depth) == ""
    assert board.play_bot(B, depth) == ""


def test_player_without_moves_gets_no_move_while_the_other_gets_one():
    t = positions.a_without_moves()
    assert t.board.get_legal_moves(A) == []
    assert t.board.play_bot(A, 2) == ""
    assert t.board.play_bot(B, 2) in t.board.get_legal_moves(B)


@settings(
    max_examples=15, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow]
)
@given(seed=st.integers(0, 2**32), length=st.integers(0, 30), depth=st.integers(1, 3))
def test_bot_move_is_listed_and_leaves_the_board_alone(seed, length, depth):
    t = random_position(seed, length)
    before = positions.snapshot(t.board)
    for letter in "AB":
        player = bm.member(letter)
        move = t.board.play_bot(player, depth)
        assert type(move) is str
        listed = t.board.get_legal_moves(player)
        if not listed:
            assert move == ""
            continue
        assert move in listed
        if len(move) == 4:
            # The bot never turns one of its own face-up cards.
            state, owner, _ = t.cells[bm.INDEX[move[2:]]]
            assert not (state == UP and owner == letter)
        assert t.board.play_bot(player, depth) == move
    assert positions.snapshot(t.board) == before


@settings(
    max_examples=40, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow]
)
@given(seed=st.integers(0, 2**32), length=st.integers(0, 40))
def test_depth_one_takes_the_best_immediate_score(seed, length):
    t = random_position(seed, length)
    for letter in "AB":
        move = t.board.play_bot(bm.member(letter), 1)
        assert move == bm.depth_one_choice(t.cells, letter), (letter, str(t.board))


def test_fresh_board_depth_one(tracked):
    # No move changes the material on a fresh board, so every score ties and the first move
    # of the bot's order wins: the first figure turning the first enemy figure.
    for letter in "AB":
        own_figure = tracked.cells_where(UP, letter, "F")[0]
        enemy_figure = tracked.cells_where(UP, bm.other(letter), "F")[0]
        assert (
            tracked.board.play_bot(bm.member(letter), 1) == NAMES[own_figure] + NAMES[enemy_figure]
        )


def test_thirty_candidate_moves(reach):
    t = reach(lambda c: all((s == UP) == (o == "B" and k == "F") for s, o, k in c))
    move = t.board.play_bot(B, 1)
    assert move == bm.depth_one_choice(t.cells, "B")
    assert t.board.play_bot(B, 2) in t.board.get_legal_moves(B)


@pytest.mark.parametrize("depth", [1, 2, 5])
def test_immediate_win_is_taken(depth):
    t, last = positions.last_card_left()
    assert t.board.play_bot(A, depth) == last


@pytest.mark.parametrize("depth", [1, 3])
def test_move_is_given_when_one_side_has_no_cards(depth):
    t = positions.reach(positions.all_down).take_off(keep=lambda i, owner, kind: owner == "A")
    # B owns nothing, so the game is over; yet either player may still take a card off. All
    # moves tie (a win for A, a loss for B), so the first face-down card is the answer.
    first = NAMES[t.cells_where(DOWN)[0]]
    for letter in "AB":
        assert t.board.play_bot(bm.member(letter), depth) == first


def test_huge_depths_end_when_there_is_nothing_more_to_search(run_python):
    code = textwrap.dedent(
        """
        import kelmo, positions
        t, last = positions.last_card_left()
        print(t.board.play_bot(kelmo.Player.A, 4294967295) == last)
        empty = positions.emptied().board
        print(repr(empty.play_bot(kelmo.Player.B, 4294967295)))
        """
    )
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["True", "''", ""]


def test_signal_interrupts_a_long_search(run_python):
    code = textwrap.dedent(
        """
        import signal, kelmo
        board = kelmo.Board()
        before = str(board)

        def stop(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            board.play_bot(kelmo.Player.A, 60)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        print(str(board) == before)
        move = board.get_legal_moves(kelmo.Player.A)[0]
        board.play(move, kelmo.Player.A, "sala")
        print(board.play_bot(kelmo.Player.B, 1) in board.get_legal_moves(kelmo.Player.B))
        """
    )
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["interrupted", "True", "True", ""]


def test_a_table_that_cannot_be_had_raises_memory_error_and_leaves_the_board_usable(run_python):
    # The limit leaves the interpreter room for its own small allocations, not for the table.
    code = textwrap.dedent(
        """
        import resource, kelmo

        def mapped_bytes():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        board = kelmo.Board()
        before = str(board)
        moves = board.get_legal_moves(kelmo.Player.A)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (8 << 20), hard))
        for _ in range(2):
            try:
                board.play_bot(kelmo.Player.A, 3)
                print("returned")
            except MemoryError:
                print("MemoryError")
        print(str(board) == before, board.get_legal_moves(kelmo.Player.A) == moves)
        board.play(moves[0], kelmo.Player.A, "sala")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(board.play_bot(kelmo.Player.B, 2) in board.get_legal_moves(kelmo.Player.B))
        """
    )
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["MemoryError", "MemoryError", "True True", "True", ""]
