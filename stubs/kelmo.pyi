"""Rules and computer opponent of a small two-player card game on a 3 x 4 board.

A board holds twelve cards in rows A to C and columns 1 to 4. Moves are short texts in move
notation: one square ("B3": play or take the card there) or two ("A1A4": the Figure on A1 turns
the card on A4), capital row letter first, counted in UTF-8 bytes.
"""

from typing import ClassVar, SupportsIndex, final

__all__ = ["Player", "CardType", "Board"]

@final
class Player:
    """One of the two sides of the game; the only instances are `Player.A` and `Player.B`.

    A member equals itself and the integer of its value (``Player.B == 1``), never a member of
    another class; ordering comparisons raise TypeError, and members are unhashable.
    """

    A: ClassVar[Player]
    """The side with value 0."""
    B: ClassVar[Player]
    """The side with value 1."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int:
        """0 for `Player.A`, 1 for `Player.B`."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class CardType:
    """The kind of a card; the only instances are `CardType.Normal` and `CardType.Figure`.

    Compares like `Player`: equal to itself and to the integer of its value, unhashable,
    unordered. No method takes or returns one; it names card kinds in the game's vocabulary.
    """

    Normal: ClassVar[CardType]
    """A card worth 10 that a player plays to turn it and its orthogonal neighbours over."""
    Figure: ClassVar[CardType]
    """A card worth 15 that turns one other card over (a move such as "A1A4")."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int:
        """0 for `CardType.Normal`, 1 for `CardType.Figure`."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class Board:
    """A board of twelve cells, dealt at random on creation, every card face up.

    Each player owns four Normal and two Figure cards. The board knows nothing but its cells:
    whose turn it is, the room and the end of the game are the caller's business.
    ``str(board)`` is the text picture: a header line and one line per row.
    """

    def __init__(self) -> None:
        """Deals a new board: twelve face-up cards in random order."""
    def play(self, move_str: str, player: Player, _room_id: str) -> None:
        """Validates `move_str` for `player` and applies it.

        Raises ValueError with a fixed Portuguese message (its only argument) when the rules
        reject the move; the board is then unchanged. `_room_id` must be a str and is otherwise
        unused. Turns are not checked: either player may move at any time.
        """
    def get_legal_moves(self, player: Player) -> list[str]:
        """Every move that `play` accepts from `player` on this board, in board order."""
    def play_bot(self, player: Player, depth: SupportsIndex) -> str:
        """The computer's move for `player`, searched to `depth` plies.

        `depth` is an int (or has ``__index__``) from 0 to 4294967295; the cost grows steeply
        with it.

        Returns "" when `player` has no legal move or `depth` is 0; the board is not changed,
        so play the move with `play` to have it played. The search holds the interpreter lock
        for its whole duration. Raises OverflowError for a depth outside the unsigned 32-bit
        range, and MemoryError when the memory of the search's table cannot be had; the board
        is unchanged then and a later call tries again.
        """
