"""Boards rebuilt from stored games: dealt again until the deal comes up, then replayed."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, replace
from typing import ClassVar

import pytest

import kelmo
from kelmo_server import rebuild as rb
from kelmo_server import store as st
from kelmo_server.game import GameSession


@dataclass(frozen=True)
class Played:
    """A game the computer played against itself, as the store would keep it, and the board
    it ended on."""

    record: st.GameRecord
    board: kelmo.Board


def played(plies: int, game: str = "g1") -> Played:
    session = GameSession(depth=1, human=None, room=f"room-{game}")
    deal = rb.deal_of(session.picture())
    moves = []
    while len(moves) < plies and not session.over:
        ply = session.computer_move()
        moves.append(st.StoredMove(len(moves), ply.by, ply.move, session.picture(), 0.0))
    record = st.GameRecord(
        game,
        session.room,
        "watch",
        1,
        200,
        deal,
        0.0,
        None,
        None,
        None,
        len(moves),
        {},
        tuple(moves),
    )
    return Played(record, session.board)


def same_position(rebuilt: kelmo.Board, original: kelmo.Board) -> None:
    assert str(rebuilt) == str(original)
    for player in (kelmo.Player.A, kelmo.Player.B):
        assert rebuilt.get_legal_moves(player) == original.get_legal_moves(player)


def test_a_deal_is_read_from_a_fresh_board_and_rendered_back():
    for _ in range(20):
        picture = str(kelmo.Board())
        deal = rb.deal_of(picture)
        assert len(deal.split(" ")) == 12
        assert rb.deal_picture(deal) == picture


def test_a_played_board_has_no_deal_to_read():
    board = kelmo.Board()
    board.play(board.get_legal_moves(kelmo.Player.A)[0], kelmo.Player.A, "r")
    with pytest.raises(ValueError, match="freshly dealt"):
        rb.deal_of(str(board))


def test_the_layouts_are_those_of_twelve_cards():
    assert rb.LAYOUTS == 207_900


@pytest.mark.parametrize("plies", [0, 1, 7, 200])
def test_a_game_is_rebuilt_where_it_stood(plies):
    game = played(plies)
    rebuilt = rb.rebuild_all([game.record])[game.record.id]
    assert isinstance(rebuilt, kelmo.Board) and rebuilt is not game.board
    same_position(rebuilt, game.board)
    # And it plays on as the original does.
    for board in (rebuilt, game.board):
        legal = board.get_legal_moves(kelmo.Player.A)
        if legal:
            board.play(legal[-1], kelmo.Player.A, "r")
    assert str(rebuilt) == str(game.board)


def test_games_waiting_together_share_one_stream_even_on_one_deal():
    games = [played(n, f"g{n}") for n in (3, 5, 9)]
    twin = played(0, "twin")
    twin = Played(replace(twin.record, deal=games[0].record.deal), twin.board)
    rebuilt = rb.rebuild_all([g.record for g in games] + [twin.record])
    for game in games:
        same_position(rebuilt[game.record.id], game.board)
    assert str(rebuilt["twin"]) == rb.deal_picture(games[0].record.deal)
    assert rebuilt["twin"] is not rebuilt["g3"]


def spoiled(record: st.GameRecord, index: int, **changes) -> st.GameRecord:
    moves = list(record.moves)
    moves[index] = replace(moves[index], **changes)
    return replace(record, moves=tuple(moves))


FAILURES = [
    ("a move the board refuses", lambda r: spoiled(r, 2, move="A1A1"), "refused ply 2"),
    ("a rendering that disagrees", lambda r: spoiled(r, 3, board="?"), "after ply 3"),
    ("a ply out of its place", lambda r: spoiled(r, 1, ply=4), "ply 4 stored where 1"),
]


@pytest.mark.parametrize("spoil, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("make", ["rebuild", "resume"])
def test_a_record_the_board_disagrees_with_is_a_failure(spoil, message, make):
    game = played(6)
    good = played(4, "good")
    rebuilder = rb.Rebuilder()

    async def work():
        return await asyncio.gather(
            getattr(rebuilder, make)(spoil(game.record)),
            getattr(rebuilder, make)(good.record),
            return_exceptions=True,
        )

    failure, rebuilt = asyncio.run(work())
    assert isinstance(failure, rb.RebuildFailure) and message in str(failure)
    # The others in the stream are rebuilt all the same.
    same_position(rebuilt if make == "rebuild" else rebuilt.board, good.board)


def test_rebuild_all_keeps_a_failure_beside_the_boards():
    game, good = played(6), played(4, "good")
    rebuilt = rb.rebuild_all([spoiled(game.record, 2, move="A1A1"), good.record])
    assert isinstance(rebuilt[game.record.id], rb.RebuildFailure)
    same_position(rebuilt["good"], good.board)


@pytest.mark.parametrize(
    "deal", ["AN AN AN AN AN BN BN BN AF AF BF BF", "AN BF AN BN AF BN AN BF BN AN AF"]
)
def test_a_deal_that_cannot_come_up_fails_at_once(deal):
    record = replace(played(0).record, deal=deal)
    rebuilder = rb.Rebuilder()

    async def work():
        with pytest.raises(rb.RebuildFailure, match="is no deal"):
            await rebuilder.rebuild(record)

    asyncio.run(work())
    assert rebuilder.deals == 0


class StandInBoard:
    """A board whose renderings come from `pictures`, one a deal, then `rest` for ever."""

    pictures: ClassVar[list[str]] = []
    rest = ""

    def __init__(self) -> None:
        self.picture = StandInBoard.pictures.pop(0) if StandInBoard.pictures else self.rest

    def __str__(self) -> str:
        return self.picture


@pytest.fixture
def stand_in_deals(monkeypatch):
    """kelmo.Board, as the rebuild deals it, replaced by StandInBoard."""

    class Kelmo:
        Board = StandInBoard

    rb.deal_picture(played(0).record.deal)  # reads the header off a real board, once
    monkeypatch.setattr(rb, "kelmo", Kelmo)
    monkeypatch.setattr(StandInBoard, "pictures", [])
    return StandInBoard


def test_a_deal_that_does_not_come_up_gives_up_after_max_deals(stand_in_deals, monkeypatch):
    monkeypatch.setattr(rb, "MAX_DEALS", 50)
    monkeypatch.setattr(rb, "DEALS_A_TURN", 7)
    stand_in_deals.rest = "never the one"
    record = replace(played(0).record, deal="AN BF AN BN AF BN AN BF BN AN AF BN")
    rebuilder = rb.Rebuilder()

    async def work():
        with pytest.raises(rb.RebuildFailure, match="did not come up in 50 deals"):
            await rebuilder.rebuild(record)

    asyncio.run(work())
    assert 50 <= rebuilder.deals < 57


def test_the_event_loop_runs_while_a_rebuild_deals(stand_in_deals, monkeypatch):
    monkeypatch.setattr(rb, "DEALS_A_TURN", 1)
    record = played(0).record
    stand_in_deals.pictures = ["not it"] * 3 + [rb.deal_picture(record.deal)]
    ticks = []

    async def ticker():
        while True:
            ticks.append(len(ticks))
            await asyncio.sleep(0)

    async def work():
        ticking = asyncio.create_task(ticker())
        board = await rb.Rebuilder().rebuild(record)
        ticking.cancel()
        return board

    board = asyncio.run(work())
    assert str(board) == rb.deal_picture(record.deal)
    assert len(ticks) >= 3


def test_a_rebuild_given_up_leaves_the_stream(stand_in_deals, monkeypatch):
    monkeypatch.setattr(rb, "DEALS_A_TURN", 1)
    stand_in_deals.rest = "never the one"
    record = played(0).record
    rebuilder = rb.Rebuilder()

    async def work():
        waiting = asyncio.create_task(rebuilder.rebuild(record))
        while rebuilder.deals < 3:
            await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        dealt = rebuilder.deals
        for _ in range(5):
            await asyncio.sleep(0)
        return dealt

    dealt = asyncio.run(work())
    assert rebuilder.deals <= dealt + 1


def test_rebuilds_waiting_at_once_are_each_answered():
    games = [played(n, f"g{n}") for n in (0, 4, 11)]
    rebuilder = rb.Rebuilder()

    async def work():
        return await asyncio.gather(*(rebuilder.rebuild(g.record) for g in games))

    for board, game in zip(asyncio.run(work()), games, strict=True):
        same_position(board, game.board)


def person_against_computer(plies: int) -> tuple[st.GameRecord, GameSession]:
    """A game of a person on A against the computer, as the store keeps it."""
    session = GameSession(depth=1, human=kelmo.Player.A, room="sala-1")
    deal = rb.deal_of(session.picture())
    moves = []
    while session.plies < plies and not session.over:
        if session.human_to_move:
            session.play(session.legal_moves()[-1])
        else:
            session.computer_move()
        ply = session.history[-1]
        moves.append(st.StoredMove(len(moves), ply.by, ply.move, session.picture(), 0.0))
    seats = {"A": st.token_sha256("tok-a"), "B": None}
    record = st.GameRecord(
        "g1",
        "sala-1",
        "computer",
        1,
        200,
        deal,
        0.0,
        None,
        None,
        None,
        len(moves),
        seats,
        tuple(moves),
    )
    return record, session


@pytest.mark.parametrize("plies", [0, 5, 12])
def test_a_session_is_resumed_where_it_stood(plies):
    record, session = person_against_computer(plies)
    resumed = asyncio.run(rb.Rebuilder().resume(record))
    assert resumed.board is not session.board
    same_position(resumed.board, session.board)
    assert (resumed.human, resumed.depth, resumed.room, resumed.max_plies) == (
        kelmo.Player.A,
        1,
        "sala-1",
        200,
    )
    assert (resumed.to_move, resumed.plies, resumed.over) == (
        session.to_move,
        session.plies,
        session.over,
    )
    assert [(p.by, p.move, p.action) for p in resumed.history] == [
        (p.by, p.move, p.action) for p in session.history
    ]
    assert (resumed.legal_moves(), resumed.material()) == (
        session.legal_moves(),
        session.material(),
    )


@pytest.mark.parametrize(
    "seats, human",
    [
        ({"A": "a" * 64, "B": None}, kelmo.Player.A),
        ({"A": None, "B": "b" * 64}, kelmo.Player.B),
        ({"A": "a" * 64, "B": "b" * 64}, None),
        ({"A": "a" * 64}, None),
        ({"A": None, "B": None}, None),
    ],
    ids=[
        "A against the computer",
        "B against the computer",
        "two people",
        "one waiting",
        "watched",
    ],
)
def test_the_person_against_the_computer_is_read_from_the_seats(seats, human):
    record = replace(played(0).record, seats=seats)
    assert asyncio.run(rb.Rebuilder().resume(record)).human == human


def test_a_move_out_of_turn_is_a_failure_of_a_resume():
    record = played(4).record
    record = spoiled(record, 1, side="A")
    with pytest.raises(rb.RebuildFailure, match=r"refused ply 1, A .*B was to move"):
        asyncio.run(rb.Rebuilder().resume(record))


def test_a_game_from_the_store_is_rebuilt(tmp_path):
    session = GameSession(depth=1, human=None, room="sala-1")
    writes: list[st.Write] = [
        st.NewGame("g1", "sala-1", "watch", 1, 200, rb.deal_of(session.picture()), 0.0)
    ]
    for ply in range(9):
        if session.over:
            break
        played_ply = session.computer_move()
        writes.append(st.Move("g1", ply, played_ply.by, played_ply.move, session.picture(), 0.0))

    async def work():
        store = st.SQLiteStore(str(tmp_path / "games.sqlite3"))
        await store.open()
        try:
            await store.commit(writes)
            record = await store.unfinished("sala-1")
        finally:
            await store.close()
        assert record is not None
        return await rb.Rebuilder().rebuild(record)

    same_position(asyncio.run(work()), session.board)
