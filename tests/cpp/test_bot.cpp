// The computer's move: the deepening driver's result, when it stops, and the stop check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "board_builder.h"
#include "bot/bot.h"
#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/tt.h"
#include "fixed_words.h"
#include "game/deal.h"
#include "game/moves.h"
#include "game/rules.h"
#include "played_games.h"
#include "search_support.h"

namespace kelmo {
namespace {

using test::minimax;

using test::board_from;
using test::move_text;
using test::picture_of;

constexpr std::uint32_t kMaxDepth = 4294967295u;

std::string choice_text(const BotChoice& c) {
  return c.move ? move_text(*c.move) : std::string("(none)");
}

Board fixed_deal(std::uint64_t seed) {
  test::FixedWords words{seed};
  return deal(words);
}

// Every position of whole games from fixed deals.
std::vector<Board> played_boards(int games) {
  std::vector<Board> boards;
  for (int game = 0; game < games; ++game)
    test::collect_positions(boards, static_cast<std::uint64_t>(game) * 104729 + 3, 30);
  return boards;
}

bool contains(const MoveList& list, Move m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

// --- no move to give ---------------------------------------------------------------------------

const test::Picture kOnlyBFaceUp = {"--", "BN", "--", "BF",  //
                                    "--", "--", "BN", "--",  //
                                    "BN", "--", "BF", "BN"};
const test::Picture kAllEmpty = {"--", "--", "--", "--", "--", "--",
                                 "--", "--", "--", "--", "--", "--"};
// B has no card left and A one face-up Normal: the game is over, but A still has a move.
const test::Picture kOnlyANormal = {"AN", "--", "--", "--",  //
                                    "--", "--", "--", "--",  //
                                    "--", "--", "--", "--"};

struct NoMoveCase {
  const char* name;
  test::Picture picture;
  Player player;
  std::uint32_t depth;
};

void PrintTo(const NoMoveCase& c, std::ostream* os) {
  *os << c.name;
}

class BotNoMove : public ::testing::TestWithParam<NoMoveCase> {};

TEST_P(BotNoMove, GivesNoMoveAndSearchesNothing) {
  const NoMoveCase& c = GetParam();
  const BotChoice choice = choose_bot_move(board_from(c.picture), c.player, c.depth);
  EXPECT_FALSE(choice.move.has_value()) << choice_text(choice);
  EXPECT_FALSE(choice.interrupted);
  EXPECT_EQ(choice.nodes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BotNoMove,
    ::testing::Values(NoMoveCase{"DepthZeroOnAFullBoard", kOnlyBFaceUp, Player::B, 0},
                      NoMoveCase{"DepthZeroWithAWinAvailable", kOnlyANormal, Player::A, 0},
                      NoMoveCase{"NoCardsOfHisOwnDepthOne", kOnlyBFaceUp, Player::A, 1},
                      NoMoveCase{"NoCardsOfHisOwnDepthNine", kOnlyBFaceUp, Player::A, 9},
                      NoMoveCase{"NoCardsOfHisOwnFullDepth", kOnlyBFaceUp, Player::A, kMaxDepth},
                      NoMoveCase{"EmptyBoardDepthThree", kAllEmpty, Player::B, 3},
                      NoMoveCase{"EmptyBoardFullDepth", kAllEmpty, Player::A, kMaxDepth},
                      NoMoveCase{"OpponentOfTheLastCardDepthTwo", kOnlyANormal, Player::B, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BotNoMove, DepthZeroOnDealsGivesNothing) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    for (const Player p : {Player::A, Player::B}) {
      const BotChoice choice = choose_bot_move(fixed_deal(seed), p, 0);
      EXPECT_FALSE(choice.move.has_value()) << choice_text(choice);
      EXPECT_EQ(choice.nodes, 0u);
    }
  }
}

// --- depth 1: the static score after each move ---------------------------------------------------

// The score of the position after a root move at depth 1, written out again: the win or loss
// score at remaining depth 0, else own material minus the opponent's.
std::int32_t score_after(const Board& board, Move m, Player player) {
  Board child = board;
  apply_move(child, m);
  std::int32_t own = 0, opp = 0;
  for (const Cell& c : child.cells) {
    if (c.state == CellState::Empty) continue;
    (c.owner == player ? own : opp) += c.card_type == CardType::Figure ? 15 : 10;
  }
  if (opp == 0 && own != 0) return 10000;
  if (own == 0 && opp != 0) return -10000;
  return own - opp;
}

TEST(BotDepthOne, TakesTheFirstMoveWithTheHighestStaticScore) {
  int with_ties = 0;
  for (const Board& board : played_boards(60)) {
    for (const Player p : {Player::A, Player::B}) {
      SCOPED_TRACE(picture_of(board) + (p == Player::A ? " for A" : " for B"));
      const MoveList moves = bot_moves(board, p);
      std::optional<Move> expected;
      std::int32_t best = 0;
      int ties = 0;
      for (const Move m : moves) {
        const std::int32_t s = score_after(board, m, p);
        if (!expected || s > best) {
          expected = m;
          best = s;
          ties = 0;
        } else if (s == best) {
          ++ties;
        }
      }
      with_ties += ties > 0;
      const BotChoice choice = choose_bot_move(board, p, 1);
      ASSERT_EQ(choice.move.has_value(), expected.has_value());
      if (expected) {
        ASSERT_EQ(*choice.move, *expected)
            << "got " << choice_text(choice) << ", expected " << move_text(*expected);
      }
      // One search node per root move, and no more.
      EXPECT_EQ(choice.nodes, static_cast<std::uint64_t>(moves.size));
    }
  }
  EXPECT_GT(with_ties, 100);
}

struct PickCase {
  const char* name;
  test::Picture picture;
  Player player;
  std::uint32_t depth;
  const char* move;
};

void PrintTo(const PickCase& c, std::ostream* os) {
  *os << c.name;
}

class BotPick : public ::testing::TestWithParam<PickCase> {};

TEST_P(BotPick, ChoosesThisMove) {
  const PickCase& c = GetParam();
  const BotChoice choice = choose_bot_move(board_from(c.picture), c.player, c.depth);
  ASSERT_TRUE(choice.move.has_value());
  EXPECT_EQ(move_text(*choice.move), c.move);
  EXPECT_FALSE(choice.interrupted);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BotPick,
    ::testing::Values(
        // Taking off B's face-down Figure (15) beats B's Normal at C3 (10); every other move
        // of A's changes no card's value, and taking A's own B1 off costs 10.
        PickCase{"TakesTheMostValuableCard",
                 {"AN", "bf", "BN", "AF",  //
                  "an", "BN", "BN", "--",  //
                  "BF", "AN", "bn", "AN"},
                 Player::A,
                 1,
                 "A2"},
        // B's Normals at A1 and C4 are worth the same; the Figure's moves come first in the
        // bot's order but score nothing; A1 precedes C4 among the Single moves.
        PickCase{"FirstOfTwoEqualCaptures",
                 {"bn", "AN", "BF", "--",  //
                  "--", "AF", "BN", "--",  //
                  "--", "--", "--", "bn"},
                 Player::A,
                 1,
                 "A1"},
        // The same for B, whose Figure turns A's cards: A's Figure face down at C1 is worth
        // more than A's Normal at A3.
        PickCase{"BTakesTheFigure",
                 {"BN", "--", "an", "--",  //
                  "--", "BF", "AN", "--",  //
                  "af", "--", "--", "AN"},
                 Player::B,
                 1,
                 "C1"},
        // Over, but A has a move: A plays its only card.
        PickCase{"GameOverButAMoveExists", kOnlyANormal, Player::A, 3, "A1"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- when the deepening ends
// ----------------------------------------------------------------------

struct WinCase {
  const char* name;
  test::Picture picture;
  Player player;
  std::uint32_t win_iteration;  // the first iteration whose best score is a win
  const char* move;
};

void PrintTo(const WinCase& c, std::ostream* os) {
  *os << c.name;
}

class BotForcedWin : public ::testing::TestWithParam<WinCase> {};

TEST_P(BotForcedWin, StopsAfterTheIterationThatFindsIt) {
  const WinCase& c = GetParam();
  const Board board = board_from(c.picture);
  const BotChoice at_win = choose_bot_move(board, c.player, c.win_iteration);
  ASSERT_TRUE(at_win.move.has_value());
  EXPECT_EQ(move_text(*at_win.move), c.move);
  for (const std::uint32_t depth : {c.win_iteration + 1, c.win_iteration + 5, kMaxDepth}) {
    const BotChoice deeper = choose_bot_move(board, c.player, depth);
    ASSERT_TRUE(deeper.move.has_value()) << "depth " << depth;
    EXPECT_EQ(*deeper.move, *at_win.move) << "depth " << depth;
    EXPECT_EQ(deeper.nodes, at_win.nodes) << "depth " << depth;
  }
  if (c.win_iteration > 1) {
    const BotChoice before = choose_bot_move(board, c.player, c.win_iteration - 1);
    EXPECT_LT(before.nodes, at_win.nodes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BotForcedWin,
    ::testing::Values(
        // A takes B's last card off at once.
        WinCase{"WinNow",
                {"AN", "--", "--", "--",  //
                 "--", "AF", "--", "--",  //
                 "--", "--", "--", "bn"},
                Player::A,
                1,
                "C4"},
        // B's own face-down cards are all it has: after A takes one, B must take the other or
        // A's; iteration 1 sees only material, iteration 2 the win.
        WinCase{"WinAfterTheReply",
                {"AN", "--", "--", "--",  //
                 "--", "--", "--", "--",  //
                 "--", "--", "bn", "bn"},
                Player::A,
                2,
                "C3"},
        WinCase{"BWinsNow",
                {"--", "--", "an", "--",  //
                 "--", "BN", "--", "--",  //
                 "BF", "--", "--", "--"},
                Player::B,
                1,
                "A3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Loss scores never end the deepening: A's only move takes its own last card off, and every
// iteration searches it again (one node each).
TEST(BotForcedLoss, SearchesEveryIteration) {
  const Board board = board_from({
      "an", "--", "--", "--",  //
      "--", "--", "--", "--",  //
      "--", "--", "--", "BN",  //
  });
  for (const std::uint32_t depth : {1u, 2u, 5u, 12u}) {
    const BotChoice choice = choose_bot_move(board, Player::A, depth);
    ASSERT_TRUE(choice.move.has_value());
    EXPECT_EQ(move_text(*choice.move), "A1");
    EXPECT_EQ(choice.nodes, depth);
  }
}

// Whenever some move wins at once, deeper searches end after iteration 1 with that result.
TEST(BotForcedWin, ImmediateWinsOnPlayedPositionsEndAfterIterationOne) {
  int wins = 0;
  for (const Board& board : played_boards(200)) {
    for (const Player p : {Player::A, Player::B}) {
      bool wins_now = false;
      for (const Move m : bot_moves(board, p))
        wins_now = wins_now || score_after(board, m, p) == 10000;
      if (!wins_now) continue;
      ++wins;
      const BotChoice one = choose_bot_move(board, p, 1);
      const BotChoice six = choose_bot_move(board, p, 6);
      ASSERT_TRUE(one.move && six.move);
      EXPECT_EQ(*six.move, *one.move) << picture_of(board);
      EXPECT_EQ(six.nodes, one.nodes) << picture_of(board);
      EXPECT_EQ(score_after(board, *one.move, p), 10000) << picture_of(board);
    }
  }
  EXPECT_GT(wins, 20);
}

// The root loop written out over the search itself: iterations 1 to depth sharing one table,
// the previous best move swapped to the front, every root move with the full window, the first
// strictly best move kept, and an end once an iteration's best is a win.
BotChoice deepen_with_minimax(TranspositionTable& table, const Board& board, Player player,
                              std::uint32_t depth) {
  table.clear();
  SearchContext ctx{table, StopCheck{}};
  BotChoice result;
  for (std::uint32_t d = 1; d <= depth; ++d) {
    MoveList moves = bot_moves(board, player);
    if (moves.size == 0) break;
    if (result.move) {
      Move* found = std::find(moves.begin(), moves.end(), *result.move);
      if (found != moves.end()) std::swap(moves[0], *found);
    }
    std::int32_t best = -2147483647;
    Move best_move = moves[0];
    for (const Move m : moves) {
      Board child = board;
      apply_move(child, m);
      const std::int32_t s =
          minimax(ctx, child, d - 1, false, opponent(player), player, -2147483646, 2147483645);
      if (s > best) {
        best = s;
        best_move = m;
      }
    }
    result.move = best_move;
    if (best > 8999) break;
  }
  result.nodes = ctx.nodes;
  return result;
}

TEST(BotDeepening, IsTheRootLoopOverTheSearch) {
  const std::vector<Board> boards = played_boards(30);
  TranspositionTable table;
  for (std::size_t i = 0; i < boards.size(); i += 2) {
    for (const Player p : {Player::A, Player::B}) {
      for (const std::uint32_t depth : {2u, 3u, 5u}) {
        SCOPED_TRACE(picture_of(boards[i]) + " depth " + std::to_string(depth));
        const BotChoice expected = deepen_with_minimax(table, boards[i], p, depth);
        const BotChoice got = choose_bot_move(boards[i], p, depth);
        ASSERT_EQ(got.move.has_value(), expected.move.has_value());
        if (expected.move) {
          ASSERT_EQ(*got.move, *expected.move) << "got " << choice_text(got);
        }
        ASSERT_EQ(got.nodes, expected.nodes);
      }
    }
  }
}

// --- the result ---------------------------------------------------------------------------------

TEST(BotResult, IsAlwaysAMoveTheRulesAcceptAndTheBotProposes) {
  const std::vector<Board> boards = played_boards(40);
  for (std::size_t i = 0; i < boards.size(); i += 3) {
    const Board& board = boards[i];
    for (const Player p : {Player::A, Player::B}) {
      const MoveList proposed = bot_moves(board, p);
      const MoveList accepted = accepted_moves(board, p);
      for (const std::uint32_t depth : {2u, 3u, 4u}) {
        const BotChoice choice = choose_bot_move(board, p, depth);
        SCOPED_TRACE(picture_of(board) + " depth " + std::to_string(depth));
        EXPECT_FALSE(choice.interrupted);
        ASSERT_EQ(choice.move.has_value(), proposed.size > 0);
        if (!choice.move) continue;
        EXPECT_TRUE(contains(proposed, *choice.move)) << choice_text(choice);
        EXPECT_TRUE(contains(accepted, *choice.move)) << choice_text(choice);
        // The notation of the move is one the rules take back.
        Board played = board;
        EXPECT_EQ(play(played, move_text(*choice.move), p), Verdict::Applied);
      }
    }
  }
}

// Each call starts from an empty table: the same call gives the same move after the same
// number of nodes, also after other searches have filled the thread's table.
TEST(BotResult, IsDeterministicWithinTheProcess) {
  const std::vector<Board> game = played_boards(1);
  ASSERT_GT(game.size(), 8u);
  const Board boards[] = {fixed_deal(11), fixed_deal(12), game[8]};
  std::vector<BotChoice> first;
  for (const Board& b : boards)
    first.push_back(choose_bot_move(b, Player::B, 5));
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(boards); ++i) {
      const BotChoice again = choose_bot_move(boards[i], Player::B, 5);
      ASSERT_TRUE(again.move.has_value());
      EXPECT_EQ(*again.move, *first[i].move) << i;
      EXPECT_EQ(again.nodes, first[i].nodes) << i;
      // Another player and depth in between, to leave other entries behind.
      choose_bot_move(boards[(i + 1) % std::size(boards)], Player::A, 4);
    }
  }
}

// --- the stop check ---------------------------------------------------------------------------
// Polled once per 2^16 nodes, and a search it ends stops at once; a check that never stops
// changes nothing, so such searches match the reference of test_search_reference.cpp as the
// unchecked ones do. A bot move asked for from inside the check is tested there.

struct StopCounter {
  int calls = 0;
  int stop_at = 0;  // 0: never stop
};

bool count_and_maybe_stop(void* context) {
  auto* counter = static_cast<StopCounter*>(context);
  ++counter->calls;
  return counter->stop_at != 0 && counter->calls >= counter->stop_at;
}

constexpr std::uint64_t kPollInterval = 65536;

TEST(BotStopCheck, TrueAbandonsADeepSearchAtThatPoll) {
  StopCounter counter{0, 3};
  const BotChoice choice =
      choose_bot_move(fixed_deal(21), Player::A, 40, StopCheck{&count_and_maybe_stop, &counter});
  EXPECT_TRUE(choice.interrupted);
  EXPECT_EQ(counter.calls, 3);
  EXPECT_EQ(choice.nodes, 3 * kPollInterval);
}

TEST(BotStopCheck, FalseChangesNothing) {
  const Board board = fixed_deal(22);
  const BotChoice plain = choose_bot_move(board, Player::B, 8);
  ASSERT_GT(plain.nodes, 2 * kPollInterval);  // the check is polled during this search
  StopCounter counter;
  const BotChoice checked =
      choose_bot_move(board, Player::B, 8, StopCheck{&count_and_maybe_stop, &counter});
  EXPECT_FALSE(checked.interrupted);
  ASSERT_TRUE(plain.move && checked.move);
  EXPECT_EQ(*checked.move, *plain.move);
  EXPECT_EQ(checked.nodes, plain.nodes);
  EXPECT_EQ(static_cast<std::uint64_t>(counter.calls), plain.nodes / kPollInterval);
}

// A stopped search leaves nothing behind that changes the next call.
TEST(BotStopCheck, NextCallAfterAnInterruptedOneIsUnaffected) {
  const Board board = fixed_deal(23);
  const BotChoice before = choose_bot_move(board, Player::A, 4);
  StopCounter counter{0, 1};
  ASSERT_TRUE(choose_bot_move(board, Player::A, 40, StopCheck{&count_and_maybe_stop, &counter})
                  .interrupted);
  const BotChoice after = choose_bot_move(board, Player::A, 4);
  ASSERT_TRUE(before.move && after.move);
  EXPECT_EQ(*after.move, *before.move);
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_FALSE(after.interrupted);
}

}  // namespace
}  // namespace kelmo
