"""kelmo-play: play kelmo in the terminal against the computer, or watch it play itself.

    kelmo-play                     you are A, the computer B at depth 4
    kelmo-play --side B --depth 6
    kelmo-play --self-play         computer against computer, no input

Moves are typed in the board's notation, in either case: "B3" plays or takes the card on B3,
"A1C4" turns C4 over with the Figure on A1; "?" lists your legal moves. Player A moves first.
The game ends when one side has no card left, when the side to move has no legal move, when a
position comes up the third time with the same side to move, or after --max-plies moves; the
winner is the side with more material on the board (10 per Normal card, 15 per Figure).
"quit", "exit" or "q", in any case, Ctrl-D or Ctrl-C leaves the game.
"""

from __future__ import annotations

import shutil
import signal
import sys
import textwrap
from types import FrameType

from kelmo_server import options
from kelmo_server.game import FIGURE_VALUE, NORMAL_VALUE, GameSession, Square, name, player_named

# One field per square, all six characters wide so that the columns line up.
HEADER = "    1      2      3      4"
LEGEND = (
    f"AN BN  A's, B's Normal, face up ({NORMAL_VALUE})",
    f"AF BF  A's, B's Figure, face up ({FIGURE_VALUE})",
    "a# b#  A's, B's card, face down;  --  no card",
)
# What a player types, in any case, to leave the game as the end of input does. None of them is
# a square, so no move is lost to them.
QUIT_WORDS = ("quit", "exit", "q")
LEAVING = (
    f"{', '.join(QUIT_WORDS[:-1])} or {QUIT_WORDS[-1]} (in any case) leaves the game,"
    " as Ctrl-D does."
)


class Stopped(Exception):
    """SIGTERM: leave the game as Ctrl-C does."""


def field(square: Square) -> str:
    if square.state == "up":
        return f"[ {square.owner}{square.kind} ]"
    if square.state == "down":
        return f"[ {square.owner.lower()}# ]"
    return "[ -- ]"


def grid(game: GameSession) -> str:
    """The board with a legend beside it, and the material under it."""
    return grid_of(game.squares(), game.material())


def grid_of(squares: list[Square], totals: dict[str, int]) -> str:
    """The squares, A1 to C4, aligned with a legend beside them, and the material under them."""
    lines = [HEADER]
    for row in range(3):
        cells = " ".join(field(s) for s in squares[row * 4 : row * 4 + 4])
        lines.append(f"{squares[row * 4].name[0]} {cells}    {LEGEND[row]}")
    lines.append(f"Material: A {totals['A']}, B {totals['B']}")
    return "\n".join(lines)


def terminal_width() -> int:
    return max(40, shutil.get_terminal_size().columns - 1)


def wrapped(title: str, moves: list[str]) -> str:
    """`moves` after `title`, wrapped to the terminal between moves, never inside one."""
    return textwrap.fill(
        " ".join(moves),
        terminal_width(),
        initial_indent=title,
        subsequent_indent=" " * len(title),
        break_long_words=False,
        break_on_hyphens=False,
    )


def ask_move(game: GameSession) -> bool:
    """Reads moves until the session accepts one; False at the end of input or on a word that
    leaves the game."""
    prompt = f"Your move ({name(game.to_move)}), ? lists them: "
    while True:
        try:
            # The rules take capitals only and nothing around the move; a player types freely.
            text = input(prompt).strip().upper()
        except EOFError:
            return False
        if not text:
            continue
        if text.lower() in QUIT_WORDS:
            return False
        if text in ("?", "HELP"):
            print(wrapped("Legal moves: ", game.legal_moves()))
            print(textwrap.fill(LEAVING, terminal_width()))
            continue
        try:
            rejection = game.play(text)
        except UnicodeEncodeError:
            # Bytes the terminal's encoding cannot read arrive as lone surrogates.
            print("That is no move: type one in the board's notation, such as B3 or A1C4.")
            continue
        if rejection is None:
            return True
        print(f"{rejection.message} ({rejection.gloss})")


def play(game: GameSession) -> bool:
    """Plays the game to its end; False when the player leaves it."""
    print(grid(game))
    while not game.over:
        if game.human_to_move:
            if not ask_move(game):
                return False
            print(f"You ({game.history[-1].by}) play {game.history[-1].move}")
        else:
            ply = game.computer_move()
            print(f"Computer ({ply.by}) plays {ply.move}")
        print(grid(game))
    outcome = game.outcome()
    assert outcome is not None
    totals = outcome.material
    print(f"Game over: {outcome.reason}. Material: A {totals['A']}, B {totals['B']}.")
    print("It is a draw." if outcome.winner is None else f"{outcome.winner_name} wins.")
    return True


def stop(signum: int, frame: FrameType | None) -> None:
    raise Stopped


def main(argv: list[str] | None = None) -> int:
    parser = options.parser(
        f"{__doc__.splitlines()[0].split(': ', 1)[1]} At the prompt: a move such as B3 or A1C4,"
        f" in either case; ? for your legal moves; {LEAVING}",
        options.SIDE,
        options.DEPTH,
        options.Option(("--self-play",), "computer against computer", action="store_true"),
        options.MAX_PLIES,
    )
    args = parser.parse_args(argv)

    human = None if args.self_play else player_named(args.side)
    game = GameSession(args.depth, args.max_plies, human, "terminal")
    # A signal from the first line printed on is a player leaving: the handler and the try
    # stand before it.
    signal.signal(signal.SIGTERM, stop)
    finished = False
    try:
        if human is None:
            print(f"kelmo: the computer plays both sides at depth {game.depth}.")
        else:
            computer = "B" if args.side == "A" else "A"
            print(f"kelmo: you are {args.side}, the computer {computer} at depth {game.depth}.")
        finished = play(game)
    except KeyboardInterrupt:
        status = 128 + signal.SIGINT
    except Stopped:
        status = 128 + signal.SIGTERM
    else:
        status = 0
    if not finished:
        print("\nGame abandoned.")
    return status


if __name__ == "__main__":
    sys.exit(main())
