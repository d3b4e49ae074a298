// The fixed benchmark positions: deals from fixed words, then a fixed number of plies chosen by
// more fixed words among the moves the rules accept, alternating players from A.
#pragma once

#include <cstdint>
#include <vector>

#include "game/deal.h"
#include "game/moves.h"
#include "game/rules.h"

namespace kelmo::bench {

// splitmix64: a reproducible word stream for building positions, nothing more.
struct FixedWords {
  std::uint64_t state;
  std::uint32_t operator()() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
};

struct BenchPosition {
  Board board;
  Player to_move;
};

inline BenchPosition make_position(std::uint64_t seed, int plies) {
  FixedWords words{seed};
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
