// The deepening driver, and where each call's empty table comes from.
//
// Every call must start from an empty table. Allocating 16 MiB per call and zeroing it costs
// about a millisecond; fresh pages per call (mmap) are cheap to get but fault on every page the
// search touches. Instead each thread keeps one table and empties it in O(1) by bumping its
// generation. A search can run Python signal handlers (the stop check), and a handler may ask
// for another bot move on the same thread: that nested call gets a table of its own.
#include "bot/bot.h"

#include <memory>

#include "bot/search.h"
#include "bot/tt.h"

namespace kelmo {
namespace {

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
  TableLease lease;
  SearchContext ctx{lease.table(), zobrist_keys(), stop};
  return search_bot_move(ctx, board, player, depth);
}

}  // namespace kelmo
