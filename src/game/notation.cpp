/*
 * Converts between coordinates and notation bytes by offsets from 'A' and '1', so "B3" is row 1,
 * column 2.
 */
#include "game/notation.h"

namespace kelmo {

std::optional<Coord> parse_coord(unsigned char row_byte, unsigned char col_byte) {
  if (row_byte < 'A' || row_byte > 'C' || col_byte < '1' || col_byte > '4') return std::nullopt;
  return Coord{static_cast<std::uint8_t>(row_byte - 'A'),
               static_cast<std::uint8_t>(col_byte - '1')};
}

// Coordinates are not checked here: one off the board gives bytes that parse_coord would reject.
std::size_t write_notation(Move move, char* out) {
  out[0] = static_cast<char>('A' + move.origin.row);
  out[1] = static_cast<char>('1' + move.origin.col);
  if (move.kind != MoveKind::Targeted) return 2;
  out[2] = static_cast<char>('A' + move.target.row);
  out[3] = static_cast<char>('1' + move.target.col);
  return 4;
}

}  // namespace kelmo
