// The one primitive that turns a card over, and the coordinate checks around it.
#pragma once

#include "game/types.h"

namespace kelmo {

// FaceUp <-> FaceDown; an Empty cell stays Empty. A coordinate off the board is an internal
// failure and touches nothing.
void flip_cell(Board& board, Coord coord);

}  // namespace kelmo
