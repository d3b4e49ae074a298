// The computer's move: the deepening search in a table leased for the call.
#include "bot/bot.h"

#include "bot/search.h"
#include "bot/table_lease.h"

namespace kelmo {

BotChoice choose_bot_move(const Board& board, Player player, std::uint32_t depth, StopCheck stop) {
  // No iteration, so nothing could read the table: no lease, no search tables.
  if (depth == 0) return BotChoice{};
  TableLease lease;
  SearchContext ctx{lease.table(), stop};
  return search_bot_move(ctx, board, player, depth);
}

}  // namespace kelmo
