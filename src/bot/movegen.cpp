#include "bot/movegen.h"

#include <bit>

#include "game/geometry.h"

namespace kelmo {
namespace {

// The neighbours of each cell (geometry.h) as a face-up lane set.
constexpr std::array<Lanes, kCellCount> kNeighbourLanes = [] {
  std::array<Lanes, kCellCount> lanes{};
  for (int i = 0; i < kCellCount; ++i) {
    for (const int n : kNeighbours[i])
      if (n >= 0) lanes[i] |= cell_bit(n);
  }
  return lanes;
}();

constexpr std::array<Lanes, kCellCount> kTurnCell = [] {
  std::array<Lanes, kCellCount> t{};
  for (int i = 0; i < kCellCount; ++i)
    t[i] = both_lanes(cell_bit(i));
  return t;
}();

}  // namespace

// The bot's moves of `to_move` at position `p`: the stable key order comes straight from the
// generation (onto opponents' Figures, onto their Normal cards, then the rest in board order).
// The count is kept in a local while filling: the flips are 32-bit stores that the compiler would
// otherwise assume may overwrite the list's size, and reload it after each one. Kept out of line:
// inlined into every node kind it measured some 9% more instructions per node.
void generate(PackedMoves& list, const CardSets& sets, Lanes p, Player to_move) {
  const Lanes up_lane = p & kUpLane;
  const Lanes cards_lane = (up_lane | (p >> kDownShift)) & kUpLane;
  const Cells up = cells_of(up_lane);
  const Cells down = cells_of((p >> kDownShift) & kUpLane);
  const Cells cards = up | down;
  const Cells mine = cards & sets.owned[static_cast<int>(to_move)];
  const Cells theirs = cards & ~mine;
  const Cells figures_up = up & mine & sets.figures;
  int n = 0;
  const auto push = [&](Lanes flip, std::uint32_t code) {
    list.flips[n] = flip;
    list.codes[n] = static_cast<std::uint16_t>(code);
    ++n;
  };
  const auto push_targeted = [&](Cells origins, Cells targets) {
    for (; origins != 0; origins &= origins - 1) {
      const int o = std::countr_zero(origins);
      for (Cells rest = targets; rest != 0; rest &= rest - 1) {
        const int target = std::countr_zero(rest);
        push(kTurnCell[o] | kTurnCell[target], targeted_code(o, target));
      }
    }
  };
  if (figures_up != 0) {
    push_targeted(figures_up, theirs & sets.figures);
    push_targeted(figures_up, theirs & ~sets.figures);
  }
  // The rest in board order of origin: face-down cards taken off, own face-up Normal cards
  // played, and own face-up Figures turning own face-down cards (only when there are some).
  const Cells own_down = down & mine;
  const Cells figure_origins = own_down != 0 ? figures_up : 0;
  for (Cells o = down | (up & mine & ~sets.figures) | figure_origins; o != 0; o &= o - 1) {
    const int i = std::countr_zero(o);
    const Cells bit = Cells{1} << i;
    if ((down & bit) != 0) {
      push(kTurnCell[i] & ~kUpLane, single_code(i));
    } else if ((figure_origins & bit) != 0) {
      push_targeted(bit, own_down);
    } else {
      push(kTurnCell[i] | both_lanes(kNeighbourLanes[i] & cards_lane), single_code(i));
    }
  }
  list.size = n;
}

Lanes packed_position(const Board& board) {
  Lanes p = 0;
  for (int i = 0; i < kCellCount; ++i) {
    if (board.cells[i].state == CellState::FaceUp) p |= cell_bit(i);
    if (board.cells[i].state == CellState::FaceDown) p |= cell_bit(i) << kDownShift;
  }
  return p;
}

CardSets card_sets_of(const Board& board) {
  CardSets sets{{0, 0}, 0};
  for (int i = 0; i < kCellCount; ++i) {
    const Cell& c = board.cells[i];
    sets.owned[static_cast<int>(c.owner)] |= Cells{1} << i;
    if (c.card_type == CardType::Figure) sets.figures |= Cells{1} << i;
  }
  return sets;
}

MoveList bot_moves(const Board& board, Player player) {
  PackedMoves packed;
  generate(packed, card_sets_of(board), packed_position(board), player);
  MoveList list;
  for (int i = 0; i < packed.size; ++i)
    list.push(move_of_code(packed.codes[i]));
  return list;
}

}  // namespace kelmo
