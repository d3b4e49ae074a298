#!/usr/bin/env python3
"""Play kelmo in the terminal against the computer, or watch it play itself.

    python examples/play.py                  you are A, the computer B at depth 4
    python examples/play.py --side B --depth 6
    python examples/play.py --self-play      computer against computer, no input

Moves are typed in the board's notation: "B3" plays or removes the card on B3, "A1C4" turns C4
with the Figure on A1. Player A moves first. The game ends when one side has no card left, when
the side to move has no legal move, or after --max-plies moves; the winner is the side with more
material on the board (10 per Normal card, 15 per Figure).
"""

from __future__ import annotations

import argparse
import sys

from kelmo_game import (
    DEFAULT_DEPTH,
    DEFAULT_MAX_PLIES,
    MAX_DEPTH,
    GameSession,
    player_named,
)

# The room server reads the deal and counts material with these until it moves onto the session.
from kelmo_game import Card as Card
from kelmo_game import material as material
from kelmo_game import name as name
from kelmo_game import other as other
from kelmo_game import read_deal as read_deal


def ask_move(game: GameSession) -> str | None:
    """Reads moves until the session accepts one; None at the end of input."""
    while True:
        try:
            text = input(f"Your move ({name(game.to_move)}): ").strip()
        except EOFError:
            return None
        if text in ("?", "help"):
            print("Legal moves:", " ".join(game.legal_moves()))
            continue
        rejection = game.play(text)
        if rejection is not None:
            print(rejection.message)
            continue
        return text


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", choices=["A", "B"], default="A", help="the side you play")
    parser.add_argument(
        "--depth", type=int, default=DEFAULT_DEPTH, help="the computer's search depth"
    )
    parser.add_argument("--self-play", action="store_true", help="computer against computer")
    parser.add_argument(
        "--max-plies",
        type=int,
        default=DEFAULT_MAX_PLIES,
        help="end the game after this many moves",
    )
    args = parser.parse_args(argv)
    if not 1 <= args.depth <= MAX_DEPTH:
        parser.error(f"--depth must be between 1 and {MAX_DEPTH}")
    if args.max_plies < 1:
        parser.error("--max-plies must be 1 or more")

    human = None if args.self_play else player_named(args.side)
    game = GameSession(args.depth, args.max_plies, human, "terminal")
    print(game.picture())
    while not game.over:
        if game.human_to_move:
            if ask_move(game) is None:
                print("\nGame abandoned.")
                return 0
        else:
            ply = game.computer_move()
            print(f"Computer ({ply.by}) plays {ply.move}")
        print(game.picture())

    outcome = game.outcome()
    assert outcome is not None
    totals = outcome.material
    print(f"Game over: {outcome.reason}. Material: A {totals['A']}, B {totals['B']}.")
    print("It is a draw." if outcome.winner is None else f"{outcome.winner_name} wins.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
