"""One game of kelmo, shared by every front end (terminal, room server, web).

    from kelmo_server.game import GameSession
    game = GameSession(depth=4, human=kelmo.Player.A)   # a fresh deal; A moves first
    rejection = game.play("B3")          # None when played, else a Rejection (board unchanged)
    replies = game.play_computer()       # the computer's Plies until the human is to move
    game.outcome()                       # None while the game goes on, then an Outcome

The board knows only its twelve cells, so the session keeps the rest: whose turn it is, the
moves played (`history`), the end of the game, the material and the winner, and it plays the
computer's side (Board.play_bot at the session's depth, then Board.play of that move).

A game ends when one side has no card left, when the side to move has no legal move, when the
same position comes up for the third time with the same side to move, or after `max_plies`
moves; the winner is the side with more material on the board, 10 per Normal card and 15 per
Figure (equal material is a draw). The board has no repetition rule: the session counts each
position, its picture and the side to move. A repetition is decided by material as the move
limit is, because a game that keeps repeating would reach the limit with the same material.
Owners and types never change, so the session reads them once from the fresh deal, where every
card is face up, and `str(board)` stays the only source of the cells afterwards: it is read once
per position, after each move, and the legal moves of the side to move are asked of the board
once per position too.

Nothing here speaks a protocol: front ends turn plies, rejections and outcomes into text,
JSON or HTML. `GLOSSES` holds the English gloss of each Portuguese rule message.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Literal

import kelmo

NORMAL_VALUE = 10
FIGURE_VALUE = 15
DEFAULT_DEPTH = 4
DEFAULT_MAX_PLIES = 200
# The bot's depth is an unsigned 32-bit integer.
MAX_DEPTH = 4294967295
ROWS = "ABC"
COLUMNS = "1234"
SQUARES = tuple(row + column for row in ROWS for column in COLUMNS)

# The occurrence of a position, with the same side to move, that ends the game.
REPETITIONS = 3
NO_CARD_LEFT = "a side has no card left"
REPETITION = f"the same position came up {REPETITIONS} times"
MOVE_LIMIT = "move limit reached"

# The rule messages of Board.play, each with what it means for the player.
GLOSSES = {
    "Coordenada inválida.": "a two-byte move that is not a square",
    "Não há carta nessa posição.": "the square is empty",
    "Não podes jogar uma carta virada para cima do adversário.": (
        "that face-up card is the opponent's"
    ),
    "Precisas de um alvo para usar uma Figura (ex: A1A4).": "a Figure needs a target",
    "Origem inválida.": "the first square of a four-byte move is not a square",
    "Destino inválido.": "the second square is not a square",
    "Não podes virar a própria Figura.": "origin and target are the same square",
    "A carta de origem não está virada para cima.": "the origin card is face down or gone",
    "A figura não te pertence.": "the origin card is the opponent's",
    "Apenas cartas Figura escolhem alvos.": "only Figures take targets",
    "A carta alvo não existe.": "the target square is empty",
    "Formato inválido.": "the move is neither two nor four bytes long",
}

CellState = Literal["up", "down", "empty"]
_FIELD_STATES: dict[str, CellState] = {"[XXXXXX]": "down", "[  --  ]": "empty"}


def field_state(field: str) -> CellState:
    """The state of a square from its field in str(board)."""
    return _FIELD_STATES.get(field, "up")


def no_legal_move(player: kelmo.Player) -> str:
    """The end reason of a game whose side to move cannot move."""
    return f"{name(player)} has no legal move"


def left_the_game(player: kelmo.Player) -> str:
    """The end reason of a game whose player left it (see GameSession.forfeit)."""
    return f"{name(player)} left the game"


def gloss(message: str) -> str:
    """The English gloss of a rule message; "" for a text that is not one."""
    return GLOSSES.get(message, "")


def name(player: kelmo.Player) -> str:
    """ "A" or "B"."""
    return "A" if player == kelmo.Player.A else "B"


def player_named(letter: str) -> kelmo.Player:
    """The player of "A" or "B"; ValueError for anything else."""
    if letter not in ("A", "B"):
        raise ValueError(f"a side is 'A' or 'B', not {letter!r}")
    return kelmo.Player.A if letter == "A" else kelmo.Player.B


def other(player: kelmo.Player) -> kelmo.Player:
    return kelmo.Player.B if player == kelmo.Player.A else kelmo.Player.A


# The ends of a game played out, as against one whose player left or whose room closed first:
# only these are draws when nobody wins.
PLAYED_OUT = frozenset(
    {
        NO_CARD_LEFT,
        REPETITION,
        MOVE_LIMIT,
        *(no_legal_move(p) for p in (kelmo.Player.A, kelmo.Player.B)),
    }
)


@dataclass(frozen=True)
class Card:
    owner: kelmo.Player
    card_type: kelmo.CardType


def cell_fields(picture: str) -> list[str]:
    """The 12 bracketed fields of a rendering, row by row ("[ AN ]", "[XXXXXX]", "[  --  ]")."""
    fields: list[str] = []
    for line in picture.splitlines()[1:]:
        row = line[2:]
        while row:
            end = row.index("]") + 1
            fields.append(row[:end])
            row = row[end:]
    return fields


def read_deal(picture: str) -> list[Card]:
    """The cards of a freshly dealt board, all face up. Owners and types never change, so knowing
    them once lets the game count material later, when some cards are face down."""
    types = {"N": kelmo.CardType.Normal, "F": kelmo.CardType.Figure}
    return [Card(player_named(f[2]), types[f[3]]) for f in cell_fields(picture)]


def kind_letter(card: Card) -> str:
    """ "N" or "F"; the classes' members cannot key a dictionary (they are unhashable)."""
    return "F" if card.card_type == kelmo.CardType.Figure else "N"


def card_value(card: Card) -> int:
    return FIGURE_VALUE if card.card_type == kelmo.CardType.Figure else NORMAL_VALUE


@dataclass(frozen=True)
class Square:
    """One square as a front end draws it. `owner` ("A"/"B") and `kind` ("N"/"F") are those of
    the card dealt there, also once it is face down or gone: every player saw the deal."""

    name: str
    state: CellState
    owner: str
    kind: str


KIND_NAMES = {"N": "Normal", "F": "Figure"}


def squares_of(picture: str, cards: list[Card]) -> list[Square]:
    """The twelve squares, A1 to C4, of a rendering of a board dealt as `cards`."""
    return [
        Square(square, field_state(field), name(card.owner), kind_letter(card))
        for square, field, card in zip(SQUARES, cell_fields(picture), cards, strict=True)
    ]


def material_of(squares: tuple[Square, ...] | list[Square]) -> dict[str, int]:
    """The value of the cards still on the board, keyed "A" and "B"."""
    totals = {"A": 0, "B": 0}
    for square in squares:
        if square.state != "empty":
            totals[square.owner] += FIGURE_VALUE if square.kind == "F" else NORMAL_VALUE
    return totals


@dataclass(frozen=True)
class Ply:
    """A move that was played, and by whom. A session also says what it did: `action` is
    "played" (a face-up Normal), "took" (a face-down card off the board) or "turned" (a card,
    with the Figure on `origin`), and `square` is the square played, taken or turned, as it was
    before the move."""

    player: kelmo.Player
    move: str
    action: Literal["played", "took", "turned", ""] = ""
    square: Square | None = None
    origin: Square | None = None

    @property
    def by(self) -> str:
        return name(self.player)

    def words(self, viewer: str | None = None) -> str:
        """The move told in English, "your" for the cards of `viewer` ("A", "B" or None):
        "A played B2", "B took your face-down Figure on C2", "A turned B3 with the Figure on
        A1"."""
        if self.square is None or self.action == "":
            return f"{self.by} played {self.move}"
        if self.action == "turned" and self.origin is not None:
            return f"{self.by} turned {self.square.name} with the Figure on {self.origin.name}"
        if self.action == "took":
            owner = self.square.owner
            whose = "your" if owner == viewer else "its own" if owner == self.by else f"{owner}'s"
            kind = KIND_NAMES[self.square.kind]
            return f"{self.by} took {whose} face-down {kind} on {self.square.name}"
        return f"{self.by} played {self.square.name}"


def described(player: kelmo.Player, move: str, before: tuple[Square, ...] | list[Square]) -> Ply:
    """The Ply of `move`, a legal move of `player`, from the squares as they were before it
    (a session's, or those of a stored picture): what it did follows from the square it names."""
    at = {square.name: square for square in before}
    if len(move) == 4:
        return Ply(player, move, "turned", at[move[2:]], at[move[:2]])
    square = at[move]
    return Ply(player, move, "played" if square.state == "up" else "took", square)


@dataclass(frozen=True)
class Rejection:
    """A move the rules refused: the board's Portuguese message and its English gloss."""

    move: str
    message: str

    @property
    def gloss(self) -> str:
        return gloss(self.message)


@dataclass(frozen=True)
class Outcome:
    reason: str
    material: dict[str, int]
    winner: kelmo.Player | None

    @property
    def winner_name(self) -> str | None:
        return None if self.winner is None else name(self.winner)


class GameOver(Exception):
    """A move asked of a session whose game has ended."""


def is_depth(depth: object) -> bool:
    # bool is an int to Python but not a depth.
    return type(depth) is int and 1 <= depth <= MAX_DEPTH


class GameSession:
    """One game on a fresh deal. `human` is the side a person plays (None: the computer plays
    both); `depth` is the computer's search depth, and `depths` ("A"/"B" to a depth) gives a
    side's computer a depth of its own; the game ends after `max_plies` moves at the latest.
    `board`, when given, is a fresh board to play on instead of a new deal: every card face up.
    ValueError for a depth outside 1 to MAX_DEPTH, a negative max_plies, a key of `depths` that
    is no side, or a board that is not freshly dealt."""

    def __init__(
        self,
        depth: int = DEFAULT_DEPTH,
        max_plies: int = DEFAULT_MAX_PLIES,
        human: kelmo.Player | None = kelmo.Player.A,
        room: str = "",
        *,
        depths: Mapping[str, int] | None = None,
        board: kelmo.Board | None = None,
    ) -> None:
        if not is_depth(depth):
            raise ValueError(f"depth must be an integer from 1 to {MAX_DEPTH}")
        if type(max_plies) is not int or max_plies < 0:
            raise ValueError("max_plies must be an integer of 0 or more")
        chosen = dict(depths or {})
        if not set(chosen) <= {"A", "B"} or not all(map(is_depth, chosen.values())):
            raise ValueError(f"depths maps 'A' or 'B' to an integer from 1 to {MAX_DEPTH}")
        if board is not None and not isinstance(board, kelmo.Board):
            raise ValueError("board must be a kelmo.Board")
        self.depth = depth
        self._depths = {"A": depth, "B": depth, **chosen}
        self.max_plies = max_plies
        self.human = human
        self.room = room
        self.board = kelmo.Board() if board is None else board
        self._picture = str(self.board)
        if any(field_state(f) != "up" for f in cell_fields(self._picture)):
            raise ValueError("board must be freshly dealt, with every card face up")
        self.cards = read_deal(self._picture)
        self._to_move = kelmo.Player.A
        self._history: list[Ply] = []
        # How often each position has come up: its picture and the side to move.
        self._seen: dict[tuple[str, str], int] = {}
        # The side that left the game, which loses it whatever the material.
        self._forfeited: kelmo.Player | None = None
        self._end: str | None = None
        self._read_position()

    @property
    def to_move(self) -> kelmo.Player:
        return self._to_move

    @property
    def history(self) -> tuple[Ply, ...]:
        return tuple(self._history)

    @property
    def plies(self) -> int:
        return len(self._history)

    @property
    def over(self) -> bool:
        return self._end is not None

    @property
    def human_to_move(self) -> bool:
        """True when the game goes on and it is the human's turn."""
        return self._end is None and self.human is not None and self._to_move == self.human

    def picture(self) -> str:
        """str(board): the module's text picture of the cells."""
        return self._picture

    def legal_moves(self) -> list[str]:
        """Every move the side to move may play now; [] once the game is over."""
        return [] if self._end is not None else list(self._legal)

    def material(self) -> dict[str, int]:
        return dict(self._material)

    def squares(self) -> list[Square]:
        """The twelve squares, A1 to C4, read from str(board) and the deal."""
        return list(self._squares)

    def outcome(self) -> Outcome | None:
        """How the game ended; None while it goes on."""
        if self._end is None:
            return None
        totals = self.material()
        winner = None
        if self._forfeited is not None:
            winner = other(self._forfeited)
        elif totals["A"] != totals["B"]:
            winner = kelmo.Player.A if totals["A"] > totals["B"] else kelmo.Player.B
        return Outcome(self._end, totals, winner)

    def play(self, move: str) -> Rejection | None:
        """Plays `move` for the side to move. Returns None when it was played, or the Rejection
        when the rules refuse it, leaving the session as it was. GameOver once the game ended;
        UnicodeEncodeError, as from Board.play, for a text with no UTF-8 form (a lone
        surrogate), which is no move at all."""
        if self._end is not None:
            raise GameOver(f"the game is over: {self._end}")
        try:
            self.board.play(move, self._to_move, self.room)
        except UnicodeEncodeError:
            raise
        except ValueError as rejection:
            return Rejection(move, str(rejection))
        self._history.append(described(self._to_move, move, self._squares))
        self._to_move = other(self._to_move)
        self._read_position()
        return None

    def forfeit(self, player: kelmo.Player, reason: str | None = None) -> None:
        """Ends the game as lost by `player`, whatever the material: it left while a person
        still plays (the default `reason`), resigned, ran out of time, or was away long enough
        for the other to claim the win. GameOver once the game ended."""
        if self._end is not None:
            raise GameOver(f"the game is over: {self._end}")
        self._forfeited = player
        self._end = reason or left_the_game(player)

    def depth_of(self, player: kelmo.Player) -> int:
        """The search depth of `player`'s computer."""
        return self._depths[name(player)]

    def computer_move(self) -> Ply:
        """Searches and plays the computer's move for the side to move. GameOver once the game
        ended. The search holds the interpreter lock: every thread waits for it."""
        if self._end is not None:
            raise GameOver(f"the game is over: {self._end}")
        move = self.board.play_bot(self._to_move, self.depth_of(self._to_move))
        rejection = self.play(move)
        if rejection is not None:
            raise AssertionError(f"the board refused its own bot's move {move!r}: {rejection}")
        return self._history[-1]

    def play_computer(self) -> list[Ply]:
        """The computer's moves, played until the human is to move or the game is over."""
        plies: list[Ply] = []
        while self._end is None and self._to_move != self.human:
            plies.append(self.computer_move())
        return plies

    def _read_position(self) -> None:
        """Reads the board once after each move: its picture, squares, material, the legal moves
        of the side to move, and whether the game has ended."""
        if self._history:
            self._picture = str(self.board)
        self._squares = tuple(squares_of(self._picture, self.cards))
        self._material = material_of(self._squares)
        self._legal = self.board.get_legal_moves(self._to_move)
        position = (self._picture, name(self._to_move))
        self._seen[position] = self._seen.get(position, 0) + 1
        self._end = self._ended(self._seen[position])

    def _ended(self, occurrence: int) -> str | None:
        """Why the game ends at the position just read, its `occurrence`-th time; None if not."""
        if 0 in self._material.values():
            return NO_CARD_LEFT
        if not self._legal:
            return no_legal_move(self._to_move)
        if occurrence >= REPETITIONS:
            return REPETITION
        if len(self._history) >= self.max_plies:
            return MOVE_LIMIT
        return None
