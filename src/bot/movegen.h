// The bot's move generator: the moves the search tries, in the order it tries them. Unlike the
// rules' list it leaves out a Figure turning its owner's own face-up cards.
#pragma once

#include "game/types.h"

namespace kelmo {

// 0: onto an opponent's Figure, 1: onto an opponent's Normal card, 2: anything else. The target's
// owner and type are read whatever its state.
int move_order_key(const Board& board, Move move, Player player);

// Ordered by ascending key; moves of equal key keep board order of origin, then of target.
MoveList legal_moves(const Board& board, Player player);

}  // namespace kelmo
