// The one primitive that turns a card over, and the coordinate checks around it.
#pragma once

#include "game/types.h"

namespace kelmo {

// FaceUp <-> FaceDown; an Empty cell stays Empty. A coordinate off the board is an internal
// failure and touches nothing.
void flip_cell(Board& board, Coord coord);

// The same flip of a cell already known to be on the board: FaceUp 0 <-> FaceDown 1, Empty 2
// stays, without a branch.
inline void flip_cell(Cell& cell) {
  const auto s = static_cast<std::uint8_t>(cell.state);
  cell.state = static_cast<CellState>(s ^ ((s >> 1) ^ 1));
}

}  // namespace kelmo
