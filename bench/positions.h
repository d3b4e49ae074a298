// The fixed benchmark positions: deals from fixed words, then a fixed number of plies chosen by
// more fixed words among the moves the rules accept, alternating players from A.
#pragma once

#include <cstdint>
#include <vector>

#include "fixed_words.h"
#include "game/deal.h"
#include "game/moves.h"
#include "game/rules.h"

namespace kelmo::bench {

struct BenchPosition {
  Board board;
  Player to_move;
};

inline BenchPosition make_position(std::uint64_t seed, int plies) {
  test::FixedWords words{seed};
  Board board = deal(words);
  Player p = Player::A;
  for (int i = 0; i < plies; ++i) {
    const MoveList moves = accepted_moves(board, p);
    if (moves.size == 0) break;
    apply_move(board, moves[static_cast<int>(words() % static_cast<std::uint32_t>(moves.size))]);
    p = opponent(p);
  }
  return {board, p};
}

// Fresh deals and positions a few plies into a game.
inline std::vector<BenchPosition> bench_positions() {
  return {make_position(1, 0), make_position(2, 0), make_position(3, 2),
          make_position(4, 3), make_position(5, 4), make_position(6, 6)};
}

}  // namespace kelmo::bench
