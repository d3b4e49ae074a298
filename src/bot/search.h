// Depth-limited fail-soft alpha-beta with a material evaluation, scored from the bot's side.
#pragma once

#include <cstdint>

#include "bot/bot.h"
#include "bot/evaluation.h"
#include "bot/movegen.h"
#include "bot/search_tables.h"
#include "bot/tt.h"
#include "game/types.h"

namespace kelmo {

// The running state of one search: its table, the node count and the stop poll.
struct SearchContext {
  TranspositionTable& table;
  StopCheck stop;
  std::uint64_t nodes = 0;
  bool stopped = false;
};

// `minimax`: scores the position `p` (with the owners and types of `tables`) with `depth` plies
// left; `maximizing` is true exactly where `to_move` is the tables' bot player. Once the stop
// check fires, returns quickly with a meaningless score and `ctx.stopped` set.
std::int32_t minimax(SearchContext& ctx, const SearchTables& tables, Lanes p, std::uint32_t depth,
                     bool maximizing, Player to_move, std::int32_t alpha, std::int32_t beta);

// The whole deepening of one bot move (the driver's loop), in the context's table.
BotChoice search_bot_move(SearchContext& ctx, const Board& board, Player player,
                          std::uint32_t depth);

}  // namespace kelmo
