// Where each bot call's empty table comes from.
//
// Every call must start from an empty table. Allocating 16 MiB per call and zeroing it costs
// about a millisecond; fresh pages per call (mmap) are cheap to get but fault on every page the
// search touches. Instead each thread keeps one table, and each lease empties it when it ends,
// at a cost in proportion to what was stored (tt.h), so no call pays for another's search. A
// search can run Python signal handlers (the stop check), and a handler may ask for another bot
// move on the same thread: the lease taken while the thread's table is out is a table of its own.
#pragma once

#include <memory>

#include "bot/tt.h"

namespace kelmo {

class TableLease {
 public:
  // Throws TableUnavailable when the table cannot be had (the slots cannot be mapped or its
  // record cannot be allocated); the thread's state is then as before, and a later lease tries
  // again.
  TableLease();
  // Also when the search was stopped or failed: the thread's table is left empty.
  ~TableLease();
  TableLease(const TableLease&) = delete;
  TableLease& operator=(const TableLease&) = delete;

  TranspositionTable& table() { return *table_; }

 private:
  std::unique_ptr<TranspositionTable> own_;  // only for a lease nested in another on the thread
  TranspositionTable* table_;
};

}  // namespace kelmo
