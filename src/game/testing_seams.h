// Entry points of the rules' core that only the tests call: each spells out a step that the core
// itself takes inline, so that a test can reach it on its own. Nothing in src/ calls them; they
// live in their own namespace so that a reader of a call knows it.
#pragma once

#include "game/types.h"

namespace kelmo::testing_seams {

// flip_cell (flip.h) on a coordinate: FaceUp <-> FaceDown, an Empty cell stays Empty. A
// coordinate off the board is an internal failure and touches nothing.
void flip_cell(Board& board, Coord coord);

}  // namespace kelmo::testing_seams
