#include "bot/testing_seams.h"

namespace kelmo::testing_seams {

Material evaluate(const Board& board, Player bot_player) {
  Material m{0, 0};
  for (const Cell& c : board.cells) {
    if (c.state == CellState::Empty) continue;
    (c.owner == bot_player ? m.own : m.opponent) += card_value(c.card_type);
  }
  return m;
}

// minimax is defined with the search it enters (search.cpp).

}  // namespace kelmo::testing_seams
