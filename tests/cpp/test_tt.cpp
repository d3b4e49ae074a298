// Position hashing and the transposition table: cell codes, the keys, the hash of a board, what a
// probe tells a node, what a store keeps, and how a table is emptied.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "board_builder.h"
#include "bot/bot.h"
#include "bot/tt.h"
#include "fixed_words.h"
#include "game/deal.h"
#include "search_support.h"

namespace kelmo {
namespace {

using test::lookup;
using test::probe;
using test::ProbeResult;
using test::store;
using test::TtEntry;
using testing_seams::position_hash;

using test::board_from;
using test::sq;

// Takes its arguments in the order of Cell's members: state, owner, card type. Being constexpr, it
// can be used wherever a constant cell is needed.
constexpr Cell cell(CellState s, Player o, CardType t) {
  return Cell{s, o, t};
}

// --- cell codes -------------------------------------------------------------------------------

struct CodeCase {
  // The byte combination handed to cell_code. For an Empty cell the owner and type are still
  // given, because they must make no difference.
  Cell cell;
  // The value cell_code must return: 0 for an Empty cell, 1 to 8 for a card.
  int code;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CodeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.cell) << " -> " << c.code;
}

// Holds no state of its own; each case arrives through GetParam().
class CellCode : public ::testing::TestWithParam<CodeCase> {};

// The list below covers all 3 * 2 * 2 = 12 combinations of state, owner and type, so a change to
// the numbering shows up here first, before the hash tests that build on it.
TEST_P(CellCode, NumbersEveryCellKind) {
  EXPECT_EQ(cell_code(GetParam().cell), GetParam().code);
}

// For a card the code is 1, plus 4 if face down, plus 2 if owned by B, plus 1 if a Figure: a
// face-down Figure of B gives 1 + 4 + 2 + 1 = 8. The four Empty rows share code 0. No name
// generator is passed, so the cases are named by their index, and a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cells, CellCode,
    ::testing::Values(CodeCase{cell(CellState::Empty, Player::A, CardType::Normal), 0},
                      CodeCase{cell(CellState::Empty, Player::A, CardType::Figure), 0},
                      CodeCase{cell(CellState::Empty, Player::B, CardType::Normal), 0},
                      CodeCase{cell(CellState::Empty, Player::B, CardType::Figure), 0},
                      CodeCase{cell(CellState::FaceUp, Player::A, CardType::Normal), 1},
                      CodeCase{cell(CellState::FaceUp, Player::A, CardType::Figure), 2},
                      CodeCase{cell(CellState::FaceUp, Player::B, CardType::Normal), 3},
                      CodeCase{cell(CellState::FaceUp, Player::B, CardType::Figure), 4},
                      CodeCase{cell(CellState::FaceDown, Player::A, CardType::Normal), 5},
                      CodeCase{cell(CellState::FaceDown, Player::A, CardType::Figure), 6},
                      CodeCase{cell(CellState::FaceDown, Player::B, CardType::Normal), 7},
                      CodeCase{cell(CellState::FaceDown, Player::B, CardType::Figure), 8}));

// --- keys and the hash ------------------------------------------------------------------------

// The code of a cell, looked up rather than computed.
int expected_code(Cell c) {
  // Indexed by state, owner and type, so it relies on FaceUp, Player::A and Normal being 0 and on
  // FaceDown, Player::B and Figure being 1. A face-down Normal card of B reads kCodes[1][1][0],
  // which is 7.
  static constexpr int kCodes[2][2][2] = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
  // Has to come before the look-up: the table has rows for the two card states only, so Empty
  // would have no row to read.
  if (c.state == CellState::Empty) return 0;
  return kCodes[static_cast<int>(c.state)][static_cast<int>(c.owner)]
               [static_cast<int>(c.card_type)];
}

// The reference the hash tests compare with, computed one cell at a time. The keys lie in one flat
// array, nine in a row for each cell, one per code 0 to 8. A face-up Normal card of B (code 3) in
// cell 2 therefore takes key 2 * 9 + 3 = 21.
std::uint64_t expected_hash(const Board& board) {
  const ZobristKeys& z = zobrist_keys();
  std::uint64_t h = 0;
  // Empty cells are not skipped: they contribute their code 0 key, so an empty board does not
  // start from a hash of zero.
  for (int i = 0; i < kCellCount; ++i)
    h ^= z.keys[i * 9 + expected_code(board.cells[i])];
  return h;
}

// Every byte combination a cell can hold: 4 Empty ones and the 8 cards.
std::vector<Cell> every_cell() {
  // The order of the loops fixes each cell's index in the result. arbitrary_boards picks by index
  // from a fixed word sequence, so reordering them changes which boards it produces.
  std::vector<Cell> out;
  for (const CellState s : {CellState::FaceUp, CellState::FaceDown, CellState::Empty})
    for (const Player o : {Player::A, Player::B})
      for (const CardType t : {CardType::Normal, CardType::Figure})
        out.push_back(cell(s, o, t));
  // Twelve cells, but only nine distinct codes, since the four Empty ones all have code 0. A
  // caller that needs two different codes has to compare them itself.
  return out;
}

// Dealing and searching draw from the same thread generator; neither redraws the keys.
TEST(ZobristKeys, AreDrawnOnceAndStayFixed) {
  // Kept as a reference so that its address can be compared with that of the second call.
  const ZobristKeys& first = zobrist_keys();
  // A copy by value, since auto drops the reference. Comparing with first.keys at the end would
  // only compare the array with itself.
  const auto copy = first.keys;
  const Board dealt = deal();
  // The assertion makes sure that a search really ran and chose a move between the two readings of
  // the keys.
  ASSERT_TRUE(choose_bot_move(dealt, Player::A, 2).move.has_value());
  const ZobristKeys& again = zobrist_keys();
  // Address and contents are checked apart: the same object could have been refilled, and equal
  // contents could sit in a second object.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.keys, copy);
}

// A seed given once the keys exist is refused: keys changing under a live table would make its
// entries unreachable.
TEST(ZobristKeys, ASeedComingAfterTheDrawChangesNothing) {
  // Asking for the keys first makes them exist, so the refusal below does not depend on which
  // tests ran earlier in the same process.
  const ZobristKeys& drawn = zobrist_keys();
  // Taken before the late seed is offered, as the state the keys must still have afterwards.
  const auto copy = drawn.keys;
  // The return value reports the refusal; the next check shows that the keys were left alone as
  // well, not merely that false was returned.
  EXPECT_FALSE(fix_zobrist_keys(1));
  EXPECT_EQ(zobrist_keys().keys, copy);
}

// Distinct keys are what PositionHash.ChangesWithAnyOneCell rests on: changing one cell swaps one
// key for another in the XOR, which alters the hash exactly when the two keys differ.
TEST(ZobristKeys, AreDistinctRandomWords) {
  const ZobristKeys& z = zobrist_keys();
  // Twelve cells times nine codes. An assertion, because the checks below mean something else for
  // another number of keys.
  ASSERT_EQ(z.keys.size(), 108u);
  const std::set<std::uint64_t> distinct(z.keys.begin(), z.keys.end());
  // A set drops duplicates, so a smaller size means that two keys are equal. With 108 * 107 / 2 =
  // 5778 pairs of 64-bit words, a chance collision is practically impossible.
  EXPECT_EQ(distinct.size(), 108u);
  // 108 words of 64 random bits: every bit position is set in some key and clear in another.
  std::uint64_t any = 0, all = ~std::uint64_t{0};
  // After the loop, any has the bits set in at least one key and all has those set in each key.
  // That is why any starts from zeros and all from ones.
  for (const std::uint64_t k : z.keys) {
    any |= k;
    all &= k;
  }
  // A bit missing here would be clear in all 108 keys, so it could never be set in a hash. For
  // random words the chance that some bit fails this check or the next is about 2 * 64 / 2^108.
  EXPECT_EQ(any, ~std::uint64_t{0});
  // A bit left over here would be set in all 108 keys. As a board XORs twelve of them, an even
  // number, that bit would be 0 in each hash.
  EXPECT_EQ(all, 0u);
}

// Pins the starting point of the hash: with i * 9 as the index, each cell contributes the first
// key of its group of nine, the one for code 0.
TEST(PositionHash, AllEmptyBoardIsTheXorOfTheTwelveCodeZeroKeys) {
  const ZobristKeys& z = zobrist_keys();
  std::uint64_t h = 0;
  for (int i = 0; i < kCellCount; ++i)
    h ^= z.keys[i * 9];
  Board empty;
  empty.cells.fill(cell(CellState::Empty, Player::A, CardType::Normal));
  // Both forms are checked against the same value: the call that finds the keys itself and the one
  // that is handed them.
  EXPECT_EQ(position_hash(empty), h);
  EXPECT_EQ(position_hash(empty, z), h);
}

// Cells drawn independently (not a reachable game), Empty ones with arbitrary owner and type.
std::vector<Board> arbitrary_boards() {
  // Drawing evenly from the twelve cells makes a third of the cells Empty on average, as four of
  // the twelve are.
  const std::vector<Cell> cells = every_cell();
  // A fixed seed gives the same boards in each run, so a failing board can be met again.
  test::FixedWords words{2024};
  std::vector<Board> boards;
  for (int n = 0; n < 2000; ++n) {
    Board b;
    for (Cell& c : b.cells)
      c = cells[words() % cells.size()];
    boards.push_back(b);
  }
  // Two boards written by hand, with twelve cards and no empty cell. A random draw fills a board
  // completely with chance (2/3)^12, less than 1 in 100.
  boards.push_back(
      board_from({"AN", "AN", "AN", "AN", "AF", "AF", "BN", "BN", "BN", "BN", "BF", "BF"}));
  boards.push_back(
      board_from({"an", "an", "an", "an", "af", "af", "bn", "bn", "bn", "bn", "bf", "bf"}));
  return boards;
}

// Compares both forms of position_hash with the independent sum of expected_hash. Agreement on the
// whole value covers the choice of code, the key index and the XOR together.
TEST(PositionHash, IsTheXorOfEachCellsKeyForItsCode) {
  const ZobristKeys& z = zobrist_keys();
  for (const Board& b : arbitrary_boards()) {
    // Stops at the first wrong board, since an error in the hash would most likely repeat on many
    // of the 2002 boards; the picture shows which one it was.
    ASSERT_EQ(position_hash(b), expected_hash(b)) << test::picture_of(b);
    ASSERT_EQ(position_hash(b, z), expected_hash(b)) << test::picture_of(b);
  }
}

// Two boards that differ only in what their empty cells still carry are the same position and must
// share a table entry, so their hashes have to be equal.
TEST(PositionHash, IgnoresTheBytesThatEmptyCellsKeep) {
  const Board base = board_from({
      "AN", "--", "bf", "BF",  //
      "--", "an", "AF", "--",  //
      "bn", "BN", "--", "af",  //
  });
  const std::uint64_t h = position_hash(base);
  // The indices of the "--" entries above, counted row by row with four cells to a row. They must
  // be kept in step with the picture: an index that pointed at a card would remove it and change
  // the hash.
  for (const int i : {1, 4, 7, 10}) {
    for (const Player o : {Player::A, Player::B}) {
      for (const CardType t : {CardType::Normal, CardType::Figure}) {
        // Starts again from base each time, so exactly one cell differs from the board that gave
        // h.
        Board b = base;
        b.cells[i] = cell(CellState::Empty, o, t);
        EXPECT_EQ(position_hash(b), h) << "cell " << i;
      }
    }
  }
}

// A card's state, owner and type each move the hash: no two cell kinds share a key.
TEST(PositionHash, ChangesWithAnyOneCell) {
  const Board base = board_from({
      "AN", "--", "bf", "BF",  //
      "--", "an", "AF", "--",  //
      "bn", "BN", "--", "af",  //
  });
  const std::uint64_t h = position_hash(base);
  // Tries each cell with each other code. One of the 8 cards has 11 replacements that change its
  // code (7 cards and 4 Empty cells), and one of the 4 empty cells has 8, so 8 * 11 + 4 * 8 = 120
  // hashes are compared.
  for (int i = 0; i < kCellCount; ++i) {
    for (const Cell c : every_cell()) {
      // Compares codes, not bytes: for an empty base cell all four Empty variants are skipped, as
      // they must keep the hash rather than change it.
      if (expected_code(c) == expected_code(base.cells[i])) continue;
      Board b = base;
      b.cells[i] = c;
      // Not a matter of luck once the keys are distinct: the two hashes differ by the XOR of the
      // old and new key of this cell, which is zero only for equal keys.
      EXPECT_NE(position_hash(b), h) << "cell " << i << " " << ::testing::PrintToString(c);
    }
  }
}

// --- probe and store --------------------------------------------------------------------------

constexpr std::uint64_t kHash = 0x0123456789ABCDEFull;
// Same slot (low 20 bits) as kHash, different position.
constexpr std::uint64_t kSameSlot = kHash ^ (std::uint64_t{1} << 20);
// Shares the slot as well, but differs in the topmost bit, so a slot that kept only part of the
// upper hash bits would take it for kHash.
constexpr std::uint64_t kSameSlotHighBit = kHash ^ (std::uint64_t{1} << 63);
// The largest depth a std::uint32_t can hold, 2^32 - 1. Adding one would wrap to 0, so no deeper
// node can be asked for.
constexpr std::uint32_t kFullDepth = std::numeric_limits<std::uint32_t>::max();

// GoogleTest builds a new fixture object for each test, so each starts with a table of its own and
// nothing stored by one test can reach another.
class TableSlots : public ::testing::Test {
 protected:
  TranspositionTable table;
};

// Checks a miss from both sides: lookup finds no entry, and probe gives the node neither a score
// nor a move and leaves its window as it was.
void expect_miss(const TranspositionTable& table, std::uint64_t hash) {
  EXPECT_FALSE(lookup(table, hash).has_value()) << std::hex << hash;
  // At depth 0 an entry of any depth would be deep enough to answer, so a wrong match cannot hide
  // behind a depth test. The uneven window -7 to 9 would also show swapped or zeroed bounds.
  const ProbeResult p = probe(table, hash, 0, -7, 9);
  EXPECT_FALSE(p.cutoff) << std::hex << hash;
  EXPECT_EQ(p.alpha, -7);
  EXPECT_EQ(p.beta, 9);
  EXPECT_FALSE(p.first_move.has_value()) << std::hex << hash;
}

// A slot without an entry must not match even a hash whose stored part would be all zeros;
// comparing hash bits alone could not tell the two apart.
TEST_F(TableSlots, NewTableHasEverySlotEmpty) {
  // Small hashes too: their bits above the slot index are all zero, like a zeroed slot's.
  for (const std::uint64_t h : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xFFFFF},
                                std::uint64_t{0x100000}, kHash, ~std::uint64_t{0}})
    expect_miss(table, h);
}

TEST_F(TableSlots, ProbeOfAnotherPositionInTheSlotMisses) {
  // An Exact score would answer a depth 0 probe at once, so a false match below could not go
  // unnoticed.
  store(table, kHash, 3, 50, Bound::Exact, single_move(sq("B2")));
  expect_miss(table, kSameSlot);
  expect_miss(table, kSameSlotHighBit);
  // Shows that the misses came from comparing the hash and not from a failed store, and that
  // probing leaves the entry in place.
  ASSERT_TRUE(lookup(table, kHash).has_value());
}

// One entry and one node that probes it. Fields that the outcome does not use keep their default 0
// and are not compared: score is read only after a cutoff, new_alpha and new_beta only without
// one.
struct ProbeCase {
  // Also becomes the last part of the test's name, so it has to be unique in the list and consist
  // of letters, digits and underscores.
  const char* name;
  // The entry held for the node's position.
  std::uint32_t entry_depth;
  std::int32_t entry_score;
  // Says how entry_score is to be read: as the value itself, as a floor under it (LowerBound) or
  // as a ceiling over it (UpperBound).
  Bound bound;
  // The node.
  std::uint32_t depth;
  std::int32_t alpha;
  std::int32_t beta;
  // What the probe tells it.
  bool cutoff;
  std::int32_t score = 0;      // when cutoff
  std::int32_t new_alpha = 0;  // otherwise
  std::int32_t new_beta = 0;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the fixture's table with a parameter, so each case probes a table that holds nothing but
// its own entry.
class ProbeHit : public TableSlots, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeHit, ReturnsAScoreOrTheWindowAndTheMoveToTryFirst) {
  const ProbeCase& c = GetParam();
  // A targeted move is used because it fills kind, origin and target alike; a single move would
  // not show a lost target.
  const Move move = targeted_move(sq("C3"), sq("A2"));
  store(table, kHash, c.entry_depth, c.entry_score, c.bound, move);
  const ProbeResult p = probe(table, kHash, c.depth, c.alpha, c.beta);
  // An assertion, since the branch below reads the fields that are meaningful for the expected
  // outcome only.
  ASSERT_EQ(p.cutoff, c.cutoff);
  if (c.cutoff) {
    EXPECT_EQ(p.score, c.score);
  } else {
    EXPECT_EQ(p.alpha, c.new_alpha);
    EXPECT_EQ(p.beta, c.new_beta);
    // Without a cutoff the move must still come back, even if the entry was too shallow for its
    // score to be used: it serves to order the node's moves.
    ASSERT_TRUE(p.first_move.has_value());
    EXPECT_EQ(*p.first_move, move);
    EXPECT_EQ(p.first_move->kind, MoveKind::Targeted);
    EXPECT_EQ(p.first_move->target, sq("A2"));
  }
}

// An entry's score counts only if entry_depth >= depth. Exact then answers at once, even outside
// the window. A lower bound raises alpha to the larger of the two, an upper bound lowers beta to
// the smaller, and once alpha reaches beta the stored score is returned. In a window of -100 to
// 100, a lower bound of 30 leaves 30 to 100, while one of 250 is a cutoff with 250, not 100.
INSTANTIATE_TEST_SUITE_P(
    Entries, ProbeHit,
    ::testing::Values(ProbeCase{.name = "ExactDeeper",
                                .entry_depth = 5,
                                .entry_score = 42,
                                .bound = Bound::Exact,
                                .depth = 3,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = 42},
                      ProbeCase{.name = "ExactEqualDepth",
                                .entry_depth = 3,
                                .entry_score = 42,
                                .bound = Bound::Exact,
                                .depth = 3,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = 42},
                      ProbeCase{.name = "ExactOutsideTheWindow",
                                .entry_depth = 3,
                                .entry_score = 420,
                                .bound = Bound::Exact,
                                .depth = 2,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = 420},
                      ProbeCase{.name = "ExactAtDepthZero",
                                .entry_depth = 0,
                                .entry_score = -13,
                                .bound = Bound::Exact,
                                .depth = 0,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = -13},
                      ProbeCase{.name = "ExactFullDepthEntry",
                                .entry_depth = kFullDepth,
                                .entry_score = 7,
                                .bound = Bound::Exact,
                                .depth = kFullDepth,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = 7},
                      ProbeCase{.name = "ExactShallowerOnlyOrders",
                                .entry_depth = 2,
                                .entry_score = 42,
                                .bound = Bound::Exact,
                                .depth = 3,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = -100,
                                .new_beta = 100},
                      ProbeCase{.name = "LowerLiftsAlpha",
                                .entry_depth = 4,
                                .entry_score = 30,
                                .bound = Bound::LowerBound,
                                .depth = 4,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = 30,
                                .new_beta = 100},
                      ProbeCase{.name = "LowerBelowAlphaKeepsIt",
                                .entry_depth = 4,
                                .entry_score = -200,
                                .bound = Bound::LowerBound,
                                .depth = 4,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = -100,
                                .new_beta = 100},
                      ProbeCase{.name = "LowerAtBetaReturnsScore",
                                .entry_depth = 4,
                                .entry_score = 100,
                                .bound = Bound::LowerBound,
                                .depth = 2,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = 100},
                      ProbeCase{.name = "LowerAboveBetaReturnsScoreNotBeta",
                                .entry_depth = 4,
                                .entry_score = 250,
                                .bound = Bound::LowerBound,
                                .depth = 2,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = 250},
                      ProbeCase{.name = "LowerShallowerNeverNarrows",
                                .entry_depth = 1,
                                .entry_score = 250,
                                .bound = Bound::LowerBound,
                                .depth = 2,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = -100,
                                .new_beta = 100},
                      ProbeCase{.name = "UpperLowersBeta",
                                .entry_depth = 4,
                                .entry_score = -30,
                                .bound = Bound::UpperBound,
                                .depth = 4,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = -100,
                                .new_beta = -30},
                      ProbeCase{.name = "UpperAboveBetaKeepsIt",
                                .entry_depth = 4,
                                .entry_score = 200,
                                .bound = Bound::UpperBound,
                                .depth = 4,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = -100,
                                .new_beta = 100},
                      ProbeCase{.name = "UpperAtAlphaReturnsScore",
                                .entry_depth = 4,
                                .entry_score = -100,
                                .bound = Bound::UpperBound,
                                .depth = 4,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = -100},
                      ProbeCase{.name = "UpperBelowAlphaReturnsScoreNotAlpha",
                                .entry_depth = 9,
                                .entry_score = -10004,
                                .bound = Bound::UpperBound,
                                .depth = 4,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = true,
                                .score = -10004},
                      ProbeCase{.name = "UpperShallowerNeverNarrows",
                                .entry_depth = 3,
                                .entry_score = -10004,
                                .bound = Bound::UpperBound,
                                .depth = 4,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = -100,
                                .new_beta = 100},
                      // A node deeper than any entry can be: 2^32 - 1 plies left.
                      ProbeCase{.name = "NodeAtFullDepthOnlyOrders",
                                .entry_depth = kFullDepth - 1,
                                .entry_score = 5,
                                .bound = Bound::Exact,
                                .depth = kFullDepth,
                                .alpha = -100,
                                .beta = 100,
                                .cutoff = false,
                                .new_alpha = -100,
                                .new_beta = 100}),
    [](const auto& info) { return std::string(info.param.name); });

// The newcomer is shallower (1 against 6) and holds only a bound, yet it takes the slot: a store
// replaces what is there without weighing depth or bound.
TEST_F(TableSlots, StoreEvictsAnotherPositionInTheSameSlot) {
  store(table, kHash, 6, 11, Bound::Exact, single_move(sq("A1")));
  store(table, kSameSlot, 1, 22, Bound::UpperBound, single_move(sq("C4")));
  expect_miss(table, kHash);
  const std::optional<TtEntry> e = lookup(table, kSameSlot);
  ASSERT_TRUE(e.has_value());
  // The complete hash must come back, although the slot's index already implies its low 20 bits.
  EXPECT_EQ(e->hash, kSameSlot);
  EXPECT_EQ(e->depth, 1u);
  EXPECT_EQ(e->score, 22);
  EXPECT_EQ(e->bound, Bound::UpperBound);
  EXPECT_EQ(e->best_move, single_move(sq("C4")));
}

// The hashes differ from kHash in the lowest and in the highest of the 20 slot bits: slot 0xBCDEF
// has the neighbours 0xBCDEE and 0x3CDEF. If either bit were left out of the index, two of the
// entries would fall into one slot and the earlier would be lost.
TEST_F(TableSlots, NeighbouringSlotsDoNotInterfere) {
  store(table, kHash, 2, 1, Bound::Exact, single_move(sq("A1")));
  store(table, kHash ^ 1, 3, 2, Bound::Exact, single_move(sq("A2")));
  store(table, kHash ^ 0x80000, 4, 3, Bound::Exact, single_move(sq("A3")));
  EXPECT_EQ(lookup(table, kHash)->score, 1);
  EXPECT_EQ(lookup(table, kHash ^ 1)->score, 2);
  EXPECT_EQ(lookup(table, kHash ^ 0x80000)->score, 3);
}

// The second store differs in depth, score, bound and move, so a field left over from the first
// entry would be seen.
TEST_F(TableSlots, StoreReplacesTheSamePositionEvenWithLessDepth) {
  store(table, kHash, 9, 500, Bound::LowerBound, single_move(sq("A1")));
  store(table, kHash, 2, -7, Bound::UpperBound, targeted_move(sq("B1"), sq("B4")));
  const std::optional<TtEntry> e = lookup(table, kHash);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->depth, 2u);
  EXPECT_EQ(e->score, -7);
  EXPECT_EQ(e->bound, Bound::UpperBound);
  EXPECT_EQ(e->best_move, targeted_move(sq("B1"), sq("B4")));
  // The shallower entry is what probes now see: depth 3 is no longer answered.
  EXPECT_FALSE(probe(table, kHash, 3, -100, 100).cutoff);
  // Neither entry may touch this window: the old one (depth 9, at least 500) would have caused a
  // cutoff, and the new one (at most -7) would have lowered beta to -7 if depth 2 were enough for
  // a node at depth 3.
  EXPECT_EQ(probe(table, kHash, 3, -100, 100).beta, 100);
}

// Every move record, the whole depth range, scores of any sign and every bound survive the
// packing of a slot: each depth is stored with all 144 moves, three times over.
TEST_F(TableSlots, EntryFieldsRoundTrip) {
  std::vector<Move> moves;
  for (int o = 0; o < kCellCount; ++o) {
    moves.push_back(single_move(coord_of(o)));
    for (int t = 0; t < kCellCount; ++t)
      if (t != o) moves.push_back(targeted_move(coord_of(o), coord_of(t)));
  }
  // 12 single moves plus 12 * 11 targeted ones, a move never targeting its own origin.
  ASSERT_EQ(moves.size(), 144u);
  // The values sit on both sides of likely packing limits: 0xFFFFF and 0x100000 around 20 bits,
  // 0x7FFFFFFF and 0x80000000 around the sign bit, and the two ends of the range.
  const std::uint32_t depths[] = {0, 1, 7, 0xFFFFF, 0x100000, 0x7FFFFFFF, 0x80000000, kFullDepth};
  // Both ends of the 32-bit range and values next to them, and small values of either sign, so
  // that a lost sign or a narrowed field changes at least one.
  const std::int32_t scores[] = {
      std::numeric_limits<std::int32_t>::min(), -2147483646, -10009, -1, 0, 1, 10009, 2147483645,
      std::numeric_limits<std::int32_t>::max()};
  const Bound bounds[] = {Bound::Exact, Bound::LowerBound, Bound::UpperBound};
  test::FixedWords words{77};
  // Runs on through all the loops instead of restarting, which is what carries the moves forward.
  // One depth takes 9 scores * 3 bounds * 16 = 432 steps, three times 144, so each depth starts
  // again at the first move.
  std::size_t n = 0;
  for (const std::uint32_t depth : depths) {
    for (const std::int32_t score : scores) {
      for (const Bound bound : bounds) {
        for (int i = 0; i < 16; ++i, ++n) {
          const Move move = moves[n % moves.size()];
          std::uint64_t hash = std::uint64_t{words()} << 32 | words();
          // Sets the top 20 bits, so that a field packed beside the hash bits would be disturbed
          // by them or disturb them.
          if (n % 5 == 0) hash |= 0xFFFFF00000000000ull;
          // Leaves only the slot bits, so the part of the hash above them is zero, as in a slot
          // never written. It comes after the line above, so it wins when n is a multiple of 35.
          if (n % 7 == 0) hash &= 0xFFFFF;
          store(table, hash, depth, score, bound, move);
          // Read back at once, before a later store can land in the same slot and evict the entry.
          const std::optional<TtEntry> e = lookup(table, hash);
          ASSERT_TRUE(e.has_value()) << std::hex << hash;
          EXPECT_EQ(e->hash, hash);
          EXPECT_EQ(e->depth, depth);
          EXPECT_EQ(e->score, score);
          EXPECT_EQ(e->bound, bound);
          const Move held = e->best_move;
          EXPECT_EQ(held.kind, move.kind);
          EXPECT_EQ(held.origin, move.origin);
          // The target is compared for targeted moves only; for a single move the kind and origin
          // say all there is.
          if (move.kind == MoveKind::Targeted) {
            EXPECT_EQ(held.target, move.target) << test::move_text(move);
          }
          // At kFullDepth, depth + 1 would wrap to 0, and the entry would be deep enough to answer
          // instead of just naming its move.
          if (depth < kFullDepth) {
            // One ply deeper than the entry, so its score may not be used and the probe has to
            // hand back the move, whatever the bound.
            const ProbeResult p = probe(table, hash, depth + 1, 0, 0);
            ASSERT_TRUE(p.first_move.has_value());
            EXPECT_EQ(*p.first_move, move) << test::move_text(move);
          }
        }
      }
    }
  }
}

// Presence is not checked before the clear: among 5000 random hashes in 2^20 slots about 12 pairs
// are expected to share a slot, and the earlier of each pair is evicted.
TEST_F(TableSlots, ClearEmptiesEverySlot) {
  test::FixedWords words{5};
  std::vector<std::uint64_t> hashes;
  for (int i = 0; i < 5000; ++i) {
    hashes.push_back(std::uint64_t{words()} << 32 | words());
    store(table, hashes.back(), i, i, Bound::Exact, single_move(sq("B2")));
  }
  table.clear();
  for (const std::uint64_t h : hashes)
    ASSERT_FALSE(lookup(table, h).has_value()) << std::hex << h;
  // lookup has already missed; this asks through probe too, the way a search node does.
  expect_miss(table, hashes.front());
  // The table works as new after a clear.
  store(table, hashes[3], 8, -8, Bound::LowerBound, single_move(sq("C1")));
  // Comes before the next line, which dereferences the same look-up and needs it to hold an entry.
  ASSERT_TRUE(lookup(table, hashes[3]).has_value());
  EXPECT_EQ(lookup(table, hashes[3])->score, -8);
}

// Many more clears than a small generation stamp can count: nothing stored before any of them
// ever shows again, and a never-written slot never looks written. Each round writes a slot of
// its own, so no entry is lost to eviction before it is checked.
TEST_F(TableSlots, EveryClearEmptiesTheTableAcrossManyClears) {
  test::FixedWords words{9};
  // Its slot is 0x54321, far above slots 1 to 1300 that the rounds write, so only the clears can
  // make this entry vanish.
  std::vector<std::uint64_t> history = {0xFEDCBA9876554321ull};
  store(table, history.front(), 1, 1, Bound::Exact, single_move(sq("A1")));
  // An 8-bit stamp, for example, would come round five times in 1300 clears (5 * 256 = 1280).
  for (std::uint32_t round = 0; round < 1300; ++round) {
    // Clears before storing, so round 0 already tests the entry stored ahead of the loop, and the
    // store at the end of each round is tested by the next one.
    table.clear();
    // Goes through the whole history again after each clear, because an old entry could reappear
    // in just the one round whose stamp matches its own. That makes 1 + 2 + ... + 1300 = 845650
    // look-ups in all.
    for (const std::uint64_t h : history)
      ASSERT_FALSE(lookup(table, h).has_value()) << "after clear " << round << std::hex << " " << h;
    // Slots 0 and 0xFFFFF are written by no round, and the upper bits of both hashes are zero, so
    // they match a zeroed slot in all but its being empty.
    for (const std::uint64_t h : {std::uint64_t{0}, std::uint64_t{0xFFFFF}})
      ASSERT_FALSE(lookup(table, h).has_value()) << "after clear " << round;
    // The low half is round + 1, which gives the slots 1 to 1300, one for each round; the random
    // word fills only the upper 32 bits.
    const std::uint64_t h = std::uint64_t{words()} << 32 | (round + 1);
    store(table, h, round, -static_cast<std::int32_t>(round), Bound::UpperBound,
          single_move(sq("B3")));
    // Without this, a table that stopped accepting entries after some clear would pass all the
    // checks for absence.
    ASSERT_TRUE(lookup(table, h).has_value()) << "round " << round;
    ASSERT_EQ(lookup(table, h)->score, -static_cast<std::int32_t>(round));
    history.push_back(h);
  }
}

// --- bound classification ---------------------------------------------------------------------

struct BoundCase {
  // Used as the test's name suffix too, under the same limits as in ProbeCase.
  const char* name;
  // True for a node that looks for the highest score, false for one that looks for the lowest.
  bool maximizing;
  // best is the score the node arrived at. The pair ending in _in is the window it received, and
  // the pair ending in _probed is that window after the table probe may have narrowed it.
  std::int32_t best, alpha_in, beta_in, alpha_probed, beta_probed;
  Bound bound;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.name;
}

class ClassifyBound : public ::testing::TestWithParam<BoundCase> {};

// Each case gives all four window ends, so mixing up a received end with a probed one changes the
// result in the cases where the two differ.
TEST_P(ClassifyBound, ComparesTheRightEndsOfTheWindows) {
  const BoundCase& c = GetParam();
  EXPECT_EQ(
      classify_bound(c.maximizing, c.best, c.alpha_in, c.beta_in, c.alpha_probed, c.beta_probed),
      c.bound);
}

// A maximizing node first tests best <= alpha_in (UpperBound), then best >= beta_probed
// (LowerBound); a minimizing node first tests best >= beta_in (LowerBound), then best <=
// alpha_probed (UpperBound). Anything else is Exact. The order matters once a probed window is
// crossed: with best -20, alpha_in -10 and beta_probed -30 both tests of a maximizing node hold,
// and the first decides. Cases with best equal to an end show that equality counts as reaching it.
INSTANTIATE_TEST_SUITE_P(
    Windows, ClassifyBound,
    ::testing::Values(
        BoundCase{.name = "MaxInside",
                  .maximizing = true,
                  .best = 5,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::Exact},
        BoundCase{.name = "MaxAtAlpha",
                  .maximizing = true,
                  .best = -10,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::UpperBound},
        BoundCase{.name = "MaxBelowAlpha",
                  .maximizing = true,
                  .best = -50,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::UpperBound},
        BoundCase{.name = "MaxAtBeta",
                  .maximizing = true,
                  .best = 10,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::LowerBound},
        BoundCase{.name = "MaxAboveBeta",
                  .maximizing = true,
                  .best = 50,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::LowerBound},
        // The probe lifted alpha: a maximizing node still compares with the alpha it received.
        BoundCase{.name = "MaxBelowLiftedAlpha",
                  .maximizing = true,
                  .best = 0,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = 3,
                  .beta_probed = 10,
                  .bound = Bound::Exact},
        // The probe lowered beta: a maximizing node compares with the lowered beta.
        BoundCase{.name = "MaxAtLoweredBeta",
                  .maximizing = true,
                  .best = 4,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 4,
                  .bound = Bound::LowerBound},
        BoundCase{.name = "MaxBetweenLoweredAndReceivedBeta",
                  .maximizing = true,
                  .best = 7,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 4,
                  .bound = Bound::LowerBound},
        BoundCase{.name = "MaxUpperComesFirst",
                  .maximizing = true,
                  .best = -20,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = -30,
                  .bound = Bound::UpperBound},
        BoundCase{.name = "MinInside",
                  .maximizing = false,
                  .best = 5,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::Exact},
        BoundCase{.name = "MinAtBeta",
                  .maximizing = false,
                  .best = 10,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::LowerBound},
        BoundCase{.name = "MinAboveBeta",
                  .maximizing = false,
                  .best = 50,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::LowerBound},
        BoundCase{.name = "MinAtAlpha",
                  .maximizing = false,
                  .best = -10,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::UpperBound},
        BoundCase{.name = "MinBelowAlpha",
                  .maximizing = false,
                  .best = -50,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 10,
                  .bound = Bound::UpperBound},
        // The probe lowered beta: a minimizing node still compares with the beta it received.
        BoundCase{.name = "MinAboveLoweredBeta",
                  .maximizing = false,
                  .best = 7,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = -10,
                  .beta_probed = 4,
                  .bound = Bound::Exact},
        // The probe lifted alpha: a minimizing node compares with the lifted alpha.
        BoundCase{.name = "MinAtLiftedAlpha",
                  .maximizing = false,
                  .best = 3,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = 3,
                  .beta_probed = 10,
                  .bound = Bound::UpperBound},
        BoundCase{.name = "MinBetweenReceivedAndLiftedAlpha",
                  .maximizing = false,
                  .best = -5,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = 3,
                  .beta_probed = 10,
                  .bound = Bound::UpperBound},
        BoundCase{.name = "MinLowerComesFirst",
                  .maximizing = false,
                  .best = 20,
                  .alpha_in = -10,
                  .beta_in = 10,
                  .alpha_probed = 30,
                  .beta_probed = 10,
                  .bound = Bound::LowerBound}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelmo
