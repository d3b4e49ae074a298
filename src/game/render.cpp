/*
 * Builds the picture in a fixed buffer by appending pieces in reading order: the header, then each
 * row's label, fields and line feed.
 */
#include "game/render.h"

#include <cstring>

namespace kelmo {
namespace {

// There is no bounds check: kCapacity just covers the widest board, so a longer header or field
// needs a larger kCapacity.
void append(BoardText& text, std::string_view piece) {
  std::memcpy(text.chars + text.size, piece.data(), piece.size());
  text.size += piece.size();
}

}  // namespace

BoardText render_board(const Board& board) {
  BoardText text;
  append(text, "   1   2   3   4\n");
  for (int row = 0; row < kRows; ++row) {
    // No terminator, so the length is passed along explicitly.
    const char label[2] = {static_cast<char>('A' + row), ' '};
    append(text, {label, 2});
    for (int col = 0; col < kCols; ++col) {
      const Cell& cell = board.cells[row * kCols + col];
      switch (cell.state) {
        case CellState::FaceUp: {
          // A face-up Figure of player B gives "[ BF ]".
          const char field[6] = {'[',
                                 ' ',
                                 cell.owner == Player::A ? 'A' : 'B',
                                 cell.card_type == CardType::Normal ? 'N' : 'F',
                                 ' ',
                                 ']'};
          append(text, {field, 6});
          break;
        }
        case CellState::FaceDown:
          append(text, "[XXXXXX]");
          break;
        case CellState::Empty:
          append(text, "[  --  ]");
          break;
      }
    }
    append(text, "\n");
  }
  return text;
}

}  // namespace kelmo
