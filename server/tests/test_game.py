"""kelmo_server.game, the game session every front end shares, checked against the rules
model followed from the fresh deal."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from support import REPOSITORY

import kelmo
from kelmo_server import game as kg
from kelmo_testing import boardmodel as bm

MESSAGES = (
    bm.BAD_COORD,
    bm.NO_CARD,
    bm.OPPONENT_UP,
    bm.NEEDS_TARGET,
    bm.BAD_ORIGIN,
    bm.BAD_TARGET,
    bm.SAME_CELL,
    bm.ORIGIN_NOT_UP,
    bm.NOT_YOURS,
    bm.NOT_A_FIGURE,
    bm.NO_TARGET,
    bm.BAD_FORMAT,
)


def told(cells, by: str, move: str, viewer: str = "A") -> str:
    """The model's words for `move` of `by` on `cells`, as the player of `viewer` reads them."""
    if len(move) == 4:
        return f"{by} turned {move[2:]} with the Figure on {move[:2]}"
    state, owner, kind = cells[bm.INDEX[move]]
    if state == bm.UP:
        return f"{by} played {move}"
    whose = "your" if owner == viewer else "its own" if owner == by else f"{owner}'s"
    return f"{by} took {whose} face-down {'Figure' if kind == 'F' else 'Normal'} on {move}"


class Follower:
    """The model's view of a session: the position and the turn, followed move by move."""

    def __init__(self, game: kg.GameSession) -> None:
        self.game = game
        self.cells = bm.parse(game.picture())
        assert all(state == bm.UP for state, _, _ in self.cells)
        self.to_move = "A"
        self.moves: list[tuple[str, str]] = []
        # Each position met so far, the rendering and the side to move, with how often.
        self.seen = {(bm.render(self.cells), "A"): 1}

    def follow(self, plies: list[kg.Ply]) -> None:
        for ply in plies:
            assert ply.by == self.to_move
            assert bm.verdict(self.cells, ply.move, ply.by) is None, ply
            assert ply.words(viewer="A") == told(self.cells, ply.by, ply.move)
            self.cells = bm.apply(self.cells, ply.move)
            self.moves.append((ply.by, ply.move))
            self.to_move = bm.other(self.to_move)
            position = (bm.render(self.cells), self.to_move)
            self.seen[position] = self.seen.get(position, 0) + 1
        self.check()

    def check(self) -> None:
        game, cells = self.game, self.cells
        assert game.picture() == bm.render(cells)
        assert kg.name(game.to_move) == self.to_move
        assert [(p.by, p.move) for p in game.history] == self.moves
        assert game.plies == len(self.moves)
        a, b = bm.material(cells, "A")
        assert game.material() == {"A": a, "B": b}
        assert [(s.name, s.state, s.owner, s.kind) for s in game.squares()] == [
            (square, {bm.UP: "up", bm.DOWN: "down", bm.EMPTY: "empty"}[state], owner, kind)
            for square, (state, owner, kind) in zip(bm.NAMES, cells, strict=True)
        ]
        legal = bm.legal_strings(cells, self.to_move)
        if 0 in (a, b):
            expected = kg.NO_CARD_LEFT
        elif not legal:
            expected = f"{self.to_move} has no legal move"
        elif self.seen[(bm.render(cells), self.to_move)] >= 3:
            expected = "the same position came up 3 times"
        elif len(self.moves) >= game.max_plies:
            expected = kg.MOVE_LIMIT
        else:
            expected = None
        outcome = game.outcome()
        assert game.over == (expected is not None)
        if expected is None:
            assert outcome is None
            assert game.legal_moves() == legal
            return
        assert outcome is not None
        assert game.legal_moves() == []
        assert (outcome.reason, outcome.material) == (expected, {"A": a, "B": b})
        assert outcome.winner_name == (None if a == b else "A" if a > b else "B")
        assert outcome.winner == (None if a == b else bm.member(outcome.winner_name or "A"))


def play_out(game: kg.GameSession, follower: Follower, pick) -> None:
    follower.follow(game.play_computer())
    while not game.over:
        move = pick(game.legal_moves())
        assert game.play(move) is None
        follower.follow([game.history[-1]])
        follower.follow(game.play_computer())


@pytest.mark.parametrize(
    "human, depth, max_plies, pick",
    [
        ("A", 1, 200, lambda legal: legal[0]),
        ("B", 2, 200, lambda legal: legal[-1]),
        ("A", 3, 7, lambda legal: legal[len(legal) // 2]),
        (None, 2, 200, None),
        (None, 1, 1, None),
    ],
    ids=["A-first-move", "B-last-move", "short-game", "self-play", "one-ply"],
)
def test_a_whole_game_follows_the_rules(human, depth, max_plies, pick):
    game = kg.GameSession(depth, max_plies, None if human is None else bm.member(human))
    follower = Follower(game)
    follower.check()
    play_out(game, follower, pick)
    assert game.over
    assert len(follower.moves) <= max_plies
    with pytest.raises(kg.GameOver):
        game.play(follower.moves[-1][1])
    with pytest.raises(kg.GameOver):
        game.computer_move()
    follower.check()


def test_a_side_with_no_card_left_loses():
    # A player who always plays their first legal move against a depth-3 search: the game
    # nearly always ends with one side's cards all gone, most often the player's.
    for _ in range(20):
        game = kg.GameSession(3, 200, kelmo.Player.B)
        follower = Follower(game)
        play_out(game, follower, lambda legal: legal[0])
        outcome = game.outcome()
        assert outcome is not None
        if outcome.reason == kg.NO_CARD_LEFT:
            break
    assert outcome.reason == kg.NO_CARD_LEFT
    loser = "A" if outcome.material["A"] == 0 else "B"
    winner = "B" if loser == "A" else "A"
    assert outcome.material[loser] == 0 < outcome.material[winner]
    assert outcome.winner == bm.member(winner) and outcome.winner_name == winner


def test_no_moves_at_all_is_a_drawn_game():
    game = kg.GameSession(max_plies=0)
    follower = Follower(game)
    follower.check()
    assert game.outcome() == kg.Outcome(kg.MOVE_LIMIT, {"A": 70, "B": 70}, None)


def roles(game: kg.GameSession) -> dict[str, str]:
    """The squares of the deal by role, whatever the deal: "a1" and "a2" A's Figures, "b1"
    and "b2" B's, "nb" B's first Normal."""
    of = {
        (owner, kind): [s.name for s in game.squares() if (s.owner, s.kind) == (owner, kind)]
        for owner in "AB"
        for kind in "NF"
    }
    return {
        "a1": of["A", "F"][0],
        "a2": of["A", "F"][1],
        "b1": of["B", "F"][0],
        "b2": of["B", "F"][1],
        "nb": of["B", "N"][0],
    }


# Moves by role, A first. Figures turning each other over come back to the same cells on every
# deal: after B's moves in the first script, the cells of ply 1 with B to move are met again at
# plies 3 and 5.
REPEATING = [
    pytest.param("a1b1 b2a1 a1b2 b2a1 a1b2", None, id="figures-turn-each-other-over"),
    # A turns B's Normal over and takes it, then the Figures repeat with B 10 down.
    pytest.param("a1nb b1a1 nb b2a1 a2b1 b1a2 a2b1 b1a2", "A", id="decided-by-material"),
    # The cells after ply 1 come up again after plies 4 and 6, but with A to move, then B:
    # only their third time with A to move, at ply 8, ends the game.
    pytest.param("a1b1 b2a1 a1b1 b1b2 a2b1 b1a2 a2b1 b1a2", None, id="the-side-to-move-counts"),
]


@pytest.mark.parametrize("script, winner", REPEATING)
def test_a_position_met_the_third_time_ends_the_game(script, winner):
    game = kg.GameSession(human=None)
    follower = Follower(game)
    role = roles(game)
    moves = ["".join(role[r] for r in re.findall(r"[ab][12]|nb", word)) for word in script.split()]
    for move in moves[:-1]:
        assert game.play(move) is None
        follower.follow([game.history[-1]])
        assert not game.over
    assert game.play(moves[-1]) is None
    follower.follow([game.history[-1]])
    outcome = game.outcome()
    assert outcome is not None and outcome.reason == kg.REPETITION
    assert outcome.winner_name == winner
    assert kg.REPETITION in kg.PLAYED_OUT


def test_the_end_of_a_game_played_out_is_told_from_its_other_ends():
    sides = (kelmo.Player.A, kelmo.Player.B)
    played_out = {kg.NO_CARD_LEFT, kg.REPETITION, kg.MOVE_LIMIT, *map(kg.no_legal_move, sides)}
    assert kg.PLAYED_OUT == played_out
    assert not {*map(kg.left_the_game, sides), "the room closed"} & kg.PLAYED_OUT


@pytest.mark.parametrize("human", ["A", "B"])
def test_the_computer_replies_only_for_its_own_side(human):
    game = kg.GameSession(2, 200, bm.member(human))
    follower = Follower(game)
    first = game.play_computer()
    assert [p.by for p in first] == ([] if human == "A" else ["A"])
    follower.follow(first)
    assert game.human_to_move and kg.name(game.to_move) == human
    assert game.play_computer() == []
    assert game.play(game.legal_moves()[0]) is None
    follower.follow([game.history[-1]])
    assert not game.human_to_move
    reply = game.play_computer()
    assert [p.by for p in reply] == [bm.other(human)]
    follower.follow(reply)


# Every square and pair of squares, and texts that are no move at all.
CANDIDATES = bm.NAMES + bm.PAIRS + ("Z9", "a1", " A1", "A1 ", "A1-A4", "", "é", "A1é", "D1A1")


@pytest.mark.parametrize("human, opening", [("A", 0), ("B", 0), ("A", 4), ("B", 5)])
def test_a_rejected_move_leaves_the_session_unchanged(human, opening):
    game = kg.GameSession(2, 200, bm.member(human))
    follower = Follower(game)
    follower.follow(game.play_computer())
    for _ in range(opening):
        follower.follow([game.computer_move()])
    before = (game.picture(), game.to_move, game.history, game.legal_moves(), game.material())
    seen = set()
    for move in CANDIDATES:
        expected = bm.verdict(follower.cells, move, follower.to_move)
        if expected is None:
            continue
        rejection = game.play(move)
        assert rejection == kg.Rejection(move, expected)
        assert rejection.gloss == kg.GLOSSES[expected] != ""
        assert (game.picture(), game.to_move, game.history) == before[:3]
        assert (game.legal_moves(), game.material()) == before[3:]
        seen.add(expected)
    # A text with no UTF-8 form is no move at all: an error, as from Board.play itself.
    for text in ["\ud800", "A\udc80"]:
        with pytest.raises(UnicodeEncodeError):
            game.play(text)
        assert (game.picture(), game.to_move, game.history) == before[:3]
    follower.check()
    # The fresh deal hides no card and empties no square, so only three rules cannot apply.
    assert len(seen) >= 9


def test_every_rule_message_has_its_own_gloss():
    assert set(kg.GLOSSES) == set(MESSAGES)
    glosses = [kg.gloss(m) for m in MESSAGES]
    assert all(glosses) and len(set(glosses)) == len(glosses)
    assert kg.gloss("not a rule message") == ""


def test_the_glosses_are_the_documented_meanings():
    page = (Path(REPOSITORY) / "docs" / "api.md").read_text(encoding="utf-8")
    table = dict(re.findall(r"^\| (.+?) \| (.+?) \|$", page, re.MULTILINE))
    assert {m: table.get(m) for m in MESSAGES} == kg.GLOSSES


def test_cards_left_face_down_keep_their_owner_and_kind():
    # After a Normal card is played it and its neighbours turn over; the session still knows
    # whose they are, and the model agrees.
    game = kg.GameSession(1, 200, kelmo.Player.A)
    follower = Follower(game)
    normal = next(p.name for p in game.squares() if (p.owner, p.kind) == ("A", "N"))
    assert game.play(normal) is None
    follower.follow([game.history[-1]])
    assert {s.state for s in game.squares()} >= {"up", "down"}
    assert game.play(normal) is None  # taking a face-down card leaves an empty square
    follower.follow([game.history[-1]])
    assert "empty" in {s.state for s in game.squares()}


@pytest.mark.parametrize(
    "depth, max_plies",
    [(0, 10), (-1, 10), (True, 10), (2**32, 10), ("4", 10), (4, -1), (4, 1.5)],
)
def test_a_session_refuses_a_bad_depth_or_move_limit(depth, max_plies):
    with pytest.raises(ValueError):
        kg.GameSession(depth, max_plies)


def test_each_side_searches_at_its_own_depth_on_the_board_given():
    board = kelmo.Board()
    deal = str(board)
    depth_of = {"A": 1, "B": 5}
    game = kg.GameSession(3, 40, None, depths=depth_of, board=board)
    assert (game.board, game.picture()) == (board, deal)
    follower = Follower(game)
    told_apart = False
    while not game.over:
        side = game.to_move
        expected = board.play_bot(side, depth_of[kg.name(side)])
        told_apart = told_apart or expected != board.play_bot(side, game.depth)
        assert game.depth_of(side) == depth_of[kg.name(side)]
        ply = game.computer_move()
        assert ply.move == expected
        follower.follow([ply])
    # The moves of the default depth differed somewhere, so the depths were each side's own.
    assert told_apart


@pytest.mark.parametrize(
    "options",
    [
        {"depths": {"C": 2}},
        {"depths": {"A": 0}},
        {"depths": {"B": True}},
        {"depths": {"A": 2, "B": 2**32}},
        {"depths": {"A": "2"}},
        {"board": "not a board"},
        {"board": None, "depths": {"a": 3}},
    ],
)
def test_a_session_refuses_bad_depths_or_board(options):
    with pytest.raises(ValueError):
        kg.GameSession(**options)


def test_a_session_refuses_a_board_already_played_on():
    board = kelmo.Board()
    assert board.play(board.get_legal_moves(kelmo.Player.A)[0], kelmo.Player.A, "") is None
    with pytest.raises(ValueError, match="freshly dealt"):
        kg.GameSession(board=board)


@pytest.mark.parametrize("letter, player", [("A", kelmo.Player.A), ("B", kelmo.Player.B)])
def test_side_letters(letter, player):
    assert kg.player_named(letter) == player
    assert kg.name(player) == letter
    assert kg.other(kg.other(player)) == player and kg.other(player) != player


@pytest.mark.parametrize("letter", ["a", "C", "", "AB"])
def test_a_side_is_a_capital_letter(letter):
    with pytest.raises(ValueError):
        kg.player_named(letter)


def test_every_kind_of_move_is_told_in_words():
    # Self-played games until each action has been seen, each told as the model tells it.
    seen: set[str] = set()
    for _ in range(50):
        game = kg.GameSession(2, 60, None)
        follower = Follower(game)
        follower.follow(game.play_computer())
        seen.update(ply.action for ply in game.history)
        if seen >= {"played", "took", "turned"}:
            break
    assert seen == {"played", "took", "turned"}


def test_the_servers_moved_events_tell_each_move_to_the_players_side():
    from kelmo_server import logs, serving
    from kelmo_server.protocol import Join
    from kelmo_server.rooms import Rooms

    class Player:
        log = logs.get("test")

        def __init__(self) -> None:
            self.got: list[dict] = []

        def deliver(self, told: list[dict]) -> None:
            self.got.extend(told)

    # A game against the computer, the player on B, as both servers hold it.
    tables, player = Rooms(serving.Limits(max_plies=60)), Player()
    tables.join(player, "r", Join("r", 2, "B", kind="computer"), None)
    game = tables.rooms["r"].game
    # "joined" shows the deal; the computer, on A, has moved since.
    cells = bm.parse(player.got[0]["board"])
    while "r" in tables.rooms:
        tables.move(player, game.legal_moves()[0])
    moved = [e for e in player.got if e["event"] == "moved"]
    assert [(e["by"], e["move"]) for e in moved] == [(p.by, p.move) for p in game.history]
    for event in moved:
        # B's cards are "your" cards to the player of B.
        expected = told(cells, event["by"], event["move"], viewer="B")
        assert (event["action"], event["text"]) == (expected_action(cells, event["move"]), expected)
        cells = bm.apply(cells, event["move"])


def expected_action(cells, move: str) -> str:
    if len(move) == 4:
        return "turned"
    return "played" if cells[bm.INDEX[move]][0] == bm.UP else "took"
