// Conveniences for the tests of the table and the search, over the interfaces the search itself
// uses: table entries as records with a Move, the probe's outcome as one value, `minimax` on a
// Board, and the order key that the generator's order follows.
#pragma once

#include <cstdint>
#include <optional>

#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/search_tables.h"
#include "bot/testing_seams.h"
#include "bot/tt.h"
#include "game/failure.h"
#include "game/types.h"

namespace kelmo::test {

struct TtEntry {
  std::uint64_t hash;
  std::uint32_t depth;
  std::int32_t score;
  Bound bound;
  Move best_move;
};

// The entry held for `hash`, if any.
inline std::optional<TtEntry> lookup(const TranspositionTable& table, std::uint64_t hash) {
  const TranspositionTable::Slot* s = table.find(hash);
  if (s == nullptr) return std::nullopt;
  return TtEntry{hash, s->depth, s->score, s->bound(), move_of_code(s->move_code())};
}

// What a probe tells a node: either return `score` at once, or search with the (possibly
// narrowed) window, trying `first_move` first when there is one.
struct ProbeResult {
  bool cutoff;
  std::int32_t score;
  std::int32_t alpha;
  std::int32_t beta;
  std::optional<Move> first_move;
};

inline ProbeResult probe(const TranspositionTable& table, std::uint64_t hash, std::uint32_t depth,
                         std::int32_t alpha, std::int32_t beta) {
  std::int32_t score = 0;
  std::uint32_t first = TranspositionTable::kNoMove;
  const bool cutoff = table.probe(hash, depth, alpha, beta, score, first);
  std::optional<Move> move;
  if (first != TranspositionTable::kNoMove) move = move_of_code(first);
  return ProbeResult{cutoff, cutoff ? score : 0, alpha, beta, move};
}

inline void store(TranspositionTable& table, std::uint64_t hash, std::uint32_t depth,
                  std::int32_t score, Bound bound, Move best_move) {
  table.store(hash, depth, score, bound, move_code(best_move));
}

// `minimax` on the cells of `board`, which also give the owners and types. `maximizing` says
// what the caller expects of the node; the search derives it from `to_move`, and the two must
// agree.
inline std::int32_t minimax(SearchContext& ctx, const Board& board, std::uint32_t depth,
                            bool maximizing, Player to_move, Player bot_player, std::int32_t alpha,
                            std::int32_t beta) {
  if (maximizing != (to_move == bot_player))
    fail_internal("minimax: a node maximizes exactly when the bot is to move");
  return testing_seams::minimax(ctx, SearchTables(board, bot_player), packed_position(board), depth,
                                to_move, alpha, beta);
}

// The same, with a context of its own and no stop check.
inline std::int32_t minimax(const Board& board, std::uint32_t depth, bool maximizing,
                            Player to_move, Player bot_player, std::int32_t alpha,
                            std::int32_t beta, TranspositionTable& table) {
  SearchContext ctx{table, StopCheck{}};
  return minimax(ctx, board, depth, maximizing, to_move, bot_player, alpha, beta);
}

// 0: onto an opponent's Figure, 1: onto an opponent's Normal card, 2: anything else. The target's
// owner and type are read whatever its state.
inline int move_order_key(const Board& board, Move move, Player player) {
  if (move.kind != MoveKind::Targeted) return 2;
  const Cell& target = board.at(move.target);
  if (target.owner == player) return 2;
  return target.card_type == CardType::Figure ? 0 : 1;
}

}  // namespace kelmo::test
