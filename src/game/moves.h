// What a move does to the cells: `play` applies it after its checks. The bot's search applies
// the same effect as XOR masks on its packed positions (movegen.h), built from the same
// neighbours (geometry.h); tests check that the two agree move by move.
#pragma once

#include "game/types.h"

namespace kelmo {

// Applies `move` in place. Validates nothing but that its coordinates lie on the board (an
// internal failure otherwise); callers pass only moves the rules accept for these cells.
void apply_move(Board& board, Move move);

}  // namespace kelmo
