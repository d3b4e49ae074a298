"""Boards followed move by move against the rules model, and ways to reach chosen positions
by dealing and playing (a Python program cannot lay cards out itself)."""

from __future__ import annotations

import kelmo
from kelmo_testing import boardmodel as bm

ROOM = "sala"


class Tracked:
    """A board and its model position, known in full because it was followed from the deal.

    Every move played through it is checked against the model's rendering.
    """

    def __init__(self, board=None):
        self.board = kelmo.Board() if board is None else board
        self.cells = bm.parse(str(self.board))
        assert all(state == bm.UP for state, _, _ in self.cells), "not a fresh board"

    def play(self, move: str, player: str) -> None:
        self.board.play(move, bm.member(player), ROOM)
        self.cells = bm.apply(self.cells, move)
        assert str(self.board) == bm.render(self.cells), f"after {player} plays {move}"

    def follow(self, path) -> Tracked:
        for move, player in path:
            self.play(move, player)
        return self

    def take_off(self, keep=lambda i, owner, kind: False) -> Tracked:
        """Removes every face-down card for which keep(index, owner, kind) is false."""
        for i, (state, owner, kind) in enumerate(self.cells):
            if state == bm.DOWN and not keep(i, owner, kind):
                self.play(bm.NAMES[i], "A")
        return self

    def cells_where(self, state=None, owner=None, kind=None) -> list[int]:
        return [
            i
            for i, (s, o, k) in enumerate(self.cells)
            if (state is None or s == state)
            and (owner is None or o == owner)
            and (kind is None or k == kind)
        ]


def snapshot(board):
    """Everything Python can see of a board."""
    return (
        str(board),
        board.get_legal_moves(kelmo.Player.A),
        board.get_legal_moves(kelmo.Player.B),
    )


def deal_until(condition, tries: int = 5000) -> Tracked:
    """A fresh board whose dealt cells satisfy condition(cells)."""
    for _ in range(tries):
        t = Tracked()
        if condition(t.cells):
            return t
    raise AssertionError("no dealt board met the condition")


def reach(goal, tries: int = 50) -> Tracked:
    """A board brought, by turning cards only, into a position where goal(cells) holds."""
    for _ in range(tries):
        t = Tracked()
        path = bm.path_to(t.cells, goal)
        if path is not None:
            return t.follow(path)
    raise AssertionError("no dealt board could reach the goal")


def all_down(cells) -> bool:
    return all(state == bm.DOWN for state, _, _ in cells)


def emptied() -> Tracked:
    """A board with every card taken off."""
    return reach(all_down).take_off()


def last_card_left():
    """Every card face down, all of A's left and one of B's; returns the board and the cell
    of B's last card."""
    t = reach(all_down)
    keep = t.cells_where(bm.DOWN, "B")[0]
    return t.take_off(keep=lambda i, owner, kind: owner == "A" or i == keep), bm.NAMES[keep]


def a_without_moves() -> Tracked:
    """A board where A has no card left and no card lies face down, while B keeps at least
    one face-up Normal (and so a move)."""

    def goal(cells):
        a_down = all(s == bm.DOWN for s, o, _ in cells if o == "A")
        return a_down and any(c == (bm.UP, "B", "N") for c in cells)

    return reach(goal).take_off()
