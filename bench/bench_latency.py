"""Latency of play_bot by depth: how long one call takes, median and tail, as a server sees it.

For each depth from 0 to 8, consecutive play_bot calls are timed one by one, in two ways:
  - one board: the same board and player every call, as a single game that keeps asking;
  - round robin: a pool of boards at different stages of play, one call on each in turn, as a
    server with many rooms calls it.
The table gives the median, the 99th and 99.9th percentiles (nearest rank) and the maximum of
each series, and the maximum over the median. The garbage collector is off while a series
runs, so that its pauses are not charged to the module. Each series runs until it has
--calls calls or has used --budget seconds, whichever comes first; the number of calls is in
the table, and a percentile taken over fewer than 1,000 calls is close to the maximum.

After it comes the call table of bench_calls.py: each kelmo call against a builtin call of the
same shape, as ratios measured in the same run.

Usage: python bench/bench_latency.py [--budget SECONDS] [--calls N] [--max-depth D]
"""

from __future__ import annotations

import argparse
import gc
import math
import random
import time

# Run as a script, so its own folder is first on the path.
import bench_calls

import kelmo

PLAYERS = (kelmo.Player.A, kelmo.Player.B)
POOL_SIZE = 500


def played_board(rng: random.Random, plies: int) -> tuple[kelmo.Board, kelmo.Player]:
    """A new board after `plies` random legal moves, players taking turns, and the player to
    move next; stops early where that player would have no move."""
    board = kelmo.Board()
    turn = 0
    for _ in range(plies):
        moves = board.get_legal_moves(PLAYERS[turn])
        if not moves:
            break
        board.play(rng.choice(moves), PLAYERS[turn], "bench")
        turn ^= 1
    if not board.get_legal_moves(PLAYERS[turn]):
        turn ^= 1
    return board, PLAYERS[turn]


def series(positions, depth: int, calls: int, budget: float) -> list[int]:
    """Nanoseconds of consecutive play_bot(player, depth) calls, cycling through `positions`."""
    times = []
    clock = time.perf_counter_ns
    deadline = clock() + int(budget * 1e9)
    count = len(positions)
    gc.disable()
    try:
        for i in range(calls):
            board, player = positions[i % count]
            start = clock()
            board.play_bot(player, depth)
            end = clock()
            times.append(end - start)
            if end > deadline:
                break
    finally:
        gc.enable()
    return times


def nearest_rank(ordered: list[int], fraction: float) -> int:
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def show(ns: float) -> str:
    if ns < 1e3:
        return f"{ns:.0f} ns"
    if ns < 1e6:
        return f"{ns / 1e3:.1f} us"
    return f"{ns / 1e6:.2f} ms"


def print_latency_table(budget: float, calls: int, max_depth: int) -> None:
    rng = random.Random(20260101)
    # Fresh boards up to late middle games: different layouts and amounts of material.
    pool = [played_board(rng, rng.randrange(0, 9)) for _ in range(POOL_SIZE)]
    modes = [("one board", pool[:1]), (f"{POOL_SIZE} boards", pool)]
    header = (
        f"{'depth':>5}  {'boards':<11} {'calls':>6} {'median':>10} {'p99':>10} {'p99.9':>10}"
        f" {'max':>10} {'max/median':>11}"
    )
    print(f"play_bot latency per call (budget {budget:g} s or {calls} calls per row)")
    print(header)
    print("-" * len(header))
    for depth in range(max_depth + 1):
        for label, positions in modes:
            # One untimed pass makes every board's first call as warm as the later ones.
            for board, player in positions[:50]:
                board.play_bot(player, min(depth, 1))
            times = sorted(series(positions, depth, calls, budget))
            median = nearest_rank(times, 0.5)
            print(
                f"{depth:>5}  {label:<11} {len(times):>6} {show(median):>10}"
                f" {show(nearest_rank(times, 0.99)):>10} {show(nearest_rank(times, 0.999)):>10}"
                f" {show(times[-1]):>10} {times[-1] / median:>10.1f}x"
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budget", type=float, default=1.0, help="seconds per row at most")
    parser.add_argument("--calls", type=int, default=5000, help="calls per row at most")
    parser.add_argument("--max-depth", type=int, default=8, help="deepest depth measured")
    parser.add_argument("--repeat", type=int, default=3, help="timeit repeats of the call table")
    args = parser.parse_args()
    print_latency_table(args.budget, args.calls, args.max_depth)
    print()
    bench_calls.print_call_table(args.repeat)


if __name__ == "__main__":
    main()
