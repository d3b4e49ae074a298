/*
 * Checks the coordinate before board.at indexes with it, then hands the cell to the inline flip.
 */
#include "game/board.h"

#include "game/failure.h"

namespace kelmo {

void flip_cell(Board& board, Coord coord) {
  if (!on_board(coord)) fail_internal("flip_cell: coordinate off the board");
  flip_cell(board.at(coord));
}

}  // namespace kelmo
