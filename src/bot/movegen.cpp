// The moves come out directly in key order, so no sort runs at the search's nodes: first every
// target that is an opponent's Figure, then every opponent's Normal card, each grouped by Figure
// in board order (what a stable sort by key of the board-order list gives), then everything else
// in board order. Cell sets are 12-bit masks.
#include "bot/movegen.h"

#include <bit>
#include <cstdint>

namespace kelmo {
namespace {

struct CellMasks {
  std::uint32_t face_down = 0;
  std::uint32_t own_face_up = 0;
  std::uint32_t opponent_cards = 0;  // not Empty
  std::uint32_t figures = 0;         // meaningful only on cards
};

CellMasks cell_masks(const Board& board, Player player) {
  CellMasks m;
  for (int i = 0; i < kCellCount; ++i) {
    const Cell& c = board.cells[i];
    const std::uint32_t bit = 1u << i;
    if (c.state == CellState::Empty) continue;
    if (c.card_type == CardType::Figure) m.figures |= bit;
    if (c.owner != player) m.opponent_cards |= bit;
    if (c.state == CellState::FaceDown) {
      m.face_down |= bit;
    } else if (c.owner == player) {
      m.own_face_up |= bit;
    }
  }
  return m;
}

void push_targeted(MoveList& list, std::uint32_t origins, std::uint32_t targets) {
  for (; origins != 0; origins &= origins - 1) {
    const Coord origin = coord_of(std::countr_zero(origins));
    for (std::uint32_t t = targets; t != 0; t &= t - 1) {
      list.push(targeted_move(origin, coord_of(std::countr_zero(t))));
    }
  }
}

}  // namespace

int move_order_key(const Board& board, Move move, Player player) {
  if (move.kind != MoveKind::Targeted) return 2;
  const Cell& target = board.at(move.target);
  if (target.owner == player) return 2;
  return target.card_type == CardType::Figure ? 0 : 1;
}

MoveList legal_moves(const Board& board, Player player) {
  const CellMasks m = cell_masks(board, player);
  const std::uint32_t own_figures = m.own_face_up & m.figures;
  const std::uint32_t own_face_down = m.face_down & ~m.opponent_cards;
  MoveList list;
  if (own_figures != 0) {
    push_targeted(list, own_figures, m.opponent_cards & m.figures);
    push_targeted(list, own_figures, m.opponent_cards & ~m.figures);
  }
  const std::uint32_t origins = m.face_down | m.own_face_up;
  for (std::uint32_t o = origins; o != 0; o &= o - 1) {
    const int i = std::countr_zero(o);
    const std::uint32_t bit = 1u << i;
    if ((own_figures & bit) == 0) {
      list.push(single_move(coord_of(i)));
    } else {
      push_targeted(list, bit, own_face_down);
    }
  }
  return list;
}

}  // namespace kelmo
