#include "bot/movegen.h"

#include <bit>
#include <type_traits>
#include <utility>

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
  //
  // Whether a cell is face down or face up changes from node to node, and a branch on it
  // mispredicted so often that it cost more than the rest of the generation. So each cell has
  // one slot for its Single move, its flip chosen by the cell's state without a branch, stored
  // unconditionally (the spare slot of PackedMoves takes the last one) and counted only when the
  // cell has the move. What still branches is whether a cell is a Figure origin, and only the
  // cells of the side's own Figures ever are. Unrolled by hand (clang does not always honour an
  // unroll pragma): every index is then a constant, and each table read folds away.
  const Cells own_down = down & mine;
  const Cells figure_origins = own_down != 0 ? figures_up : 0;
  const Cells singles = down | (up & mine & ~sets.figures);
  const auto cell_moves = [&]<int kCell>(std::integral_constant<int, kCell>) {
    constexpr Lanes kTakeOff = kTurnCell[kCell] & ~kUpLane;
    const Lanes is_down = 0u - ((down >> kCell) & 1);
    const Lanes play = kTurnCell[kCell] | both_lanes(kNeighbourLanes[kCell] & cards_lane);
    list.flips[n] = (kTakeOff & is_down) | (play & ~is_down);
    list.codes[n] = static_cast<std::uint16_t>(single_code(kCell));
    n += static_cast<int>((singles >> kCell) & 1);
    if (((figure_origins >> kCell) & 1) != 0) push_targeted(Cells{1} << kCell, own_down);
  };
  [&]<int... kCells>(std::integer_sequence<int, kCells...>) {
    (cell_moves(std::integral_constant<int, kCells>{}), ...);
  }
  (std::make_integer_sequence<int, kCellCount>{});
  list.size = n;
}

Lanes move_flip(Lanes p, std::uint32_t code) {
  const int origin = static_cast<int>((code >> 1) & 15) % kCellCount;
  if ((code & 1) != 0)
    return kTurnCell[origin] | kTurnCell[static_cast<int>(code >> 5) % kCellCount];
  if ((p & (cell_bit(origin) << kDownShift)) != 0) return kTurnCell[origin] & ~kUpLane;
  const Lanes cards_lane = (p | (p >> kDownShift)) & kUpLane;
  return kTurnCell[origin] | both_lanes(kNeighbourLanes[origin] & cards_lane);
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
