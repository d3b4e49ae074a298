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
from dataclasses import dataclass

import kelmo

NORMAL_VALUE = 10
FIGURE_VALUE = 15


@dataclass(frozen=True)
class Card:
    owner: kelmo.Player
    card_type: kelmo.CardType


def cell_fields(board: kelmo.Board) -> list[str]:
    """The 12 bracketed fields of the rendering, row by row ("[ AN ]", "[XXXXXX]", "[  --  ]")."""
    fields: list[str] = []
    for line in str(board).splitlines()[1:]:
        row = line[2:]
        while row:
            end = row.index("]") + 1
            fields.append(row[:end])
            row = row[end:]
    return fields


def read_deal(board: kelmo.Board) -> list[Card]:
    """The cards of a freshly dealt board, all face up. Owners and types never change, so knowing
    them once lets the game count material later, when some cards are face down."""
    players = {"A": kelmo.Player.A, "B": kelmo.Player.B}
    types = {"N": kelmo.CardType.Normal, "F": kelmo.CardType.Figure}
    return [Card(players[f[2]], types[f[3]]) for f in cell_fields(board)]


def material(board: kelmo.Board, cards: list[Card]) -> dict[str, int]:
    totals = {"A": 0, "B": 0}
    for field, card in zip(cell_fields(board), cards, strict=True):
        if field != "[  --  ]":
            value = FIGURE_VALUE if card.card_type == kelmo.CardType.Figure else NORMAL_VALUE
            totals["A" if card.owner == kelmo.Player.A else "B"] += value
    return totals


def name(player: kelmo.Player) -> str:
    return "A" if player == kelmo.Player.A else "B"


def other(player: kelmo.Player) -> kelmo.Player:
    return kelmo.Player.B if player == kelmo.Player.A else kelmo.Player.A


def ask_move(board: kelmo.Board, player: kelmo.Player) -> str | None:
    """Reads moves until the board accepts one; None at the end of input."""
    while True:
        try:
            text = input(f"Your move ({name(player)}): ").strip()
        except EOFError:
            return None
        if text in ("?", "help"):
            print("Legal moves:", " ".join(board.get_legal_moves(player)))
            continue
        try:
            board.play(text, player, "terminal")
        except ValueError as rejection:
            print(rejection)
            continue
        return text


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", choices=["A", "B"], default="A", help="the side you play")
    parser.add_argument("--depth", type=int, default=4, help="the computer's search depth")
    parser.add_argument("--self-play", action="store_true", help="computer against computer")
    parser.add_argument(
        "--max-plies", type=int, default=200, help="end the game after this many moves"
    )
    args = parser.parse_args(argv)
    if not 1 <= args.depth <= 4294967295:
        parser.error("--depth must be between 1 and 4294967295")

    board = kelmo.Board()
    cards = read_deal(board)
    human = None if args.self_play else (kelmo.Player.A if args.side == "A" else kelmo.Player.B)
    to_move = kelmo.Player.A
    print(board)
    ended = "move limit reached"
    for _ in range(args.max_plies):
        totals = material(board, cards)
        if 0 in totals.values():
            ended = "a side has no card left"
            break
        if not board.get_legal_moves(to_move):
            ended = f"{name(to_move)} has no legal move"
            break
        if to_move == human:
            move = ask_move(board, to_move)
            if move is None:
                print("\nGame abandoned.")
                return 0
        else:
            move = board.play_bot(to_move, args.depth)
            board.play(move, to_move, "terminal")
            print(f"Computer ({name(to_move)}) plays {move}")
        print(board)
        to_move = other(to_move)

    totals = material(board, cards)
    print(f"Game over: {ended}. Material: A {totals['A']}, B {totals['B']}.")
    if totals["A"] == totals["B"]:
        print("It is a draw.")
    else:
        print(f"{'A' if totals['A'] > totals['B'] else 'B'} wins.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
