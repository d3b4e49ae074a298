"""server/bench/ladder.py, the depth ladder: its games end as a GameSession's do, each deal is
played from both sides, and its score and Elo arithmetic."""

from __future__ import annotations

import importlib.util
import math
import os
import re
import subprocess
import sys
from typing import Any

import pytest
from support import HANG_GUARD, SERVER_TREE

from kelmo_server import game as kg

LADDER_PATH = os.path.join(SERVER_TREE, "bench", "ladder.py")


def load_ladder() -> Any:
    spec = importlib.util.spec_from_file_location("ladder", LADDER_PATH)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["ladder"] = module
    spec.loader.exec_module(module)
    return module


ladder = load_ladder()


def games_of(points: list[float]) -> tuple[object, ...]:
    """Games of depth 2 against 1 with the deeper side's `points`, sides alternating A, B."""
    return tuple(
        ladder.Game(2, "AB"[index % 2], value, kg.NO_CARD_LEFT, 10, "")
        for index, value in enumerate(points)
    )


# -- score and Elo ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("score", "expected"),
    [
        (0.5, 0.0),
        (0.64, 100.0),
        (0.76, 200.0),
        (0.36, -100.0),
        (0.9090909, 400.0),
        (0.0, -math.inf),
        (1.0, math.inf),
    ],
)
def test_elo_of_a_score(score: float, expected: float) -> None:
    assert ladder.elo(score) == pytest.approx(expected, abs=0.5)


def test_a_pairing_scores_by_its_pairs_of_games() -> None:
    # Pairs score 0.5, 1, 0.5, 0.5: mean 0.625, standard deviation 0.25, standard error 0.125.
    pairing = ladder.Pairing(2, games_of([1, 0, 1, 1, 0.5, 0.5, 0, 1]))
    assert pairing.tally() == (4, 2, 2)
    assert pairing.tally("A") == (2, 1, 1)
    assert pairing.tally("B") == (2, 1, 1)
    assert pairing.score == 0.625
    assert pairing.score_error == pytest.approx(0.125)
    low, high = pairing.score_interval()
    assert (low, high) == pytest.approx((0.625 - 1.96 * 0.125, 0.625 + 1.96 * 0.125), abs=1e-3)
    assert pairing.elo_interval() == pytest.approx((ladder.elo(low), ladder.elo(high)))
    # The delta method: d/ds of -400 log10(1/s - 1) is 400 / (ln 10 s (1 - s)).
    assert pairing.elo_error == pytest.approx(0.125 * 400 / (math.log(10) * 0.625 * 0.375))


def test_a_score_interval_stays_within_0_and_1() -> None:
    pairing = ladder.Pairing(2, games_of([1, 1, 1, 1, 1, 1, 1, 0]))
    assert pairing.score_interval()[1] == 1.0


def test_the_ladder_adds_the_differences_up() -> None:
    first = ladder.Pairing(2, games_of([1, 0, 1, 1, 0.5, 0.5, 0, 1]))
    second = ladder.Pairing(3, games_of([1, 1, 0, 1, 1, 0, 0.5, 1]))
    rungs = ladder.ladder([first, second])
    assert [depth for depth, _, _ in rungs] == [1, 2, 3]
    assert rungs[0][1:] == (0.0, 0.0)
    assert rungs[1][1] == pytest.approx(first.elo)
    assert rungs[2][1] == pytest.approx(first.elo + second.elo)
    assert rungs[2][2] == pytest.approx(
        1.96 * math.hypot(first.elo_error, second.elo_error), rel=1e-3
    )


# -- the games ----------------------------------------------------------------------------


@pytest.mark.parametrize(("depth", "max_plies"), [(1, 200), (2, 200), (3, 200), (2, 5), (3, 0)])
def test_a_game_ends_as_a_session_ends(depth: int, max_plies: int) -> None:
    for _ in range(6):
        session = kg.GameSession(depth=depth, max_plies=max_plies, human=None)
        deal = session.picture()
        session.play_computer()
        outcome = session.outcome()
        assert outcome is not None
        board = ladder.board_dealt(deal)
        reason, totals, plies = ladder.play_game(board, {"A": depth, "B": depth}, max_plies)
        assert (reason, totals, plies) == (outcome.reason, outcome.material, session.plies)
        assert str(board) == session.picture()


@pytest.mark.parametrize(
    ("totals", "side", "expected"),
    [
        ({"A": 30, "B": 20}, "A", 1.0),
        ({"A": 30, "B": 20}, "B", 0.0),
        ({"A": 0, "B": 15}, "B", 1.0),
        ({"A": 25, "B": 25}, "A", 0.5),
        ({"A": 25, "B": 25}, "B", 0.5),
    ],
)
def test_points_go_to_the_side_with_more_material(
    totals: dict[str, int], side: str, expected: float
) -> None:
    assert ladder.points(totals, side) == expected


def test_a_pair_plays_one_deal_from_both_sides() -> None:
    first, second = ladder.play_pair(seed=5, deeper=3, pair=0, max_plies=200)
    assert (first.deeper_side, second.deeper_side) == ("A", "B")
    assert first.deal == second.deal == ladder.seeded_deal(5, 3, 0)
    assert {first.deeper, second.deeper} == {3}
    # The deal is that of a fresh board: every card face up, six a side.
    cards = kg.read_deal(first.deal)
    assert sorted(kg.name(card.owner) for card in cards) == ["A"] * 6 + ["B"] * 6


def test_deals_follow_the_seed_alone() -> None:
    deals = {ladder.seeded_deal(11, 4, pair) for pair in range(8)}
    assert len(deals) == 8
    assert {ladder.seeded_deal(11, 4, pair) for pair in range(8)} == deals
    assert str(ladder.board_dealt(ladder.seeded_deal(11, 4, 0))) == ladder.seeded_deal(11, 4, 0)
    assert ladder.seeded_deal(12, 4, 0) != ladder.seeded_deal(11, 4, 0)


def test_the_deeper_side_alternates_over_a_pairing() -> None:
    (pairing,) = ladder.play_ladder(range(1, 3), 8, 2, 3, 200, lambda line: None)
    assert [g.deeper_side for g in pairing.games] == ["A", "B"] * 4
    # Games 2k and 2k + 1 share a deal; pairs differ.
    deals = [g.deal for g in pairing.games]
    assert deals[::2] == deals[1::2]
    assert len(set(deals)) == 4


# -- the command --------------------------------------------------------------------------


def table(output: str, header: str) -> list[list[str]]:
    """The rows of the markdown table whose header starts with `header`, cell by cell."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {header} |"))
    rows = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def tally(cell: str) -> list[int]:
    return [int(count) for count in cell.split("-")]


def test_the_command_prints_counts_that_add_up() -> None:
    result = subprocess.run(
        [sys.executable, LADDER_PATH, "--depths", "1-3", "--games", "6", "--processes", "2"],
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    assert "ladder: 12/12 games" in result.stderr
    assert re.search(r"seed \d+", result.stdout)
    pairings = table(result.stdout, "pairing")
    assert [row[0] for row in pairings] == ["2 vs 1", "3 vs 2"]
    for row in pairings:
        games = int(row[1])
        wins, draws, losses = tally(row[2])
        as_a, as_b = tally(row[3]), tally(row[4])
        assert games == 6 and wins + draws + losses == games
        assert sum(as_a) == sum(as_b) == games // 2
        assert [a + b for a, b in zip(as_a, as_b)] == [wins, draws, losses]
        assert float(row[5].split()[0]) == pytest.approx((wins + draws / 2) / games, abs=5e-4)
        assert int(row[7]) <= games
    rungs = table(result.stdout, "depth")
    assert [row[0] for row in rungs] == ["1", "2", "3"]
    assert rungs[0][1:] == ["+0", "-"]
    differences = [float(row[6].split()[0]) for row in pairings]
    assert rungs[1][1] == pairings[0][6].split()[0]
    climbed = differences[0] + differences[1]
    if math.isnan(climbed):
        assert rungs[2][1] == "n/a"
    else:
        assert float(rungs[2][1]) == pytest.approx(climbed, abs=1)


@pytest.mark.parametrize(
    ("arguments", "complaint"),
    [
        (["--depths", "3-3"], "argument --depths"),
        (["--depths", "0-2"], "argument --depths"),
        (["--depths", "5-2"], "argument --depths"),
        (["--depths", "1-x"], "argument --depths"),
        (["--games", "7"], "argument --games: must be even"),
        (["--games", "2"], "argument --games: must be 4 or more"),
        (["--processes", "0"], "argument --processes"),
    ],
)
def test_the_command_refuses_a_bad_option(
    arguments: list[str], complaint: str, capsys: pytest.CaptureFixture[str]
) -> None:
    with pytest.raises(SystemExit) as stopped:
        ladder.main(arguments)
    assert stopped.value.code == 2
    assert complaint in capsys.readouterr().err


@pytest.mark.parametrize(
    "value, shown",
    [
        (-0.3, "+0"),
        (0.2, "+0"),
        (-0.6, "-1"),
        (95.4, "+95"),
        (math.inf, "+inf"),
        (-math.inf, "-inf"),
        (math.nan, "n/a"),
    ],
)
def test_elo_differences_are_shown_signed_and_never_as_minus_zero(value, shown):
    assert ladder.signed(value) == shown
