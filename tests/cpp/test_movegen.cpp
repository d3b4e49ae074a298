// The bot's move generator: which moves it proposes and the order in which the search tries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "bot/movegen.h"
#include "fixed_words.h"
#include "game/deal.h"
#include "game/moves.h"
#include "game/rules.h"
#include "played_games.h"
#include "search_support.h"

namespace kelmo {
namespace {

using test::move_order_key;

using test::board_from;
using test::move_text;
using test::sq;

std::vector<std::string> texts(const MoveList& list) {
  std::vector<std::string> out;
  for (const Move m : list)
    out.push_back(move_text(m));
  return out;
}

// --- move_order_key ---------------------------------------------------------------------------

// Every kind of target, face up and face down: A's cards on row A, B's on row B.
const Board kKeyBoard = board_from({
    "AN", "AF", "an", "af",  //
    "BN", "BF", "bn", "bf",  //
    "AF", "--", "--", "--",  //
});

struct KeyCase {
  const char* name;
  Move move;
  Player player;
  int key;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class MoveOrderKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MoveOrderKey, RanksByTheTargetCard) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(move_order_key(kKeyBoard, c.move, c.player), c.key) << move_text(c.move);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, MoveOrderKey,
    ::testing::Values(
        KeyCase{"OpponentFigureUp", targeted_move(sq("A2"), sq("B2")), Player::A, 0},
        KeyCase{"OpponentFigureDown", targeted_move(sq("A2"), sq("B4")), Player::A, 0},
        KeyCase{"OpponentNormalUp", targeted_move(sq("A2"), sq("B1")), Player::A, 1},
        KeyCase{"OpponentNormalDown", targeted_move(sq("A2"), sq("B3")), Player::A, 1},
        KeyCase{"OwnNormalDown", targeted_move(sq("A2"), sq("A3")), Player::A, 2},
        KeyCase{"OwnFigureDown", targeted_move(sq("C1"), sq("A4")), Player::A, 2},
        // The same cells seen by B: A's cards are now the opponent's.
        KeyCase{"BOntoAFigureDown", targeted_move(sq("B2"), sq("A4")), Player::B, 0},
        KeyCase{"BOntoANormalUp", targeted_move(sq("B2"), sq("A1")), Player::B, 1},
        KeyCase{"BOntoOwnFigureDown", targeted_move(sq("B2"), sq("B4")), Player::B, 2},
        KeyCase{"SingleOnOwnNormal", single_move(sq("A1")), Player::A, 2},
        KeyCase{"SingleOnOpponentFigureDown", single_move(sq("B4")), Player::A, 2},
        // A Single move has no target, whatever its target bytes hold.
        KeyCase{"SingleWithStrayTargetBytes", Move{MoveKind::Single, sq("A1"), sq("B2")}, Player::A,
                2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- exact lists on chosen boards ---------------------------------------------------------------

struct ListCase {
  const char* name;
  test::Picture picture;
  Player player;
  std::vector<std::string> moves;
};

void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class LegalMovesList : public ::testing::TestWithParam<ListCase> {};

TEST_P(LegalMovesList, IsExactlyThisOrder) {
  const ListCase& c = GetParam();
  EXPECT_EQ(texts(bot_moves(board_from(c.picture), c.player)), c.moves);
}

// What a deal gives when no card moves: A's Normals on row A, A's Figures at B1 and B2, B's
// Normals from B3 to C2, B's Figures at C3 and C4.
const test::Picture kUnshuffled = {
    "AN", "AN", "AN", "AN",  //
    "AF", "AF", "BN", "BN",  //
    "BN", "BN", "BF", "BF",  //
};

// A shuffled deal where Figures and Normals of both players interleave in board order.
const test::Picture kShuffled = {
    "BN", "AF", "AN", "BF",  //
    "AN", "BN", "BN", "AF",  //
    "BF", "AN", "BN", "AN",  //
};

// A's Figures face up, the ten other cards face down: the most moves the bot ever has.
const test::Picture kThirtyMoves = {
    "an", "AF", "bf", "bn",  //
    "bn", "an", "bf", "an",  //
    "an", "bn", "AF", "bn",  //
};

// One face-up Figure of each player amid face-down cards of both, so Single moves and moves onto
// the player's own face-down cards (both key 2) interleave in board order.
const test::Picture kInterleaved = {
    "AN", "bn", "af", "BF",  //
    "an", "AF", "--", "bf",  //
    "BN", "an", "AN", "--",  //
};

INSTANTIATE_TEST_SUITE_P(
    Boards, LegalMovesList,
    ::testing::Values(
        ListCase{"UnshuffledDealForA",
                 kUnshuffled,
                 Player::A,
                 {"B1C3", "B1C4", "B2C3", "B2C4",                          //
                  "B1B3", "B1B4", "B1C1", "B1C2", "B2B3", "B2B4", "B2C1",  //
                  "B2C2", "A1", "A2", "A3", "A4"}},
        ListCase{"UnshuffledDealForB",
                 kUnshuffled,
                 Player::B,
                 {"C3B1", "C3B2", "C4B1", "C4B2",                          //
                  "C3A1", "C3A2", "C3A3", "C3A4", "C4A1", "C4A2", "C4A3",  //
                  "C4A4", "B3", "B4", "C1", "C2"}},
        ListCase{"ShuffledDealForA",
                 kShuffled,
                 Player::A,
                 {"A2A4", "A2C1", "B4A4", "B4C1",                          //
                  "A2A1", "A2B2", "A2B3", "A2C3", "B4A1", "B4B2", "B4B3",  //
                  "B4C3", "A3", "B1", "C2", "C4"}},
        ListCase{"ShuffledDealForB",
                 kShuffled,
                 Player::B,
                 {"A4A2", "A4B4", "C1A2", "C1B4",                          //
                  "A4A3", "A4B1", "A4C2", "A4C4", "C1A3", "C1B1", "C1C2",  //
                  "C1C4", "A1", "B2", "B3", "C3"}},
        ListCase{"ThirtyMovesForA", kThirtyMoves, Player::A, {"A2A3", "A2B3", "C3A3", "C3B3",  //
                                                              "A2A4", "A2B1", "A2C2", "A2C4",  //
                                                              "C3A4", "C3B1", "C3C2", "C3C4",  //
                                                              "A1",   "A2A1", "A2B2", "A2B4",
                                                              "A2C1", "A3",   "A4",  //
                                                              "B1",   "B2",   "B3",   "B4",
                                                              "C1",   "C2",   "C3A1",  //
                                                              "C3B2", "C3B4", "C3C1", "C4"}},
        // B has nothing face up: every face-down card, A's included, is a Single move.
        ListCase{"ThirtyMovesLayoutForB",
                 kThirtyMoves,
                 Player::B,
                 {"A1", "A3", "A4", "B1", "B2", "B3", "B4", "C1", "C2", "C4"}},
        // A's face-down Figure at A3 gives a Single move only; A's face-up A1 and C3 are never
        // targets; B3 and C4 are empty.
        ListCase{"InterleavedForA",
                 kInterleaved,
                 Player::A,
                 {"B2A4", "B2B4", "B2A2", "B2C1",  //
                  "A1", "A2", "A3", "B1", "B2A3", "B2B1", "B2C2", "B4", "C2", "C3"}},
        ListCase{"InterleavedForB",
                 kInterleaved,
                 Player::B,
                 {"A4A3", "A4B2", "A4A1", "A4B1", "A4C2", "A4C3",  //
                  "A2", "A3", "A4A2", "A4B4", "B1", "B4", "C1", "C2"}},
        // A Figure whose only other cards are its owner's face-up ones targets nothing.
        ListCase{"FigureAmongOwnFaceUpCards",
                 {"AF", "AN", "AF", "--",  //
                  "--", "--", "--", "--",  //
                  "--", "--", "--", "AN"},
                 Player::A,
                 {"A2", "C4"}},
        ListCase{"NoOwnCardAndNothingFaceDown",
                 {"--", "BN", "--", "BF",  //
                  "--", "--", "BN", "--",  //
                  "BN", "--", "BF", "BN"},
                 Player::A,
                 {}},
        // The same board for B: its Figures have no target, its Normals are Single moves.
        ListCase{"OnlyOwnFaceUpCards",
                 {"--", "BN", "--", "BF",  //
                  "--", "--", "BN", "--",  //
                  "BN", "--", "BF", "BN"},
                 Player::B,
                 {"A2", "B3", "C1", "C4"}},
        ListCase{"EveryCellEmpty",
                 {"--", "--", "--", "--",  //
                  "--", "--", "--", "--",  //
                  "--", "--", "--", "--"},
                 Player::A,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- agreement with a plain generation and sort, on positions reached by play -----------------

// The rules' key, written out again.
int reference_key(const Board& board, Move m, Player player) {
  if (m.kind != MoveKind::Targeted) return 2;
  const Cell& t = board.at(m.target);
  if (t.owner == player) return 2;
  return t.card_type == CardType::Figure ? 0 : 1;
}

// Board-order generation followed by a stable insertion sort by key.
std::vector<Move> reference_moves(const Board& board, Player player) {
  std::vector<Move> out;
  for (int i = 0; i < kCellCount; ++i) {
    const Cell& c = board.cells[i];
    if (c.state == CellState::FaceDown ||
        (c.state == CellState::FaceUp && c.owner == player && c.card_type == CardType::Normal)) {
      out.push_back(single_move(coord_of(i)));
    } else if (c.state == CellState::FaceUp && c.owner == player) {
      for (int t = 0; t < kCellCount; ++t) {
        const Cell& target = board.cells[t];
        if (t == i || target.state == CellState::Empty) continue;
        if (target.state == CellState::FaceUp && target.owner == player) continue;
        out.push_back(targeted_move(coord_of(i), coord_of(t)));
      }
    }
  }
  for (std::size_t i = 1; i < out.size(); ++i) {
    const Move m = out[i];
    const int key = reference_key(board, m, player);
    std::size_t j = i;
    for (; j > 0 && reference_key(board, out[j - 1], player) > key; --j)
      out[j] = out[j - 1];
    out[j] = m;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Move>& list) {
  std::vector<std::string> out;
  for (const Move m : list)
    out.push_back(move_text(m));
  return out;
}

// Every position of many games: the side to move passes when stuck, and in odd games more cards
// stay face down.
std::vector<Board> played_boards() {
  std::vector<Board> boards;
  for (std::uint64_t game = 0; game < 400; ++game)
    test::collect_positions(boards, game * 7919 + 11, 40, {true, game % 2 == 1});
  return boards;
}

const std::vector<Board>& sample_boards() {
  static const std::vector<Board> boards = played_boards();
  return boards;
}

TEST(LegalMovesOnPlayedPositions, SampleCoversShortAndLongLists) {
  int empty = 0, short_lists = 0, long_lists = 0;
  for (const Board& board : sample_boards()) {
    for (const Player p : {Player::A, Player::B}) {
      const int n = bot_moves(board, p).size;
      empty += n == 0;
      short_lists += n >= 2 && n <= 20;
      long_lists += n > 20;
    }
  }
  EXPECT_GT(empty, 0);
  EXPECT_GT(short_lists, 1000);
  EXPECT_GT(long_lists, 50);
}

// The order is the stable sort of board order by key at every length, 21 moves and more
// included: equal keys keep board order.
TEST(LegalMovesOnPlayedPositions, AreTheStableSortOfBoardOrderByKeyAtEveryLength) {
  for (const Board& board : sample_boards()) {
    for (const Player p : {Player::A, Player::B}) {
      SCOPED_TRACE(test::picture_of(board) + (p == Player::A ? " for A" : " for B"));
      const MoveList list = bot_moves(board, p);
      ASSERT_LE(list.size, 30);
      ASSERT_EQ(texts(list), texts(reference_moves(board, p)));
    }
  }
}

TEST(LegalMovesOnPlayedPositions, KeyAgreesWithTheRankOfTheTargetCard) {
  for (const Board& board : sample_boards()) {
    for (const Player p : {Player::A, Player::B}) {
      for (const Move m : accepted_moves(board, p))
        ASSERT_EQ(move_order_key(board, m, p), reference_key(board, m, p))
            << test::picture_of(board) << " " << move_text(m);
    }
  }
}

// Each packed move flips the lanes into those of the board after the move, and move_flip finds
// that flip again from the move's code.
TEST(PackedMovesOnPlayedPositions, FlipIntoTheBoardAfterTheMove) {
  for (const Board& board : sample_boards()) {
    for (const Player p : {Player::A, Player::B}) {
      SCOPED_TRACE(test::picture_of(board) + (p == Player::A ? " for A" : " for B"));
      const Lanes lanes = packed_position(board);
      PackedMoves packed;
      generate(packed, card_sets_of(board), lanes, p);
      for (int i = 0; i < packed.size; ++i) {
        Board after = board;
        apply_move(after, move_of_code(packed.codes[i]));
        ASSERT_EQ(lanes ^ packed.flips[i], packed_position(after)) << packed.codes[i];
        ASSERT_EQ(move_flip(lanes, packed.codes[i]), packed.flips[i]) << packed.codes[i];
      }
    }
  }
}

// The bot proposes what the rules accept, less exactly the Figure moves onto the player's own
// face-up cards; every record lies on the board and a Single move's target bytes are zero.
TEST(LegalMovesOnPlayedPositions, AreTheRulesMovesLessOwnFaceUpTargets) {
  for (const Board& board : sample_boards()) {
    for (const Player p : {Player::A, Player::B}) {
      SCOPED_TRACE(test::picture_of(board) + (p == Player::A ? " for A" : " for B"));
      const MoveList list = bot_moves(board, p);
      std::vector<std::string> bot;
      for (const Move m : list) {
        ASSERT_TRUE(m.kind == MoveKind::Single || m.kind == MoveKind::Targeted);
        ASSERT_TRUE(on_board(m.origin) && on_board(m.target)) << move_text(m);
        if (m.kind == MoveKind::Single) {
          ASSERT_EQ(m.target, (Coord{0, 0})) << move_text(m);
        }
        bot.push_back(move_text(m));
      }
      std::vector<std::string> expected;
      for (const Move m : accepted_moves(board, p)) {
        const Cell& t = board.at(m.target);
        const bool own_face_up =
            m.kind == MoveKind::Targeted && t.state == CellState::FaceUp && t.owner == p;
        if (!own_face_up) expected.push_back(move_text(m));
      }
      std::sort(bot.begin(), bot.end());
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(bot, expected);
    }
  }
}

}  // namespace
}  // namespace kelmo
