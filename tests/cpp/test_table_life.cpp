// The life of the search's table: every clear leaves it empty, in proportion to what was stored,
// across any number of clears; every bot call starts from an empty table, past any stamp cycle,
// also when nested in another call on the same thread and on several threads at once; a table that
// cannot be mapped is reported, and leaves the thread able to try again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <barrier>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot.h"
#include "bot/search.h"
#include "bot/table_lease.h"
#include "bot/testing_seams.h"
#include "bot/tt.h"
#include "fixed_words.h"
#include "game/deal.h"
#include "game/moves.h"
#include "game/rules.h"
#include "played_games.h"

namespace kelmo {
namespace {

using Table = TranspositionTable;
using testing_seams::position_hash;

bool holds(const Table& table, std::uint64_t hash) {
  std::int32_t alpha = -5;
  std::int32_t beta = 5;
  std::int32_t score = 0;
  std::uint32_t first = Table::kNoMove;
  table.probe(hash, 0, alpha, beta, score, first);
  return first != Table::kNoMove;
}

// A hash in slot `slot` with well-spread upper bits.
std::uint64_t hash_in_slot(test::FixedWords& words, std::uint64_t slot) {
  return (std::uint64_t{words()} << 32 | words()) << Table::kSlotBits | slot;
}

// Stores `count` entries in distinct odd slots spread over the table; returns their hashes.
std::vector<std::uint64_t> store_spread(Table& table, test::FixedWords& words, std::size_t count) {
  std::vector<std::uint64_t> hashes;
  const std::uint64_t start = words();
  for (std::size_t i = 0; i < count; ++i) {
    // An odd step is a permutation of the half-table's indices.
    const std::uint64_t slot = ((start + i * 2654435761u) % (Table::kSlots / 2)) * 2 + 1;
    hashes.push_back(hash_in_slot(words, slot));
    table.store(hashes.back(), 1, 2, Bound::Exact, single_code(5));
  }
  return hashes;
}

// --- the table's clear ---------------------------------------------------------------------

TEST(TableClear, AfterFewWritesZeroesThemAndKeepsTheStamp) {
  Table table;
  test::FixedWords words{41};
  const std::vector<std::uint64_t> hashes = store_spread(table, words, Table::kLogCapacity);
  for (const std::uint64_t h : hashes)
    ASSERT_TRUE(holds(table, h));
  const std::uint64_t stamp = table.stamp();
  table.clear();
  EXPECT_EQ(table.stamp(), stamp);
  EXPECT_EQ(table.writes_since_clear(), 0u);
  for (const std::uint64_t h : hashes)
    ASSERT_FALSE(holds(table, h)) << std::hex << h;
}

TEST(TableClear, AfterMoreWritesThanTheLogMovesTheStamp) {
  Table table;
  test::FixedWords words{42};
  const std::vector<std::uint64_t> hashes = store_spread(table, words, Table::kLogCapacity + 1);
  const std::uint64_t stamp = table.stamp();
  table.clear();
  EXPECT_NE(table.stamp(), stamp);
  EXPECT_EQ(table.writes_since_clear(), 0u);
  for (const std::uint64_t h : hashes)
    ASSERT_FALSE(holds(table, h)) << std::hex << h;
}

// Clears over several whole stamp cycles. The entries of round 0 lie in even slots, which no
// later round writes, so only the clears' own upkeep can remove them: none may show again when
// its stamp comes round. Every round's entries must be gone after its clear.
struct CycleCase {
  const char* name;
  int small_every;  // every this many rounds is a small one (0: none)
};

void PrintTo(const CycleCase& c, std::ostream* os) {
  *os << c.name;
}

class TableClearCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(TableClearCycles, NoEntryEverShowsAgain) {
  auto table = std::make_unique<Table>();
  test::FixedWords words{43};
  std::vector<std::uint64_t> first_round;
  for (std::size_t i = 0; i < Table::kLogCapacity + 1; ++i) {
    first_round.push_back(hash_in_slot(words, (words() % (Table::kSlots / 2)) * 2));
    table->store(first_round.back(), 3, 4, Bound::LowerBound, single_code(1));
  }
  table->clear();
  const int rounds = static_cast<int>(2 * Table::kStamps + 20) * (GetParam().small_every + 1);
  int stamp_moves = 0;
  for (int round = 1; round < rounds; ++round) {
    const bool small = GetParam().small_every != 0 && round % GetParam().small_every == 0;
    const std::vector<std::uint64_t> hashes =
        store_spread(*table, words, small ? 7 : Table::kLogCapacity + 1);
    const std::uint64_t stamp = table->stamp();
    table->clear();
    stamp_moves += table->stamp() != stamp;
    for (const std::uint64_t h : hashes)
      ASSERT_FALSE(holds(*table, h)) << "round " << round;
    for (const std::uint64_t h : first_round)
      ASSERT_FALSE(holds(*table, h)) << "round " << round << " stamp " << table->stamp();
  }
  EXPECT_GT(stamp_moves, static_cast<int>(2 * Table::kStamps));
}

INSTANTIATE_TEST_SUITE_P(Patterns, TableClearCycles,
                         ::testing::Values(CycleCase{"AllLarge", 0}, CycleCase{"SmallAndLarge", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the thread's table, through bot calls ----------------------------------------------------

struct Call {
  Board board;
  Player player;
  std::uint32_t depth;
  BotChoice expected;  // from a table of its own, fresh from the kernel
  std::size_t writes;  // what that search stored
};

std::vector<Call> calls_with_fresh_results() {
  std::vector<Call> calls;
  const std::uint32_t depths[] = {1, 2, 3, 4, 5};
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    Call c{test::played_position(seed + 60, static_cast<int>(seed % 4)).board,
           seed % 2 ? Player::B : Player::A,
           depths[seed % 5],
           {},
           0};
    auto fresh = std::make_unique<Table>();
    SearchContext ctx{*fresh, StopCheck{}};
    c.expected = search_bot_move(ctx, c.board, c.player, c.depth);
    c.writes = fresh->writes_since_clear();
    calls.push_back(c);
  }
  return calls;
}

void expect_as_fresh(const Call& c, const BotChoice& got, int round) {
  ASSERT_TRUE(got.move.has_value() && c.expected.move.has_value());
  EXPECT_EQ(*got.move, *c.expected.move) << "round " << round << " depth " << c.depth;
  EXPECT_EQ(got.nodes, c.expected.nodes) << "round " << round << " depth " << c.depth;
}

// The positions every call stored first: the root's children (stored from depth 2 on).
std::vector<std::uint64_t> child_hashes(const Call& c) {
  std::vector<std::uint64_t> out;
  for (const Move m : bot_moves(c.board, c.player)) {
    Board child = c.board;
    apply_move(child, m);
    out.push_back(position_hash(child));
  }
  return out;
}

// Between real calls, leases that store more than the log holds stand for large searches, so
// the thread's table passes two stamp cycles quickly; every call still gives what a fresh table
// gives, and after each no position it stored is left in the thread's table.
TEST(ThreadTable, EveryCallStartsEmptyPastStampCycles) {
  const std::vector<Call> calls = calls_with_fresh_results();
  bool some_large = false;
  for (const Call& c : calls)
    some_large = some_large || c.writes > Table::kLogCapacity;
  ASSERT_TRUE(some_large);
  test::FixedWords words{44};
  const int rounds = static_cast<int>(2 * Table::kStamps + 40);
  for (int round = 0; round < rounds; ++round) {
    const Call& c = calls[static_cast<std::size_t>(round) % calls.size()];
    expect_as_fresh(c, choose_bot_move(c.board, c.player, c.depth), round);
    TableLease lease;
    for (const std::uint64_t h : child_hashes(c))
      ASSERT_FALSE(holds(lease.table(), h)) << "round " << round;
    if (round % 3 != 0) store_spread(lease.table(), words, Table::kLogCapacity + 1);
  }
}

TEST(ThreadTable, ALeaseTakenDuringAnotherIsATableOfItsOwnAndEmpty) {
  TableLease outer;
  test::FixedWords words{45};
  const std::vector<std::uint64_t> hashes = store_spread(outer.table(), words, 100);
  {
    TableLease nested;
    EXPECT_NE(&nested.table(), &outer.table());
    for (const std::uint64_t h : hashes)
      ASSERT_FALSE(holds(nested.table(), h));
    store_spread(nested.table(), words, 100);
  }
  for (const std::uint64_t h : hashes)
    ASSERT_TRUE(holds(outer.table(), h));
}

// A table freed and made again can come back at the same address, but with the first stamp: on
// a thread whose table is new, the first lease moves the stamp on, and the second must see it so.
TEST(ThreadTable, IsTheSameTableForEachCallOnAThread) {
  std::thread([] {
    Table* first = nullptr;
    std::uint64_t first_stamp = 0;
    {
      TableLease lease;
      first = &lease.table();
      first_stamp = lease.table().stamp();
      test::FixedWords words{46};
      store_spread(lease.table(), words, Table::kLogCapacity + 1);
    }
    TableLease again;
    EXPECT_EQ(&again.table(), first);
    EXPECT_NE(again.table().stamp(), first_stamp);
  }).join();
}

// A thread's table is freed when the thread ends and its address may be handed out again, so
// the addresses are taken while every thread still holds its lease: each waits at the barrier
// until all have theirs, and the barrier's completion copies them before any lets go.
TEST(ThreadTable, ThreadsEachGetTheirOwnAndMatchFreshTables) {
  const std::vector<Call> calls = calls_with_fresh_results();
  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<const Table*> tables(kThreads, nullptr);
  std::vector<std::uintptr_t> while_all_alive;
  std::barrier all_leased(kThreads, [&]() noexcept {
    for (const Table* table : tables)
      while_all_alive.push_back(reinterpret_cast<std::uintptr_t>(table));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        const Call& c = calls[static_cast<std::size_t>(round * 3 + t) % calls.size()];
        const BotChoice got = choose_bot_move(c.board, c.player, c.depth);
        mismatches[t] +=
            !(got.move && *got.move == *c.expected.move) || got.nodes != c.expected.nodes;
      }
      TableLease lease;
      tables[t] = &lease.table();
      all_leased.arrive_and_wait();
    });
  }
  for (std::thread& th : threads)
    th.join();
  ASSERT_EQ(while_all_alive.size(), std::size_t{kThreads});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    for (int u = 0; u < t; ++u)
      EXPECT_NE(while_all_alive[t], while_all_alive[u]) << "threads " << u << " and " << t;
  }
}

// The address space mapped so far, from /proc/self/status.
rlim_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == "VmSize:") {
      rlim_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

// With the address space capped a little above what is mapped, no table fits; on a thread of its
// own, whose table is not yet mapped.
TEST(TableLease, AMissingTableIsReportedAndTheThreadCanLeaseAgain) {
  const Board board = test::played_position(2, 3).board;
  std::thread([&] {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const rlimit tight{mapped_bytes() + (std::size_t{4} << 20), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    EXPECT_THROW(TableLease{}, TableUnavailable);
    EXPECT_THROW(choose_bot_move(board, Player::A, 3), TableUnavailable);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    {
      TableLease outer;
      ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
      // The thread's table is out: a nested lease needs one of its own, and there is none.
      EXPECT_THROW(TableLease{}, TableUnavailable);
      ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    }
    const BotChoice after = choose_bot_move(board, Player::A, 3);
    EXPECT_TRUE(after.move.has_value());
  }).join();
}

}  // namespace
}  // namespace kelmo
