// The search's per-position look-ups, whose group tables are built once and shared by every
// later search: for every board met, in any order and on several threads, a position's hash and
// static score, and which sides have cards left, are those that position_hash and evaluate give
// for the same cells.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "bot/evaluation.h"
#include "bot/movegen.h"
#include "bot/search_tables.h"
#include "bot/testing_seams.h"
#include "bot/tt.h"
#include "fixed_words.h"
#include "game/deal.h"

namespace kelmo {
namespace {

using testing_seams::evaluate;
using testing_seams::Material;
using testing_seams::position_hash;

// A board whose cells have the given owners and types and random states, and its lanes.
struct Position {
  Board board;
  Lanes lanes;
};

Position random_states(Board board, test::FixedWords& words) {
  for (Cell& c : board.cells)
    c.state = static_cast<CellState>(words() % 3);
  return {board, packed_position(board)};
}

// Owners and types drawn freely, not only as a deal lays them, so that every layout of a group
// can occur.
Board random_cards(test::FixedWords& words) {
  Board board{};
  for (Cell& c : board.cells)
    c = Cell{CellState::FaceUp, static_cast<Player>(words() & 1),
             static_cast<CardType>((words() >> 1) & 1)};
  return board;
}

// Counts the positions whose summary differs from the direct hash and evaluation.
int mismatches(const std::vector<Board>& layouts, int rounds, std::uint64_t seed) {
  test::FixedWords words{seed};
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Board& cards : layouts) {
      for (const Player bot : {Player::A, Player::B}) {
        const SearchTables tables(cards, bot);
        for (int i = 0; i < 4; ++i) {
          const Position p = random_states(cards, words);
          const Material m = evaluate(p.board, bot);
          const PositionSummary s = tables.summarize(p.lanes);
          wrong += s.hash != position_hash(p.board) || s.score() != m.own - m.opponent ||
                   s.decided() != ((m.own == 0) != (m.opponent == 0)) ||
                   s.bot_has_cards() != (m.own != 0);
        }
      }
    }
  }
  return wrong;
}

std::vector<Board> layouts(std::uint64_t seed, int count) {
  test::FixedWords words{seed};
  std::vector<Board> out;
  for (int i = 0; i < count; ++i)
    out.push_back(i % 2 ? random_cards(words) : deal(words));
  return out;
}

TEST(SearchTables, GiveTheHashAndTheScoreOfEveryPositionAcrossManyLayoutsAndSearches) {
  // Round 0 builds most of the tables; the later rounds read them back interleaved.
  EXPECT_EQ(mismatches(layouts(71, 600), 3, 1), 0);
}

TEST(SearchTables, EveryLayoutOfEachGroupWithEveryStateOfItsCards) {
  for (int group = 0; group < 3; ++group) {
    for (unsigned layout = 0; layout < 256; ++layout) {
      Board cards{};
      for (int j = 0; j < 4; ++j) {
        cards.cells[4 * group + j] =
            Cell{CellState::FaceUp, static_cast<Player>((layout >> (2 * j)) & 1),
                 static_cast<CardType>((layout >> (2 * j + 1)) & 1)};
      }
      for (const Player bot : {Player::A, Player::B}) {
        const SearchTables tables(cards, bot);
        for (int states = 0; states < 81; ++states) {
          Board b = cards;
          for (int j = 0, s = states; j < 4; ++j, s /= 3)
            b.cells[4 * group + j].state = static_cast<CellState>(s % 3);
          const Material m = evaluate(b, bot);
          const PositionSummary got = tables.summarize(packed_position(b));
          ASSERT_EQ(got.hash, position_hash(b)) << group << " " << layout << " " << states;
          ASSERT_EQ(got.score(), m.own - m.opponent) << group << " " << layout << " " << states;
          ASSERT_EQ(got.decided(), (m.own == 0) != (m.opponent == 0)) << layout << " " << states;
          ASSERT_EQ(got.bot_has_cards(), m.own != 0) << layout << " " << states;
        }
      }
    }
  }
}

TEST(SearchTables, ThreadsBuildingAtOnceAllGetTheRightTables) {
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { wrong[t] = mismatches(layouts(900, 300), 1, 10 + t); });
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kelmo
