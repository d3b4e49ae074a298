#include "game/moves.h"

#include "game/failure.h"
#include "game/flip.h"
#include "game/geometry.h"

namespace kelmo {

// The coordinates are checked once here; each cell is then flipped without another check.
void apply_move(Board& board, Move move) {
  const Coord o = move.origin;
  const bool targeted = (static_cast<unsigned>(move.kind) & 1u) != 0;
  if (!on_board(o) || (targeted && !on_board(move.target))) {
    fail_internal("apply_move: coordinate off the board");
  }
  const int origin = cell_index(o);
  if (targeted) {
    flip_cell(board.cells[cell_index(move.target)]);
    flip_cell(board.cells[origin]);
    return;
  }
  Cell& played = board.cells[origin];
  if (played.state == CellState::FaceDown) {
    played.state = CellState::Empty;
    return;
  }
  if (played.state != CellState::FaceUp) return;  // Empty: never generated, left alone
  played.state = CellState::FaceDown;
  for (const int n : kNeighbours[origin]) {
    if (n >= 0) flip_cell(board.cells[n]);
  }
}

}  // namespace kelmo
