// The one primitive that turns a card over, shared by the rules' move effect and the tests.
// (The Board itself is in types.h, with the other small value types.)
#pragma once

#include "game/types.h"

namespace kelmo {

// FaceUp 0 <-> FaceDown 1, Empty 2 stays, without a branch. The cell is known to be on the
// board: every caller indexes it from a checked coordinate or a fixed neighbour table.
inline void flip_cell(Cell& cell) {
  const auto s = static_cast<std::uint8_t>(cell.state);
  cell.state = static_cast<CellState>(s ^ ((s >> 1) ^ 1));
}

}  // namespace kelmo
