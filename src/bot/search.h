// Depth-limited fail-soft alpha-beta with a material evaluation, scored from the bot's side.
#pragma once

#include <cstdint>
#include <limits>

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

// The bounds of the window: every score of the game lies strictly between them, so that the
// first move a node searches becomes its best. Each root move is searched with the full window.
constexpr std::int32_t kNegInfinity = std::numeric_limits<std::int32_t>::min() + 2;
constexpr std::int32_t kPosInfinity = std::numeric_limits<std::int32_t>::max() - 2;
// The root's starting best, below even kNegInfinity, so that its first move is always taken.
constexpr std::int32_t kRootStart = kNegInfinity - 1;

// The whole deepening of one bot move (the driver's loop), in the context's table.
BotChoice search_bot_move(SearchContext& ctx, const Board& board, Player player,
                          std::uint32_t depth);

}  // namespace kelmo
