"""The kelmo module alone: deal a board, check a player's move, ask the computer for one.

    python examples/quickstart.py

The servers built on it (a terminal game, a room server, a web game) are the kelmo-server
distribution in server/.
"""

import kelmo

board = kelmo.Board()
print(board)

legal = board.get_legal_moves(kelmo.Player.A)
print(f"A may play {len(legal)} moves, the first {legal[0]}")

try:
    board.play("B9", kelmo.Player.A, "room-1")
except ValueError as rejection:
    print(f"B9 is refused: {rejection}")

board.play(legal[0], kelmo.Player.A, "room-1")
reply = board.play_bot(kelmo.Player.B, 4)
board.play(reply, kelmo.Player.B, "room-1")
print(f"A played {legal[0]}, the computer answered {reply}:")
print(board)
