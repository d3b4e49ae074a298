#include "game/board.h"

#include "game/failure.h"

namespace kelmo {

void flip_cell(Board& board, Coord coord) {
  if (!on_board(coord)) fail_internal("flip_cell: coordinate off the board");
  Cell& cell = board.at(coord);
  if (cell.state == CellState::FaceUp) {
    cell.state = CellState::FaceDown;
  } else if (cell.state == CellState::FaceDown) {
    cell.state = CellState::FaceUp;
  }
}

}  // namespace kelmo
