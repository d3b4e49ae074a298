/*
 * Checks the coordinate, then calls the inline flip, qualified to name the one in kelmo.
 */
#include "game/testing_seams.h"

#include "game/failure.h"
#include "game/flip.h"

namespace kelmo::testing_seams {

void flip_cell(Board& board, Coord coord) {
  if (!on_board(coord)) fail_internal("flip_cell: coordinate off the board");
  kelmo::flip_cell(board.at(coord));
}

}  // namespace kelmo::testing_seams
