// The board's geometry: the orthogonal neighbours of each square, the one definition that the
// rules' move effect and the bot's flip masks are both built from.
#pragma once

#include <array>

#include "game/types.h"

namespace kelmo {

// The neighbours of each cell by index, in the order a played card turns them: above, below,
// left, right; -1 where the board ends (no wrap-around).
constexpr std::array<std::array<int, 4>, kCellCount> kNeighbours = [] {
  std::array<std::array<int, 4>, kCellCount> table{};
  for (int i = 0; i < kCellCount; ++i) {
    const int r = i / kCols;
    const int c = i % kCols;
    table[i] = {r > 0 ? i - kCols : -1, r < kRows - 1 ? i + kCols : -1, c > 0 ? i - 1 : -1,
                c < kCols - 1 ? i + 1 : -1};
  }
  return table;
}();

}  // namespace kelmo
