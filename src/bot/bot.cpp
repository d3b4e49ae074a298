// The deepening driver, and where each call's empty table comes from.
//
// Every call must start from an empty table. Allocating 16 MiB per call and zeroing it costs
// about a millisecond; fresh pages per call (mmap) are cheap to get but fault on every page the
// search touches. Instead each thread keeps one table and empties it in O(1) by bumping its
// generation. A search can run Python signal handlers (the stop check), and a handler may ask
// for another bot move on the same thread: that nested call gets a table of its own.
#include "bot/bot.h"

#include <memory>
#include <utility>

#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/tt.h"
#include "game/moves.h"

namespace kelmo {
namespace {

constexpr std::int32_t kRootStart = -2147483647;
constexpr std::int32_t kForcedWin = 8999;

struct ThreadTable {
  std::unique_ptr<TranspositionTable> table;
  bool in_use = false;
};

thread_local ThreadTable tls_table;

// An empty table for the duration of one call.
class TableLease {
 public:
  TableLease() {
    if (!tls_table.in_use) {
      if (!tls_table.table) {
        tls_table.table = std::make_unique<TranspositionTable>();
      } else {
        tls_table.table->clear();
      }
      tls_table.in_use = true;
      table_ = tls_table.table.get();
    } else {
      own_ = std::make_unique<TranspositionTable>();
      table_ = own_.get();
    }
  }
  ~TableLease() {
    if (!own_) tls_table.in_use = false;
  }
  TableLease(const TableLease&) = delete;
  TableLease& operator=(const TableLease&) = delete;

  TranspositionTable& table() { return *table_; }

 private:
  std::unique_ptr<TranspositionTable> own_;
  TranspositionTable* table_;
};

}  // namespace

BotChoice choose_bot_move(const Board& board, Player player, std::uint32_t depth, StopCheck stop) {
  BotChoice choice;
  TableLease lease;
  SearchContext ctx{lease.table(), zobrist_keys(), stop};
  const Player other = opponent(player);
  std::optional<Move> previous;
  for (std::uint32_t d = 1; d != 0 && d <= depth; ++d) {
    MoveList moves = legal_moves(board, player);
    if (moves.size == 0) break;
    if (previous) {
      for (int i = 0; i < moves.size; ++i) {
        if (moves[i] == *previous) {
          std::swap(moves[0], moves[i]);
          break;
        }
      }
    }
    std::int32_t best = kRootStart;
    Move best_move = moves[0];
    for (const Move move : moves) {
      Board child = board;
      apply_move(child, move);
      const std::int32_t s = minimax(ctx, child, d - 1, false, other, player, kMaxStart, kMinStart);
      if (ctx.stopped) {
        choice.interrupted = true;
        choice.nodes = ctx.nodes;
        return choice;
      }
      if (s > best) {
        best = s;
        best_move = move;
      }
    }
    previous = best_move;
    if (best > kForcedWin) break;
  }
  choice.move = previous;
  choice.nodes = ctx.nodes;
  return choice;
}

}  // namespace kelmo
