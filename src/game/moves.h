// What a move does to the cells. The same effect serves `play` (after its checks) and the
// bot's search (on copies, without checks), so the two can never disagree.
#pragma once

#include "game/types.h"

namespace kelmo {

// Applies `move` in place. Validates nothing but that its coordinates lie on the board (an
// internal failure otherwise); callers pass only moves the rules accept for these cells.
void apply_move(Board& board, Move move);

}  // namespace kelmo
