// Move notation: "B3" for a Single move, "A1A4" for a Targeted one. Row letters A-C, column
// digits 1-4, capitals only, one byte each.
#pragma once

#include <cstddef>
#include <optional>

#include "game/types.h"

namespace kelmo {

// Reads one coordinate from two bytes; nullopt unless they are a row letter and a column digit.
std::optional<Coord> parse_coord(unsigned char row_byte, unsigned char col_byte);

// Longest notation: two coordinates.
constexpr std::size_t kMaxNotation = 4;

// Writes the notation of `move` to `out` (room for kMaxNotation bytes, no terminator) and
// returns its length, 2 or 4.
std::size_t write_notation(Move move, char* out);

}  // namespace kelmo
