// The evaluation and the alpha-beta search: scores of terminal and leaf positions, what a node
// takes from the table and what it leaves there, and the order in which it tries its moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/tt.h"
#include "game/moves.h"
#include "search_support.h"

namespace kelmo {
namespace {

using test::lookup;
using test::minimax;
using test::probe;
using test::store;
using test::TtEntry;
using testing_seams::evaluate;
using testing_seams::Material;
using testing_seams::position_hash;

using test::board_from;
using test::move_text;
using test::sq;

// The full window of every root move.
constexpr std::int32_t kLow = -2147483646;
constexpr std::int32_t kHigh = 2147483645;

// --- evaluation -------------------------------------------------------------------------------

struct EvalCase {
  const char* name;
  test::Picture picture;
  Player bot;
  std::int32_t own;
  std::int32_t opponent;
};

void PrintTo(const EvalCase& c, std::ostream* os) {
  *os << c.name;
}

class Evaluate : public ::testing::TestWithParam<EvalCase> {};

TEST_P(Evaluate, CountsEveryCardLeftForItsOwner) {
  const EvalCase& c = GetParam();
  const Material m = evaluate(board_from(c.picture), c.bot);
  EXPECT_EQ(m.own, c.own);
  EXPECT_EQ(m.opponent, c.opponent);
}

const test::Picture kFullDeal = {"AN", "BF", "AN", "BN", "AF", "BN",
                                 "AN", "BF", "BN", "AN", "AF", "BN"};
const test::Picture kAllDown = {"an", "bf", "an", "bn", "af", "bn",
                                "an", "bf", "bn", "an", "af", "bn"};
const test::Picture kMixed = {"AN", "--", "bf", "BN",  //
                              "af", "--", "an", "--",  //
                              "BF", "--", "bn", "AN"};
const test::Picture kAllEmpty = {"--", "--", "--", "--", "--", "--",
                                 "--", "--", "--", "--", "--", "--"};

INSTANTIATE_TEST_SUITE_P(Boards, Evaluate,
                         ::testing::Values(EvalCase{"FullDealForA", kFullDeal, Player::A, 70, 70},
                                           EvalCase{"FullDealForB", kFullDeal, Player::B, 70, 70},
                                           EvalCase{"FaceDownCountsLikeFaceUp", kAllDown, Player::A,
                                                    70, 70},
                                           // A: AN, af, an, AN = 45; B: bf, BN, BF, bn = 50.
                                           EvalCase{"MixedForA", kMixed, Player::A, 45, 50},
                                           EvalCase{"MixedForB", kMixed, Player::B, 50, 45},
                                           EvalCase{"AllEmpty", kAllEmpty, Player::A, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty cells keep the bytes of the card that left; they are worth nothing.
TEST(Evaluate, IgnoresTheCardThatLeftAnEmptyCell) {
  Board b = board_from(kMixed);
  b.cells[1] = Cell{CellState::Empty, Player::A, CardType::Figure};
  b.cells[5] = Cell{CellState::Empty, Player::B, CardType::Figure};
  b.cells[7] = Cell{CellState::Empty, Player::B, CardType::Normal};
  const Material m = evaluate(b, Player::A);
  EXPECT_EQ(m.own, 45);
  EXPECT_EQ(m.opponent, 50);
}

// --- a search node ------------------------------------------------------------------------------

struct Entry {
  std::uint32_t depth;
  std::int32_t score;
  Bound bound;
  Move move;
};

struct Outcome {
  std::int32_t score;
  std::uint64_t nodes;
};

// Two tables: the node under test runs through the context overload in `table` and through the
// table overload in `twin`, from the same starting entries, and both must give one score.
class Search : public ::testing::Test {
 protected:
  void put(const Board& b, const Entry& e) {
    store(table, position_hash(b), e.depth, e.score, e.bound, e.move);
    store(twin, position_hash(b), e.depth, e.score, e.bound, e.move);
  }

  Outcome run(const Board& b, std::uint32_t depth, bool maximizing, Player to_move, Player bot,
              std::int32_t alpha = kLow, std::int32_t beta = kHigh) {
    SearchContext ctx{table, StopCheck{}};
    const std::int32_t s = minimax(ctx, b, depth, maximizing, to_move, bot, alpha, beta);
    EXPECT_FALSE(ctx.stopped);
    EXPECT_EQ(minimax(b, depth, maximizing, to_move, bot, alpha, beta, twin), s);
    return {s, ctx.nodes};
  }

  void expect_entry(const Board& b, const Entry& e) {
    const std::optional<TtEntry> got = lookup(table, position_hash(b));
    ASSERT_TRUE(got.has_value()) << test::picture_of(b);
    EXPECT_EQ(got->depth, e.depth);
    EXPECT_EQ(got->score, e.score);
    EXPECT_EQ(got->bound, e.bound);
    EXPECT_EQ(got->best_move, e.move) << move_text(got->best_move);
  }

  void expect_no_entry(const Board& b) {
    EXPECT_FALSE(lookup(table, position_hash(b)).has_value()) << test::picture_of(b);
    EXPECT_FALSE(lookup(twin, position_hash(b)).has_value()) << test::picture_of(b);
  }

  TranspositionTable table;
  TranspositionTable twin;
};

// Positions scored without searching a move: a side without cards, or no depth left. None of
// them is stored.
struct TerminalCase {
  const char* name;
  test::Picture picture;
  std::uint32_t depth;
  bool maximizing;
  Player to_move;
  Player bot;
  std::int32_t score;
};

void PrintTo(const TerminalCase& c, std::ostream* os) {
  *os << c.name;
}

class SearchTerminal : public Search, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(SearchTerminal, ScoresAtOnceAndStoresNothing) {
  const TerminalCase& c = GetParam();
  const Board b = board_from(c.picture);
  const Outcome o = run(b, c.depth, c.maximizing, c.to_move, c.bot);
  EXPECT_EQ(o.score, c.score);
  EXPECT_EQ(o.nodes, 1u);
  expect_no_entry(b);
}

// B has no card left; A's only cards lie face down, which still counts as having cards.
const test::Picture kBGone = {"--", "--", "an", "--",  //
                              "--", "af", "--", "--",  //
                              "--", "--", "--", "--"};
// A has no card left; B still has its face-up Figure.
const test::Picture kAGone = {"--", "--", "--", "--",  //
                              "--", "--", "BF", "--",  //
                              "--", "--", "--", "--"};

INSTANTIATE_TEST_SUITE_P(
    Positions, SearchTerminal,
    ::testing::Values(TerminalCase{.name = "WinAtDepthZero",
                                   .picture = kBGone,
                                   .depth = 0,
                                   .maximizing = true,
                                   .to_move = Player::A,
                                   .bot = Player::A,
                                   .score = 10000},
                      TerminalCase{.name = "WinAtDepthThree",
                                   .picture = kBGone,
                                   .depth = 3,
                                   .maximizing = true,
                                   .to_move = Player::A,
                                   .bot = Player::A,
                                   .score = 10003},
                      TerminalCase{.name = "WinWithTheLoserToMove",
                                   .picture = kBGone,
                                   .depth = 4,
                                   .maximizing = false,
                                   .to_move = Player::B,
                                   .bot = Player::A,
                                   .score = 10004},
                      TerminalCase{.name = "LossAtDepthZero",
                                   .picture = kBGone,
                                   .depth = 0,
                                   .maximizing = false,
                                   .to_move = Player::A,
                                   .bot = Player::B,
                                   .score = -10000},
                      TerminalCase{.name = "LossAtDepthFive",
                                   .picture = kBGone,
                                   .depth = 5,
                                   .maximizing = true,
                                   .to_move = Player::B,
                                   .bot = Player::B,
                                   .score = -10005},
                      TerminalCase{.name = "WinForBAtDepthTwo",
                                   .picture = kAGone,
                                   .depth = 2,
                                   .maximizing = true,
                                   .to_move = Player::B,
                                   .bot = Player::B,
                                   .score = 10002},
                      TerminalCase{.name = "LossForAAtDepthOne",
                                   .picture = kAGone,
                                   .depth = 1,
                                   .maximizing = true,
                                   .to_move = Player::A,
                                   .bot = Player::A,
                                   .score = -10001},
                      TerminalCase{.name = "BothEmptyAtDepthZero",
                                   .picture = kAllEmpty,
                                   .depth = 0,
                                   .maximizing = true,
                                   .to_move = Player::A,
                                   .bot = Player::A,
                                   .score = 0},
                      TerminalCase{.name = "BothEmptyAtDepthOne",
                                   .picture = kAllEmpty,
                                   .depth = 1,
                                   .maximizing = true,
                                   .to_move = Player::A,
                                   .bot = Player::A,
                                   .score = 0},
                      TerminalCase{.name = "BothEmptyAtDepthSix",
                                   .picture = kAllEmpty,
                                   .depth = 6,
                                   .maximizing = false,
                                   .to_move = Player::B,
                                   .bot = Player::A,
                                   .score = 0},
                      // No depth left: own material minus the opponent's, face-down cards included.
                      TerminalCase{.name = "StaticScoreForA",
                                   .picture = kMixed,
                                   .depth = 0,
                                   .maximizing = true,
                                   .to_move = Player::A,
                                   .bot = Player::A,
                                   .score = -5},
                      TerminalCase{.name = "StaticScoreForB",
                                   .picture = kMixed,
                                   .depth = 0,
                                   .maximizing = false,
                                   .to_move = Player::A,
                                   .bot = Player::B,
                                   .score = 5},
                      TerminalCase{.name = "StaticScoreAllFaceDown",
                                   .picture = kAllDown,
                                   .depth = 0,
                                   .maximizing = false,
                                   .to_move = Player::B,
                                   .bot = Player::A,
                                   .score = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A leaf still probes: an entry for its position decides its score by the usual rules.
struct LeafCase {
  const char* name;
  test::Picture picture;
  Entry entry;
  bool same_position;  // false: the entry is another position's, in the same slot
  std::int32_t alpha;
  std::int32_t beta;
  std::int32_t score;
};

void PrintTo(const LeafCase& c, std::ostream* os) {
  *os << c.name;
}

class SearchLeaf : public Search, public ::testing::WithParamInterface<LeafCase> {};

TEST_P(SearchLeaf, UsesAMatchingEntryAtDepthZero) {
  const LeafCase& c = GetParam();
  const Board b = board_from(c.picture);
  std::uint64_t h = position_hash(b);
  if (!c.same_position) h ^= std::uint64_t{1} << 45;
  store(table, h, c.entry.depth, c.entry.score, c.entry.bound, c.entry.move);
  store(twin, h, c.entry.depth, c.entry.score, c.entry.bound, c.entry.move);
  const Outcome o = run(b, 0, true, Player::A, Player::A, c.alpha, c.beta);
  EXPECT_EQ(o.score, c.score);
  EXPECT_EQ(o.nodes, 1u);
  // Left as it was: a leaf never stores.
  const std::optional<TtEntry> e = lookup(table, h);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->depth, c.entry.depth);
  EXPECT_EQ(e->score, c.entry.score);
}

const Move kAnyMove = single_move(Coord{0, 0});

INSTANTIATE_TEST_SUITE_P(
    Entries, SearchLeaf,
    ::testing::Values(
        // kMixed scores -5 for A.
        LeafCase{"ExactDeeperEntryReplacesStaticScore",
                 kMixed,
                 {3, 777, Bound::Exact, kAnyMove},
                 true,
                 kLow,
                 kHigh,
                 777},
        LeafCase{"ExactEntryOfDepthZero",
                 kMixed,
                 {0, -31, Bound::Exact, kAnyMove},
                 true,
                 kLow,
                 kHigh,
                 -31},
        LeafCase{"LowerEntryClosingTheWindow",
                 kMixed,
                 {2, 50, Bound::LowerBound, kAnyMove},
                 true,
                 -100,
                 40,
                 50},
        LeafCase{"LowerEntryInsideTheWindow",
                 kMixed,
                 {2, 20, Bound::LowerBound, kAnyMove},
                 true,
                 -100,
                 40,
                 -5},
        LeafCase{"UpperEntryClosingTheWindow",
                 kMixed,
                 {0, -300, Bound::UpperBound, kAnyMove},
                 true,
                 -100,
                 100,
                 -300},
        LeafCase{"UpperEntryInsideTheWindow",
                 kMixed,
                 {0, 80, Bound::UpperBound, kAnyMove},
                 true,
                 -100,
                 100,
                 -5},
        LeafCase{"AnotherPositionsEntry",
                 kMixed,
                 {5, 777, Bound::Exact, kAnyMove},
                 false,
                 kLow,
                 kHigh,
                 -5},
        // The probe comes before the win test.
        LeafCase{
            "EntryBeforeTheWinTest", kBGone, {1, 3, Bound::Exact, kAnyMove}, true, kLow, kHigh, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// B to move on four face-down cards, in this order: A1 and A2 are A's Normals, A3 B's Normal,
// A4 B's Figure; A's face-up Normal at B1 is no move of B's. For B the children score 5, 5, -15
// and -20; for A the same negated.
const test::Picture kFourDown = {"an", "an", "bn", "bf",  //
                                 "AN", "--", "--", "--",  //
                                 "--", "--", "--", "--"};
// B's only moves take its own A1 or A2 off (both -10 for B). A's face-up Normals at B1 and C4
// are no moves of B's; playing one would change no card's value (0 for B).
const test::Picture kOwnCardsOnly = {"bn", "bn", "--", "--",  //
                                     "AN", "--", "--", "--",  //
                                     "--", "--", "--", "AN"};

struct NodeCase {
  const char* name;
  test::Picture picture;
  Player bot;  // B is to move in every case
  std::int32_t alpha;
  std::int32_t beta;
  std::optional<Entry> entry;
  std::int32_t score;
  std::uint64_t nodes;
  Entry stored;
  std::uint32_t depth = 1;
};

void PrintTo(const NodeCase& c, std::ostream* os) {
  *os << c.name;
}

class SearchNode : public Search, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(SearchNode, ScoresOrdersAndStoresLikeThis) {
  const NodeCase& c = GetParam();
  const Board b = board_from(c.picture);
  const bool maximizing = c.bot == Player::B;
  if (c.entry) put(b, *c.entry);
  const Outcome o = run(b, c.depth, maximizing, Player::B, c.bot, c.alpha, c.beta);
  EXPECT_EQ(o.score, c.score);
  EXPECT_EQ(o.nodes, c.nodes);
  expect_entry(b, c.stored);
}

TEST(SearchNode, MovesOfTheBoardsAreInTheAssumedOrder) {
  std::vector<std::string> four, own;
  for (const Move m : bot_moves(board_from(kFourDown), Player::B))
    four.push_back(move_text(m));
  for (const Move m : bot_moves(board_from(kOwnCardsOnly), Player::B))
    own.push_back(move_text(m));
  EXPECT_EQ(four, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
  EXPECT_EQ(own, (std::vector<std::string>{"A1", "A2"}));
}

const Move kA1 = single_move(sq("A1"));
const Move kA2 = single_move(sq("A2"));
const Move kA3 = single_move(sq("A3"));
const Move kA4 = single_move(sq("A4"));

INSTANTIATE_TEST_SUITE_P(
    FourDown, SearchNode,
    ::testing::Values(
        // Of equal scores the move searched first stays best.
        NodeCase{"MaxFirstOfEqualMoves",
                 kFourDown,
                 Player::B,
                 kLow,
                 kHigh,
                 std::nullopt,
                 5,
                 5,
                 {1, 5, Bound::Exact, kA1}},
        NodeCase{"MinFirstOfEqualMoves",
                 kFourDown,
                 Player::A,
                 kLow,
                 kHigh,
                 std::nullopt,
                 -5,
                 5,
                 {1, -5, Bound::Exact, kA1}},
        // The remembered move trades places with the first: A4, A2, A3, A1. A2 now comes
        // before A1 (moving A4 to the front would have kept A1 ahead of A2).
        NodeCase{"MaxRememberedMoveSwapsWithTheFirst",
                 kFourDown,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{0, 999, Bound::Exact, kA4},
                 5,
                 5,
                 {1, 5, Bound::Exact, kA2}},
        NodeCase{"MinRememberedMoveSwapsWithTheFirst",
                 kFourDown,
                 Player::A,
                 kLow,
                 kHigh,
                 Entry{0, -999, Bound::Exact, kA4},
                 -5,
                 5,
                 {1, -5, Bound::Exact, kA2}},
        NodeCase{"RememberedTiedMoveIsSearchedFirst",
                 kFourDown,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{0, 0, Bound::UpperBound, kA2},
                 5,
                 5,
                 {1, 5, Bound::Exact, kA2}},
        // An entry shallower than the node orders its moves and nothing else: used as a bound
        // it would have closed the window.
        NodeCase{"ShallowerLowerEntryDoesNotCut",
                 kFourDown,
                 Player::B,
                 kLow,
                 100,
                 Entry{0, 1000, Bound::LowerBound, kA3},
                 5,
                 5,
                 {1, 5, Bound::Exact, kA2}},
        NodeCase{"ShallowerUpperEntryDoesNotCut",
                 kFourDown,
                 Player::A,
                 -100,
                 kHigh,
                 Entry{0, -1000, Bound::UpperBound, kA1},
                 -5,
                 5,
                 {1, -5, Bound::Exact, kA1}},
        // An entry as deep as the node answers it, and is left as it was.
        NodeCase{"EqualDepthExactEntryAnswers",
                 kFourDown,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{1, 999, Bound::Exact, kA3},
                 999,
                 1,
                 {1, 999, Bound::Exact, kA3}},
        NodeCase{"DeeperLowerEntryAtBetaAnswers",
                 kFourDown,
                 Player::B,
                 -50,
                 40,
                 Entry{7, 40, Bound::LowerBound, kA3},
                 40,
                 1,
                 {7, 40, Bound::LowerBound, kA3}},
        // A lowered beta cuts after the first child and classifies against the lowered beta.
        NodeCase{"DeeperUpperEntryLowersBeta",
                 kFourDown,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{2, 0, Bound::UpperBound, kA1},
                 5,
                 2,
                 {1, 5, Bound::LowerBound, kA1}},
        // A lifted alpha narrows the search, but a maximizing node classifies against the
        // alpha it received.
        NodeCase{"DeeperLowerEntryLiftsAlpha",
                 kFourDown,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{3, 50, Bound::LowerBound, kA1},
                 5,
                 5,
                 {1, 5, Bound::Exact, kA1}},
        NodeCase{"MinDeeperLowerEntryLiftsAlpha",
                 kFourDown,
                 Player::A,
                 kLow,
                 kHigh,
                 Entry{2, 0, Bound::LowerBound, kA1},
                 -5,
                 2,
                 {1, -5, Bound::UpperBound, kA1}},
        NodeCase{"MinDeeperUpperEntryLowersBeta",
                 kFourDown,
                 Player::A,
                 kLow,
                 kHigh,
                 Entry{3, -50, Bound::UpperBound, kA1},
                 -5,
                 5,
                 {1, -5, Bound::Exact, kA1}},
        // Windows the caller passes: a cut-off right after the child that causes it, which
        // stays counted; fail-soft scores outside the window.
        NodeCase{"MaxFailsHigh",
                 kFourDown,
                 Player::B,
                 -100,
                 3,
                 std::nullopt,
                 5,
                 2,
                 {1, 5, Bound::LowerBound, kA1}},
        NodeCase{"MaxFailsHighAtBeta",
                 kFourDown,
                 Player::B,
                 -100,
                 5,
                 std::nullopt,
                 5,
                 2,
                 {1, 5, Bound::LowerBound, kA1}},
        NodeCase{"MaxFailsLow",
                 kFourDown,
                 Player::B,
                 6,
                 100,
                 std::nullopt,
                 5,
                 5,
                 {1, 5, Bound::UpperBound, kA1}},
        NodeCase{"MaxFailsLowAtAlpha",
                 kFourDown,
                 Player::B,
                 5,
                 100,
                 std::nullopt,
                 5,
                 5,
                 {1, 5, Bound::UpperBound, kA1}},
        NodeCase{"MinFailsLow",
                 kFourDown,
                 Player::A,
                 -3,
                 100,
                 std::nullopt,
                 -5,
                 2,
                 {1, -5, Bound::UpperBound, kA1}},
        NodeCase{"MinFailsHigh",
                 kFourDown,
                 Player::A,
                 -100,
                 -6,
                 std::nullopt,
                 -5,
                 5,
                 {1, -5, Bound::LowerBound, kA1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A remembered move that B cannot play (A's own Normal, a move of A's for the same cells) is
// not searched: had it been, it would score 0 and beat both of B's moves. Two plies deep, each
// of B's moves lets A take B's last card (-10000 for B): nodes with children that are not leaves
// follow the same rules.
INSTANTIATE_TEST_SUITE_P(
    OwnCardsOnly, SearchNode,
    ::testing::Values(
        // First child: A's three replies; second: cut after A's first (-10000 <= alpha).
        NodeCase{"DepthTwoNoEntry",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 std::nullopt,
                 -10000,
                 7,
                 {2, -10000, Bound::Exact, kA1},
                 2},
        NodeCase{"DepthTwoRememberedMoveFirst",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{1, 0, Bound::Exact, kA2},
                 -10000,
                 7,
                 {2, -10000, Bound::Exact, kA2},
                 2},
        // Beta lowered to -10005: the first child ends the node and it classifies against the
        // lowered beta.
        NodeCase{"DepthTwoUpperEntryLowersBeta",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{3, -10005, Bound::UpperBound, kA1},
                 -10000,
                 5,
                 {2, -10000, Bound::LowerBound, kA1},
                 2},
        // Alpha lifted to -9000: both children cut after one reply; the node still compares
        // with the alpha it received.
        NodeCase{"DepthTwoLowerEntryLiftsAlpha",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{2, -9000, Bound::LowerBound, kA1},
                 -10000,
                 5,
                 {2, -10000, Bound::Exact, kA1},
                 2},
        // For A (minimizing) the child is worth 10000; alpha lifted to 10005 ends the node after
        // the first child, classified against the lifted alpha.
        NodeCase{"DepthTwoMinLowerEntryLiftsAlpha",
                 kOwnCardsOnly,
                 Player::A,
                 kLow,
                 kHigh,
                 Entry{2, 10005, Bound::LowerBound, kA1},
                 10000,
                 5,
                 {2, 10000, Bound::UpperBound, kA1},
                 2},
        NodeCase{"DepthTwoEqualDepthEntryAnswers",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{2, 77, Bound::Exact, kA2},
                 77,
                 1,
                 {2, 77, Bound::Exact, kA2},
                 2},
        NodeCase{"DepthTwoRememberedSingleOfTheOtherSide",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{1, 0, Bound::Exact, single_move(sq("C4"))},
                 -10000,
                 7,
                 {2, -10000, Bound::Exact, kA1},
                 2},
        NodeCase{"NoEntry",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 std::nullopt,
                 -10,
                 3,
                 {1, -10, Bound::Exact, kA1}},
        NodeCase{"RememberedSingleOfTheOtherSide",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{0, 0, Bound::Exact, single_move(sq("B1"))},
                 -10,
                 3,
                 {1, -10, Bound::Exact, kA1}},
        NodeCase{"RememberedMoveOntoAnEmptyCell",
                 kOwnCardsOnly,
                 Player::B,
                 kLow,
                 kHigh,
                 Entry{0, 0, Bound::Exact, targeted_move(sq("C4"), sq("C3"))},
                 -10,
                 3,
                 {1, -10, Bound::Exact, kA1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The hash leaves out the side to move: what a search for B to move stored answers a search of
// the same cells for A to move, whose own value would be 20 (A takes B's Figure off).
TEST_F(Search, EntryForOneSideToMoveAnswersTheOther) {
  const Board b = board_from(kFourDown);
  ASSERT_EQ(run(b, 1, true, Player::B, Player::B).score, 5);
  const Outcome o = run(b, 1, true, Player::A, Player::A);
  EXPECT_EQ(o.score, 5);
  EXPECT_EQ(o.nodes, 1u);

  TranspositionTable fresh;
  EXPECT_EQ(minimax(b, 1, true, Player::A, Player::A, kLow, kHigh, fresh), 20);
}

// Inner nodes store what they searched; leaves inside the search and positions without cards
// are not stored, whatever path scores them. From kOwnCardsOnly at depth 3 every line ends with
// A taking B's last card; the first child (B takes A1 off) is searched in full.
TEST_F(Search, InnerNodesStoreAndLeavesDoNot) {
  const Board root = board_from(kOwnCardsOnly);
  EXPECT_EQ(run(root, 3, true, Player::B, Player::B).score, -10001);
  expect_entry(root, {3, -10001, Bound::Exact, kA1});

  std::vector<Board> inner = {root};
  for (const Move bm : bot_moves(root, Player::B)) {
    Board child = root;
    apply_move(child, bm);
    inner.push_back(child);
    // A takes the one card B kept; the second child is cut right after it.
    const bool first = bm == kA1;
    expect_entry(child, {2, -10001, first ? Bound::Exact : Bound::UpperBound, first ? kA2 : kA1});
  }
  const Board first = inner[1];
  std::vector<Board> grandchildren;
  for (const Move am : bot_moves(first, Player::A)) {
    Board g = first;
    apply_move(g, am);
    if (evaluate(g, Player::B).own == 0) {
      expect_no_entry(g);  // A took B's last card: a loss for B, scored at once
      continue;
    }
    ASSERT_TRUE(lookup(table, position_hash(g)).has_value()) << move_text(am);
    EXPECT_EQ(lookup(table, position_hash(g))->depth, 1u);
    grandchildren.push_back(g);
  }
  ASSERT_EQ(grandchildren.size(), 2u);
  inner.insert(inner.end(), grandchildren.begin(), grandchildren.end());
  int leaves = 0;
  for (const Board& g : grandchildren) {
    for (const Move m : bot_moves(g, Player::B)) {
      Board leaf = g;
      apply_move(leaf, m);
      // Turning cards can lead back to a position searched higher up.
      if (std::find(inner.begin(), inner.end(), leaf) != inner.end()) continue;
      expect_no_entry(leaf);
      ++leaves;
    }
  }
  EXPECT_GE(leaves, 3);
}

}  // namespace
}  // namespace kelmo
