// The bot's move generator: the moves the search tries, in the order it tries them. Unlike the
// rules' list it leaves out a Figure turning its owner's own face-up cards.
//
// The search runs it on its own packed form of a position. Owners and card types never change
// once a board is dealt, so within one search a position is only the state of its 12 cells,
// held in 24 bits ("lanes"): byte g covers cells 4g to 4g+3, its low nibble marking the face-up
// cards and its high nibble the face-down ones; a cell in neither is empty. A move is then an
// XOR mask on the lanes. `bot_moves` runs the same generator on a Board and decodes its moves.
#pragma once

#include <array>
#include <cstdint>

#include "game/types.h"

namespace kelmo {

// The bot's moves of `player` on `board`, in the order the search tries them: every move onto an
// opponent's Figure, then onto an opponent's Normal card (the target's card is ranked whatever
// its state), then the rest; within each, board order of origin, then of target.
MoveList bot_moves(const Board& board, Player player);

using Lanes = std::uint32_t;
constexpr Lanes kUpLane = 0x0F0F0F;  // one bit per cell: the face-up bits
constexpr int kDownShift = 4;

// Plain 12-bit cell sets (bit i = cell i), for what does not change in a search and for walking
// cells by index.
using Cells = std::uint32_t;

constexpr Lanes cell_bit(int cell) {
  return Lanes{1} << (8 * (cell / 4) + cell % 4);
}
constexpr Cells cells_of(Lanes lane) {
  return (lane & 0xF) | ((lane >> 4) & 0xF0) | ((lane >> 8) & 0xF00);
}
// A cell set in the face-up lane applied to both lanes: turns those cards over.
constexpr Lanes both_lanes(Lanes cells) {
  return cells | cells << kDownShift;
}

// The lanes of a board's cells.
Lanes packed_position(const Board& board);

// Which cells hold whose cards and which are Figures: fixed for a whole search.
struct CardSets {
  std::array<Cells, 2> owned;  // by Player; Empty cells keep their card's owner
  Cells figures;
};

CardSets card_sets_of(const Board& board);

// A move as the table stores it, in 9 bits: bit 0 kind, bits 1-4 origin cell index, bits 5-8
// target cell index (0 for a Single move). Equal moves have equal codes.
constexpr std::uint32_t single_code(int origin) {
  return std::uint32_t(origin) << 1;
}
constexpr std::uint32_t targeted_code(int origin, int target) {
  return 1u | std::uint32_t(origin) << 1 | std::uint32_t(target) << 5;
}
constexpr std::uint32_t move_code(Move m) {
  return m.kind == MoveKind::Targeted ? targeted_code(cell_index(m.origin), cell_index(m.target))
                                      : single_code(cell_index(m.origin));
}
constexpr Move move_of_code(std::uint32_t code) {
  return Move{static_cast<MoveKind>(code & 1), coord_of(static_cast<int>((code >> 1) & 15)),
              coord_of(static_cast<int>((code >> 5) & 15))};
}

constexpr int kMaxBotMoves = 30;

// The moves of one node: the lanes each one flips, and its code, in search order. One slot
// more than there can be moves: the generator stores each cell's candidate before it knows
// whether the cell has a move.
struct PackedMoves {
  std::array<Lanes, kMaxBotMoves + 1> flips;
  std::array<std::uint16_t, kMaxBotMoves + 1> codes;
  int size = 0;
};

// The bot's moves of `to_move` at position `p`, in the order of bot_moves.
void generate(PackedMoves& list, const CardSets& sets, Lanes p, Player to_move);

// The flip that generate gives the move `code` at position `p`, where that is one of its moves;
// for another code some flip. Lets the search start reading a child's slot before generating.
Lanes move_flip(Lanes p, std::uint32_t code);

}  // namespace kelmo
