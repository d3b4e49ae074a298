// Boards written as pictures for the tests: 12 two-character codes, row by row. "AN" is A's
// Normal face up, "bf" B's Figure face down (lower case = face down), "--" an empty square.
// Also the readable forms that gtest prints for boards, cells and moves.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "game/types.h"

namespace kelmo::test {

using Picture = std::array<std::string_view, kCellCount>;

// Empty cells print as "--" whatever bytes they keep; use cell equality to check those.
inline std::string cell_code(Cell c) {
  if (c.state == CellState::Empty) return "--";
  const bool up = c.state == CellState::FaceUp;
  const char owner = c.owner == Player::A ? 'A' : 'B';
  const char type = c.card_type == CardType::Normal ? 'N' : 'F';
  return {static_cast<char>(up ? owner : owner - 'A' + 'a'),
          static_cast<char>(up ? type : type - 'A' + 'a')};
}

inline Cell cell_from(std::string_view code) {
  if (code == "--") return Cell{CellState::Empty, Player::A, CardType::Normal};
  for (const CellState state : {CellState::FaceUp, CellState::FaceDown}) {
    for (const Player owner : {Player::A, Player::B}) {
      for (const CardType type : {CardType::Normal, CardType::Figure}) {
        const Cell cell{state, owner, type};
        if (cell_code(cell) == code) return cell;
      }
    }
  }
  throw std::invalid_argument("bad cell code: " + std::string(code));
}

inline Board board_from(const Picture& picture) {
  Board board;
  for (int i = 0; i < kCellCount; ++i)
    board.cells[i] = cell_from(picture[i]);
  return board;
}

// "B3" -> row 1, column 2.
inline Coord sq(std::string_view text) {
  if (text.size() != 2 || text[0] < 'A' || text[0] > 'C' || text[1] < '1' || text[1] > '4')
    throw std::invalid_argument("bad square: " + std::string(text));
  return Coord{static_cast<std::uint8_t>(text[0] - 'A'), static_cast<std::uint8_t>(text[1] - '1')};
}

inline std::string square_text(Coord c) {
  return {static_cast<char>('A' + c.row), static_cast<char>('1' + c.col)};
}

inline std::string move_text(Move m) {
  std::string text = square_text(m.origin);
  if (m.kind == MoveKind::Targeted) text += square_text(m.target);
  return text;
}

inline std::string picture_of(const Board& board) {
  std::string text;
  for (int i = 0; i < kCellCount; ++i) {
    if (i > 0) text += i % kCols == 0 ? " / " : " ";
    text += cell_code(board.cells[i]);
  }
  return text;
}

}  // namespace kelmo::test

namespace kelmo {

inline void PrintTo(const Cell& cell, std::ostream* os) {
  *os << test::cell_code(cell) << " (state " << int(cell.state) << ", owner " << int(cell.owner)
      << ", type " << int(cell.card_type) << ")";
}
inline void PrintTo(const Coord& coord, std::ostream* os) {
  *os << "(" << int(coord.row) << ", " << int(coord.col) << ")";
}
inline void PrintTo(const Board& board, std::ostream* os) {
  *os << test::picture_of(board);
}
inline void PrintTo(const Move& move, std::ostream* os) {
  *os << test::move_text(move);
}

}  // namespace kelmo
