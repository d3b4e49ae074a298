// The text picture of a board: a header of column digits, then one line per row with a
// bracketed field per square. Face-up cells are 6 characters wide, the others 8.
#pragma once

#include <cstddef>
#include <string_view>

#include "game/types.h"

namespace kelmo {

struct BoardText {
  // Longest picture: every cell 8 wide, 17 + 3 * (2 + 4 * 8 + 1) = 122 characters.
  static constexpr std::size_t kCapacity = 122;
  char chars[kCapacity];
  std::size_t size = 0;

  std::string_view view() const { return {chars, size}; }
};

// ASCII only, lines ending in a single line feed, the last one included.
BoardText render_board(const Board& board);

}  // namespace kelmo
