#include "bot/table_lease.h"

#include <new>

namespace kelmo {
namespace {

// A table's record is small beside its slots, but failing to allocate it is the same failure.
std::unique_ptr<TranspositionTable> new_table() {
  try {
    return std::make_unique<TranspositionTable>();
  } catch (const std::bad_alloc&) {
    throw TableUnavailable{};
  }
}

struct ThreadTable {
  std::unique_ptr<TranspositionTable> table;
  bool in_use = false;
};

thread_local ThreadTable tls_table;

}  // namespace

TableLease::TableLease() {
  if (!tls_table.in_use) {
    if (!tls_table.table) tls_table.table = new_table();
    tls_table.in_use = true;
    table_ = tls_table.table.get();
  } else {
    own_ = new_table();
    table_ = own_.get();
  }
}

TableLease::~TableLease() {
  if (own_) return;
  table_->clear();
  tls_table.in_use = false;
}

}  // namespace kelmo
