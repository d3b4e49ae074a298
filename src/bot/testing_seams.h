// Entry points of the bot's core that only the tests (and the benchmarks) call: each spells out
// on a Board what the search computes on its packed form, or runs one search node from outside
// the driver, so that a test can check the fast form against the plain one. Nothing in src/
// calls them; they live in their own namespace so that a reader of a call knows it.
#pragma once

#include <cstdint>

#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/search_tables.h"
#include "bot/tt.h"
#include "game/types.h"

namespace kelmo::testing_seams {

// The material of each side: every card on the board, face up or down, counts for its owner.
// The search's static score (PositionSummary::score) is own minus opponent.
struct Material {
  std::int32_t own;
  std::int32_t opponent;
};

Material evaluate(const Board& board, Player bot_player);

// The Zobrist hash of the board's cells with the keys `z` (tt.h): the value that the search's
// tables give for the same position (PositionSummary::hash).
inline std::uint64_t position_hash(const Board& board, const ZobristKeys& z) {
  std::uint64_t h = 0;
  for (int i = 0; i < kCellCount; ++i)
    h ^= z.keys[i * kCellCodes + cell_code(board.cells[i])];
  return h;
}

inline std::uint64_t position_hash(const Board& board) {
  return position_hash(board, zobrist_keys());
}

// One search node from outside the driver: scores the position `p` (with the owners and types
// of `tables`) with `depth` plies left and `to_move` to play, maximizing where that is the
// tables' bot player. Once the stop check fires, returns quickly with a meaningless score and
// `ctx.stopped` set.
std::int32_t minimax(SearchContext& ctx, const SearchTables& tables, Lanes p, std::uint32_t depth,
                     Player to_move, std::int32_t alpha, std::int32_t beta);

}  // namespace kelmo::testing_seams
