"""Strength ladder of the computer's search depths: each depth plays the depth below it over
many games, and the scores add up to an Elo ladder relative to the shallowest depth.

    python server/bench/ladder.py                                   depths 1-6, 1,000 games each
    taskset -c 0-7 python server/bench/ladder.py --depths 1-7 --processes 8 --seed 1

Games come in pairs on one deal: the deeper side plays A (who moves first) in one game and B in
the other, so neither the deal nor the first move favours either depth. A board cannot be built
from a position and the module deals from its own unseeded generator, so a pair's deal is drawn
from --seed and then fresh boards are dealt until one shows it (a deal is one of 207,900
layouts, a fresh board costs about a microsecond). The seed therefore fixes the deals; the
games are those deals played out by deterministic searches, except where the search's hashing
keys, random in each process, make two positions compete for a table slot differently.

Each game is a kelmo_server.game.GameSession, so it ends as the servers' games do: when a
side has no card left, when the side to move has no legal move, when a position comes up the
third time with the same side to move, or after --max-plies moves; the side with more material
(10 a Normal, 15 a Figure card still on the board, face up or down) wins, equal material is a
draw. The searches are deterministic, so a position met again is a loop that would run to the
move limit with the same material: ending it at its third time changes no game's result.

The score of the deeper depth is wins + draws/2 over its games. Its 95% interval is the normal
approximation on the pairs' scores (each pair's mean of two games), so the interval accounts for
what the two games on one deal share. The Elo difference is -400*log10(1/s - 1), its interval the
same transform of the score's; the ladder adds the pairings' differences up, with an interval
from their standard errors (delta method) added in quadrature. Progress goes to stderr.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import statistics
import sys
import time
from collections.abc import Callable, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass

import kelmo
from kelmo_server import options
from kelmo_server.game import MAX_DEPTH, MOVE_LIMIT, REPETITION, GameSession, cell_fields

# The deck: 4 Normal and 2 Figure cards a side. Layouts a deal can take: 12! / (4! 2! 4! 2!).
DISTINCT_DEALS = math.factorial(12) // (math.factorial(4) * math.factorial(2)) ** 2
# Redealing gives up after this many boards; that happens with probability about e^-100.
REDEAL_LIMIT = 100 * DISTINCT_DEALS
Z95 = 1.959963984540054
DEFAULT_GAMES = 1000


@dataclass(frozen=True)
class Game:
    """One game as the deeper side saw it."""

    deeper: int
    deeper_side: str
    points: float
    reason: str
    plies: int
    deal: str


# -- dealing ------------------------------------------------------------------------------


def picture_with_fields(template: str, fields: Sequence[str]) -> str:
    """`template`, a board's picture, with its 12 cell fields replaced row by row: the inverse
    of cell_fields."""
    lines = template.split("\n")
    rows = [index for index, line in enumerate(lines) if index > 0 and line]
    per_row = len(fields) // len(rows)
    for number, index in enumerate(rows):
        row_fields = fields[number * per_row : (number + 1) * per_row]
        lines[index] = lines[index][:2] + "".join(row_fields)
    return "\n".join(lines)


def seeded_deal(seed: int, deeper: int, pair: int) -> str:
    """The picture of pair `pair`'s deal in the pairing of `deeper` against deeper - 1: the
    cards of a fresh deal in an order drawn from `seed`, `deeper` and `pair` alone, so it is the
    same in whichever process plays it."""
    template = str(kelmo.Board())
    # Sorted first: the template's own order is the module's random deal.
    fields = sorted(cell_fields(template))
    random.Random(f"{seed}/{deeper}/{pair}").shuffle(fields)
    return picture_with_fields(template, fields)


def board_dealt(picture: str) -> kelmo.Board:
    """A fresh board whose deal is `picture`, dealt again and again until it comes up."""
    for _ in range(REDEAL_LIMIT):
        board = kelmo.Board()
        if str(board) == picture:
            return board
    raise RuntimeError(f"no board in {REDEAL_LIMIT} deals showed\n{picture}")


# -- one game -----------------------------------------------------------------------------


def play_game(
    board: kelmo.Board, depth_of: dict[str, int], max_plies: int
) -> tuple[str, dict[str, int], int]:
    """Plays the fresh `board` out, each side searching at its own depth (`depth_of` by
    "A"/"B"), A first; returns how it ended, the material and the number of moves."""
    session = GameSession(max_plies=max_plies, human=None, depths=depth_of, board=board)
    session.play_computer()
    outcome = session.outcome()
    assert outcome is not None
    return outcome.reason, outcome.material, session.plies


def points(totals: dict[str, int], side: str) -> float:
    """What the game's material gives `side` ("A"/"B"): 1 for more, 0.5 for equal, 0 for less."""
    mine, theirs = totals[side], totals["B" if side == "A" else "A"]
    return 1.0 if mine > theirs else 0.5 if mine == theirs else 0.0


def play_pair(seed: int, deeper: int, pair: int, max_plies: int) -> tuple[Game, Game]:
    """Pair `pair` of the pairing `deeper` against deeper - 1: one deal played twice, the
    deeper side as A in the first game and as B in the second."""
    deal = seeded_deal(seed, deeper, pair)
    games = []
    for deeper_side in ("A", "B"):
        shallower_side = "B" if deeper_side == "A" else "A"
        depth_of = {deeper_side: deeper, shallower_side: deeper - 1}
        reason, totals, plies = play_game(board_dealt(deal), depth_of, max_plies)
        games.append(Game(deeper, deeper_side, points(totals, deeper_side), reason, plies, deal))
    return games[0], games[1]


# -- statistics ---------------------------------------------------------------------------


def elo(score: float) -> float:
    """The Elo difference that an expected score `score` (0 to 1) implies."""
    if score <= 0.0:
        return -math.inf
    if score >= 1.0:
        return math.inf
    return -400.0 * math.log10(1.0 / score - 1.0)


def elo_slope(score: float) -> float:
    """d elo / d score, for the delta method."""
    if not 0.0 < score < 1.0:
        return math.inf
    return 400.0 / (math.log(10.0) * score * (1.0 - score))


@dataclass(frozen=True)
class Pairing:
    deeper: int
    games: tuple[Game, ...]

    @property
    def count(self) -> int:
        return len(self.games)

    def tally(self, side: str | None = None) -> tuple[int, int, int]:
        """Wins, draws and losses of the deeper side (on `side` only, when given)."""
        chosen = [g.points for g in self.games if side is None or g.deeper_side == side]
        return chosen.count(1.0), chosen.count(0.5), chosen.count(0.0)

    @property
    def score(self) -> float:
        return statistics.fmean(g.points for g in self.games)

    @property
    def score_error(self) -> float:
        """Standard error of the score, from the pairs' scores (games 2k and 2k + 1)."""
        pairs = [
            (first.points + second.points) / 2
            for first, second in zip(self.games[::2], self.games[1::2], strict=True)
        ]
        return statistics.stdev(pairs) / math.sqrt(len(pairs))

    def score_interval(self) -> tuple[float, float]:
        half = Z95 * self.score_error
        return max(0.0, self.score - half), min(1.0, self.score + half)

    @property
    def elo(self) -> float:
        return elo(self.score)

    def elo_interval(self) -> tuple[float, float]:
        low, high = self.score_interval()
        return elo(low), elo(high)

    @property
    def elo_error(self) -> float:
        return elo_slope(self.score) * self.score_error


def ladder(pairings: Sequence[Pairing]) -> list[tuple[int, float, float]]:
    """(depth, Elo relative to the shallowest depth, half width of its 95% interval), from the
    shallowest depth up; `pairings` in order of depth."""
    rungs = [(pairings[0].deeper - 1, 0.0, 0.0)]
    total, variance = 0.0, 0.0
    for pairing in pairings:
        total += pairing.elo
        variance += pairing.elo_error**2
        rungs.append((pairing.deeper, total, Z95 * math.sqrt(variance)))
    return rungs


# -- output -------------------------------------------------------------------------------


def signed(value: float) -> str:
    if math.isnan(value):
        # A ladder over one pairing won by every game and one lost by every game.
        return "n/a"
    if not math.isfinite(value):
        return "+inf" if value > 0 else "-inf"
    # Rounded first, so that -0.3 and +0.2 both read "+0".
    return f"{round(value):+d}"


def report(pairings: Sequence[Pairing], seed: int, max_plies: int, seconds: float) -> str:
    lines = [
        f"kelmo depth ladder: seed {seed}, at most {max_plies} moves a game, {seconds:.0f} s",
        "",
        "Each deal is played twice, the deeper side once as A (moves first) and once as B;"
        " the seed fixes the deals (drawn from it, then dealt again by the module until they"
        " come up), not the module's own unseeded generator.",
        "Score: wins + draws/2 of the deeper side; 95% interval: normal approximation on the"
        " scores of the pairs of games on one deal. Elo: -400*log10(1/s - 1).",
        "",
        "| pairing | games | win-draw-loss | as A | as B | score (95% CI) | Elo (95% CI) "
        "| move limit | repeated | moves/game |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for p in pairings:
        low, high = p.score_interval()
        elo_low, elo_high = p.elo_interval()
        limited = sum(g.reason == MOVE_LIMIT for g in p.games)
        repeated = sum(g.reason == REPETITION for g in p.games)
        plies = statistics.fmean(g.plies for g in p.games)
        lines.append(
            f"| {p.deeper} vs {p.deeper - 1} | {p.count} | {'-'.join(map(str, p.tally()))} "
            f"| {'-'.join(map(str, p.tally('A')))} | {'-'.join(map(str, p.tally('B')))} "
            f"| {p.score:.3f} ({low:.3f}-{high:.3f}) "
            f"| {signed(p.elo)} ({signed(elo_low)} to {signed(elo_high)}) "
            f"| {limited} | {repeated} | {plies:.1f} |"
        )
    lines += [
        "",
        "Ladder: Elo relative to depth "
        f"{pairings[0].deeper - 1}, the pairings' differences added up (95% interval: their"
        " standard errors by the delta method, in quadrature).",
        "",
        "| depth | Elo | 95% CI |",
        "|---|---|---|",
    ]
    for depth, total, half in ladder(pairings):
        interval = "-" if half == 0.0 else f"±{half:.0f}" if math.isfinite(half) else "±inf"
        lines.append(f"| {depth} | {signed(total)} | {interval} |")
    return "\n".join(lines)


# -- the run ------------------------------------------------------------------------------


def depth_range(text: str) -> range:
    """An argparse type: "LOW-HIGH", two depths or more, the lowest at least 1."""
    low, dash, high = text.partition("-")
    if not (dash and low.isdigit() and high.isdigit()):
        raise argparse.ArgumentTypeError(f"must be LOW-HIGH, such as 1-6, not {text!r}")
    if not 1 <= int(low) < int(high) <= MAX_DEPTH:
        raise argparse.ArgumentTypeError(
            f"must go from 1 or more up to a greater depth of at most {MAX_DEPTH}, not {text}"
        )
    return range(int(low), int(high) + 1)


def even_games(text: str) -> int:
    """An argparse type: games a pairing plays, an even number of at least 4 (two pairs, the
    fewest that give a spread)."""
    value = options.bounded_int(4)(text)
    if value % 2:
        raise argparse.ArgumentTypeError(f"must be even (games come in pairs), not {value}")
    return value


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    return options.parser(
        "kelmo depth ladder: each depth plays the depth below it",
        options.Option(
            ("--depths",),
            "the depths to rank, LOW-HIGH; each from LOW + 1 up plays the one below",
            default=depth_range("1-6"),
            type=depth_range,
        ),
        options.Option(("--games",), "games each pairing plays", DEFAULT_GAMES, even_games),
        options.Option(
            ("--processes",),
            "worker processes playing the games",
            default=os.cpu_count() or 1,
            type=options.bounded_int(1, 1024),
        ),
        options.Option(
            ("--seed",),
            "the seed the deals are drawn from (default: a fresh one, printed)",
            type=options.bounded_int(0),
        ),
        options.MAX_PLIES,
    ).parse_args(argv)


def play_ladder(
    depths: range,
    games: int,
    processes: int,
    seed: int,
    max_plies: int,
    progress: Callable[[str], None],
) -> list[Pairing]:
    pairs = games // 2
    played: dict[int, list[tuple[int, tuple[Game, Game]]]] = {d: [] for d in depths[1:]}
    total = pairs * len(played)
    done = 0
    started = time.monotonic()
    with ProcessPoolExecutor(processes) as pool:
        # The deepest pairings first: their games take longest, so none is left to run alone.
        futures = {
            pool.submit(play_pair, seed, deeper, pair, max_plies): (deeper, pair)
            for deeper in reversed(depths[1:])
            for pair in range(pairs)
        }
        for future in as_completed(futures):
            deeper, pair = futures[future]
            played[deeper].append((pair, future.result()))
            done += 1
            if len(played[deeper]) == pairs or done * 20 // total != (done - 1) * 20 // total:
                finished = [str(d) for d in reversed(depths[1:]) if len(played[d]) == pairs]
                progress(
                    f"ladder: {2 * done}/{2 * total} games, {time.monotonic() - started:.0f} s;"
                    f" pairings done (deeper depth): {', '.join(finished) or 'none'}"
                )
    return [
        Pairing(deeper, tuple(g for _, pair in sorted(played[deeper]) for g in pair))
        for deeper in depths[1:]
    ]


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(argv)
    seed = random.SystemRandom().randrange(2**32) if args.seed is None else args.seed
    started = time.monotonic()
    pairings = play_ladder(
        args.depths,
        args.games,
        args.processes,
        seed,
        args.max_plies,
        lambda line: print(line, file=sys.stderr, flush=True),
    )
    print(report(pairings, seed, args.max_plies, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
