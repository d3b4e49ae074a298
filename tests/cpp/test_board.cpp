// Cells, squares and the one primitive that turns a card over.
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

#include "board_builder.h"
#include "game/failure.h"
#include "game/testing_seams.h"

namespace kelmo {
namespace {

using test::board_from;
using testing_seams::flip_cell;

// Every state and both owners and types around the board, so a write to the wrong cell shows.
const Board kMixed = board_from({
    "AN", "bf", "--", "BF",  //
    "af", "BN", "an", "--",  //
    "bn", "AF", "--", "BN",  //
});

// A flat index with the row and column it must match, at four columns to a row: index 6 is row 1,
// column 2, since 1 * 4 + 2 = 6.
struct SquareCase {
  int index;
  std::uint8_t row;
  std::uint8_t col;
};

void PrintTo(const SquareCase& c, std::ostream* os) {
  *os << "index " << c.index << " (" << int(c.row) << ", " << int(c.col) << ")";
}

class SquareIndexing : public ::testing::TestWithParam<SquareCase> {};

TEST_P(SquareIndexing, RowByRowLayout) {
  const SquareCase c = GetParam();
  const Coord coord{c.row, c.col};
  EXPECT_EQ(cell_index(coord), c.index);
  EXPECT_EQ(coord_of(c.index), coord);
  EXPECT_TRUE(on_board(coord));
  Board board = kMixed;
  // Addresses are compared, not values, because kMixed holds equal cells: squares 5 and 11 are
  // both "BN", so a wrong lookup could pass by value.
  EXPECT_EQ(&board.at(coord), &board.cells[c.index]);
}

// Indexes 3 and 4 lie on either side of a row's end, and 0 and 11 are the two ends of the board.
INSTANTIATE_TEST_SUITE_P(Squares, SquareIndexing,
                         ::testing::Values(SquareCase{0, 0, 0}, SquareCase{3, 0, 3},
                                           SquareCase{4, 1, 0}, SquareCase{6, 1, 2},
                                           SquareCase{8, 2, 0}, SquareCase{11, 2, 3}));

// Each row or column is tested just past its limit and well beyond it. (0, 4) gives flat index 4,
// a real cell, so row and column must be checked separately.
TEST(SquareIndexing, OffBoardCoordinates) {
  for (const Coord c : {Coord{3, 0}, Coord{0, 4}, Coord{2, 4}, Coord{1, 7}, Coord{255, 0}}) {
    EXPECT_FALSE(on_board(c)) << int(c.row) << "," << int(c.col);
  }
}

TEST(Opponent, IsTheOtherPlayer) {
  EXPECT_EQ(opponent(Player::A), Player::B);
  EXPECT_EQ(opponent(Player::B), Player::A);
}

// Whole cells, so a flip that changed the owner or the card type would show as well as a wrong
// state.
struct FlipCase {
  Cell before;
  Cell after;
};

void PrintTo(const FlipCase& c, std::ostream* os) {
  PrintTo(c.before, os);
  *os << " -> ";
  PrintTo(c.after, os);
}

class FlipCell : public ::testing::TestWithParam<std::tuple<int, FlipCase>> {};

TEST_P(FlipCell, TurnsOnlyThatCellAndKeepsItsCard) {
  const auto [index, c] = GetParam();
  const Coord coord = coord_of(index);
  Board board = kMixed;
  // The case's cell replaces whatever kMixed has there, and the snapshot is taken afterwards, so
  // the only difference the loop accepts is the flip itself.
  board.cells[index] = c.before;
  const Board before = board;

  flip_cell(board, coord);

  for (int i = 0; i < kCellCount; ++i) {
    EXPECT_EQ(board.cells[i], i == index ? c.after : before.cells[i]) << "cell " << i;
  }
  flip_cell(board, coord);
  EXPECT_EQ(board, before) << "turning twice must restore the board";
}

// Twelve squares times six cells make 72 runs. The last two cells are empty and must come back
// unchanged, including the owner and type they still carry.
INSTANTIATE_TEST_SUITE_P(
    EveryStateOnEverySquare, FlipCell,
    ::testing::Combine(
        ::testing::Range(0, kCellCount),
        ::testing::Values(FlipCase{{CellState::FaceUp, Player::A, CardType::Normal},
                                   {CellState::FaceDown, Player::A, CardType::Normal}},
                          FlipCase{{CellState::FaceUp, Player::B, CardType::Figure},
                                   {CellState::FaceDown, Player::B, CardType::Figure}},
                          FlipCase{{CellState::FaceDown, Player::B, CardType::Normal},
                                   {CellState::FaceUp, Player::B, CardType::Normal}},
                          FlipCase{{CellState::FaceDown, Player::A, CardType::Figure},
                                   {CellState::FaceUp, Player::A, CardType::Figure}},
                          FlipCase{{CellState::Empty, Player::B, CardType::Figure},
                                   {CellState::Empty, Player::B, CardType::Figure}},
                          FlipCase{{CellState::Empty, Player::A, CardType::Normal},
                                   {CellState::Empty, Player::A, CardType::Normal}})));

// Some of these would alias a real cell if only the flat index were checked: (0, 4) is B1 and
// (1, 7) is C4.
class FlipCellOffBoard : public ::testing::TestWithParam<Coord> {};

// Comparing with kMixed after the throw shows that the coordinate is rejected before anything is
// written.
TEST_P(FlipCellOffBoard, IsAnInternalFailureThatTouchesNothing) {
  Board board = kMixed;
  EXPECT_THROW(flip_cell(board, GetParam()), InternalFailure);
  EXPECT_EQ(board, kMixed);
}

// By flat index, (0, 4) and (1, 7) fall on cells 4 and 11, while (3, 0) and (2, 4) both give 12,
// the first index past the board.
INSTANTIATE_TEST_SUITE_P(Coordinates, FlipCellOffBoard,
                         ::testing::Values(Coord{3, 0}, Coord{0, 4}, Coord{1, 7}, Coord{2, 4},
                                           Coord{3, 3}, Coord{255, 255}));

}  // namespace
}  // namespace kelmo
