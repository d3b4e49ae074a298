// Depth-limited fail-soft alpha-beta with a material evaluation, scored from the bot's side.
#pragma once

#include <cstdint>
#include <optional>

#include "bot/bot.h"
#include "bot/evaluation.h"
#include "bot/tt.h"
#include "game/types.h"

namespace kelmo {

// The running state of one search: its table, the node count and the stop poll.
struct SearchContext {
  TranspositionTable& table;
  const ZobristKeys& keys;
  StopCheck stop;
  std::uint64_t nodes = 0;
  bool stopped = false;
};

// Scores `board` with `depth` plies left; `maximizing` is true exactly where `to_move` is
// `bot_player`. Once the stop check fires, returns quickly with a meaningless score and
// `ctx.stopped` set.
std::int32_t minimax(SearchContext& ctx, const Board& board, std::uint32_t depth, bool maximizing,
                     Player to_move, Player bot_player, std::int32_t alpha, std::int32_t beta);

// The whole deepening of one bot move (the driver's loop), in the context's table.
BotChoice search_bot_move(SearchContext& ctx, const Board& board, Player player,
                          std::uint32_t depth);

// The same, with a context of its own and no stop check.
std::int32_t minimax(const Board& board, std::uint32_t depth, bool maximizing, Player to_move,
                     Player bot_player, std::int32_t alpha, std::int32_t beta,
                     TranspositionTable& table);

}  // namespace kelmo
