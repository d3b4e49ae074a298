#include "game/moves.h"

#include "game/board.h"
#include "game/failure.h"

namespace kelmo {

void apply_move(Board& board, Move move) {
  const Coord o = move.origin;
  const bool targeted = (static_cast<unsigned>(move.kind) & 1u) != 0;
  if (!on_board(o) || (targeted && !on_board(move.target))) {
    fail_internal("apply_move: coordinate off the board");
  }
  if (targeted) {
    flip_cell(board, move.target);
    flip_cell(board, o);
    return;
  }
  Cell& played = board.at(o);
  if (played.state == CellState::FaceDown) {
    played.state = CellState::Empty;
    return;
  }
  if (played.state != CellState::FaceUp) return;  // Empty: never generated, left alone
  played.state = CellState::FaceDown;
  if (o.row > 0) flip_cell(board, Coord{static_cast<std::uint8_t>(o.row - 1), o.col});
  if (o.row < kRows - 1) flip_cell(board, Coord{static_cast<std::uint8_t>(o.row + 1), o.col});
  if (o.col > 0) flip_cell(board, Coord{o.row, static_cast<std::uint8_t>(o.col - 1)});
  if (o.col < kCols - 1) flip_cell(board, Coord{o.row, static_cast<std::uint8_t>(o.col + 1)});
}

}  // namespace kelmo
