#include "bot/table_lease.h"

namespace kelmo {
namespace {

struct ThreadTable {
  std::unique_ptr<TranspositionTable> table;
  bool in_use = false;
};

thread_local ThreadTable tls_table;

}  // namespace

TableLease::TableLease() {
  if (!tls_table.in_use) {
    if (!tls_table.table) tls_table.table = std::make_unique<TranspositionTable>();
    tls_table.in_use = true;
    table_ = tls_table.table.get();
  } else {
    own_ = std::make_unique<TranspositionTable>();
    table_ = own_.get();
  }
}

TableLease::~TableLease() {
  if (own_) return;
  table_->clear();
  tls_table.in_use = false;
}

}  // namespace kelmo
