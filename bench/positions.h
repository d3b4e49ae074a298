// The fixed benchmark positions: deals from fixed words, then a fixed number of plies chosen by
// more fixed words among the moves the rules accept (tests/support/played_games.h).
#pragma once

#include <cstdint>
#include <vector>

#include "played_games.h"

namespace kelmo::bench {

using BenchPosition = test::PlayedPosition;

inline BenchPosition make_position(std::uint64_t seed, int plies) {
  return test::played_position(seed, plies);
}

// Fresh deals and positions a few plies into a game.
inline std::vector<BenchPosition> bench_positions() {
  return {make_position(1, 0), make_position(2, 0), make_position(3, 2),
          make_position(4, 3), make_position(5, 4), make_position(6, 6)};
}

}  // namespace kelmo::bench
