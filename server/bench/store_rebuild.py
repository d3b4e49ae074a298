"""What rebuilding stored games costs: boards dealt again until each game's deal comes up,
then its moves replayed (rebuild.py).

    taskset -c 3 python server/bench/store_rebuild.py                  30 alone, 1,000 together
    taskset -c 3 python server/bench/store_rebuild.py --rounds 5 --alone 50 --together 2000

Each game is a fresh deal with up to 30 moves, each a random legal move, as the store keeps it.
A round rebuilds --alone games one at a time (each its own stream of deals: the median, the
99th percentile and the most), then --together games from one stream, timed as a whole with the
deals it took. Bounded: --rounds, and --seconds in all.
"""

from __future__ import annotations

import argparse
import random
import statistics
import sys
import time

import kelmo
from kelmo_server import rebuild as rb
from kelmo_server import store as st
from kelmo_server.game import player_named


def stored_game(number: int, moves: int) -> st.GameRecord:
    board = kelmo.Board()
    deal = rb.deal_of(str(board))
    played = []
    for ply in range(moves):
        side = "AB"[ply % 2]
        legal = board.get_legal_moves(player_named(side))
        if not legal:
            break
        choice = random.choice(legal)
        board.play(choice, player_named(side), "bench")
        played.append(st.StoredMove(ply, side, choice, str(board), 0.0))
    return st.GameRecord(
        f"g{number}",
        "bench",
        "person",
        1,
        200,
        deal,
        0.0,
        None,
        None,
        None,
        len(played),
        {},
        tuple(played),
    )


def rebuilt(records: list[st.GameRecord]) -> None:
    for game, board in rb.rebuild_all(records).items():
        if not isinstance(board, kelmo.Board):
            raise AssertionError(f"{game}: {board}")


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="cost of rebuilding stored games",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--alone", type=int, default=30, help="games rebuilt one at a time")
    parser.add_argument("--together", type=int, default=1000, help="games rebuilt together")
    parser.add_argument(
        "--seconds", type=float, default=240.0, help="stop after the round that passes this"
    )
    arguments = parser.parse_args(argv)
    deadline = time.monotonic() + arguments.seconds
    alone: list[float] = []
    together: list[float] = []
    for round_number in range(arguments.rounds):
        spent = []
        for number in range(arguments.alone):
            record = stored_game(number, random.randrange(31))
            start = time.perf_counter()
            rebuilt([record])
            spent.append(time.perf_counter() - start)
        alone += spent
        records = [stored_game(n, random.randrange(31)) for n in range(arguments.together)]
        start = time.perf_counter()
        stream = rb.DealStream()
        boards = rb.rebuild_all(records, stream)
        together.append(time.perf_counter() - start)
        assert all(isinstance(board, kelmo.Board) for board in boards.values())
        print(
            f"round {round_number + 1}: {arguments.alone} alone: median"
            f" {statistics.median(spent) * 1e3:.0f} ms, p99 {percentile(spent, 0.99) * 1e3:.0f} ms,"
            f" most {max(spent) * 1e3:.0f} ms; {arguments.together} together:"
            f" {together[-1]:.2f} s, {stream.deals:,} deals"
            f" ({stream.deals / rb.LAYOUTS:.1f} x {rb.LAYOUTS:,})",
            flush=True,
        )
        if time.monotonic() > deadline:
            print("stopped: --seconds reached")
            break
    print(
        f"\nall rounds: {len(alone)} alone: median {statistics.median(alone) * 1e3:.0f} ms,"
        f" p99 {percentile(alone, 0.99) * 1e3:.0f} ms; {arguments.together} together: median"
        f" {statistics.median(together):.2f} s (min {min(together):.2f}, max {max(together):.2f})"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
