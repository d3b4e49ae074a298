#include "game/moves.h"

#include <array>

#include "game/board.h"
#include "game/failure.h"

namespace kelmo {
namespace {

// The orthogonal neighbours of each cell, in the order above, below, left, right; -1 pads.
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

}  // namespace

// The coordinates are checked once here, so the cells are turned without flip_cell's own check.
void apply_move(Board& board, Move move) {
  const Coord o = move.origin;
  const bool targeted = (static_cast<unsigned>(move.kind) & 1u) != 0;
  if (!on_board(o) || (targeted && !on_board(move.target))) {
    fail_internal("apply_move: coordinate off the board");
  }
  const int origin = cell_index(o);
  if (targeted) {
    turn_over(board.cells[cell_index(move.target)]);
    turn_over(board.cells[origin]);
    return;
  }
  Cell& played = board.cells[origin];
  if (played.state == CellState::FaceDown) {
    played.state = CellState::Empty;
    return;
  }
  if (played.state != CellState::FaceUp) return;  // Empty: never generated, left alone
  played.state = CellState::FaceDown;
  for (const int n : kNeighbours[origin]) {
    if (n >= 0) turn_over(board.cells[n]);
  }
}

}  // namespace kelmo
