#include "game/moves.h"

#include <array>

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

// flip_cell without the coordinate check: FaceUp 0 <-> FaceDown 1, Empty 2 stays.
inline void turn(Cell& cell) {
  const auto s = static_cast<std::uint8_t>(cell.state);
  cell.state = static_cast<CellState>(s ^ ((s >> 1) ^ 1));
}

}  // namespace

// The search calls this at every node, so the coordinates are checked once here and the cells
// are turned directly rather than through flip_cell's own check.
void apply_move(Board& board, Move move) {
  const Coord o = move.origin;
  const bool targeted = (static_cast<unsigned>(move.kind) & 1u) != 0;
  if (!on_board(o) || (targeted && !on_board(move.target))) {
    fail_internal("apply_move: coordinate off the board");
  }
  const int origin = cell_index(o);
  if (targeted) {
    turn(board.cells[cell_index(move.target)]);
    turn(board.cells[origin]);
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
    if (n >= 0) turn(board.cells[n]);
  }
}

}  // namespace kelmo
