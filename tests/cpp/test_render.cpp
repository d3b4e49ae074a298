// The text picture of a board.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "board_builder.h"
#include "game/render.h"

namespace kelmo {
namespace {

using test::board_from;

// `expected` is a view, which works because the cases point it at string literals, and those
// outlive the copies GoogleTest makes of its parameters.
struct RenderCase {
  std::string name;
  Board board;
  std::string_view expected;
  // The length is worked out by hand, apart from `expected`. The header line takes 17 bytes; a row
  // takes 2 for its letter and space, 1 for the newline, 6 for a face-up cell and 8 for a
  // face-down or empty one. Twelve face-up cells give 17 + 3 * 27 = 98.
  std::size_t length;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

class RenderBoard : public ::testing::TestWithParam<RenderCase> {};

// The size member is checked separately from the view, so a wrong count shows even where the text
// compares equal.
TEST_P(RenderBoard, ProducesTheTextByteForByte) {
  const RenderCase& c = GetParam();
  const BoardText text = render_board(c.board);
  EXPECT_EQ(text.view(), c.expected);
  EXPECT_EQ(text.size, c.length);
}

// A function is needed here because board_from cannot say which card an empty square used to hold.
Board worked_example() {
  Board board = board_from({
      "AN", "bf", "AN", "BN",  //
      "AF", "BN", "AN", "BF",  //
      "BN", "AN", "--", "BN",  //
  });
  // Index 10 is row 2, column 2 (2 * 4 + 2), so this is C3. The cell keeps an owner and a type
  // although it is Empty, and the expected text must still show "--" there.
  board.cells[10] = Cell{CellState::Empty, Player::A, CardType::Figure};  // A's Figure has left
  return board;
}

// A face-down or empty cell adds two bytes to the 98 of a board with twelve face-up cards.
// WorkedExample has one of each, hence 102; twelve such cells give 98 + 24 = 122, whichever of the
// two they are.
INSTANTIATE_TEST_SUITE_P(
    Boards, RenderBoard,
    ::testing::Values(RenderCase{"Dealt",
                                 board_from({
                                     "AN", "BF", "AN", "BN",  //
                                     "AF", "BN", "AN", "BF",  //
                                     "BN", "AN", "AF", "BN",  //
                                 }),
                                 "   1   2   3   4\n"
                                 "A [ AN ][ BF ][ AN ][ BN ]\n"
                                 "B [ AF ][ BN ][ AN ][ BF ]\n"
                                 "C [ BN ][ AN ][ AF ][ BN ]\n",
                                 98},
                      RenderCase{"WorkedExample", worked_example(),
                                 "   1   2   3   4\n"
                                 "A [ AN ][XXXXXX][ AN ][ BN ]\n"
                                 "B [ AF ][ BN ][ AN ][ BF ]\n"
                                 "C [ BN ][ AN ][  --  ][ BN ]\n",
                                 102},
                      RenderCase{"AllFaceDown",
                                 board_from({
                                     "an", "bf", "an", "bn",  //
                                     "af", "bn", "an", "bf",  //
                                     "bn", "an", "af", "bn",  //
                                 }),
                                 "   1   2   3   4\n"
                                 "A [XXXXXX][XXXXXX][XXXXXX][XXXXXX]\n"
                                 "B [XXXXXX][XXXXXX][XXXXXX][XXXXXX]\n"
                                 "C [XXXXXX][XXXXXX][XXXXXX][XXXXXX]\n",
                                 122},
                      RenderCase{"AllEmpty",
                                 board_from({
                                     "--", "--", "--", "--",  //
                                     "--", "--", "--", "--",  //
                                     "--", "--", "--", "--",  //
                                 }),
                                 "   1   2   3   4\n"
                                 "A [  --  ][  --  ][  --  ][  --  ]\n"
                                 "B [  --  ][  --  ][  --  ][  --  ]\n"
                                 "C [  --  ][  --  ][  --  ][  --  ]\n",
                                 122},
                      // Each row mixes states, so no two row lines have the same length.
                      RenderCase{"MixedRows",
                                 board_from({
                                     "BF", "--", "an", "AF",  //
                                     "bn", "BN", "--", "af",  //
                                     "--", "AN", "BF", "AN",  //
                                 }),
                                 "   1   2   3   4\n"
                                 "A [ BF ][  --  ][XXXXXX][ AF ]\n"
                                 "B [XXXXXX][ BN ][  --  ][XXXXXX]\n"
                                 "C [  --  ][ AN ][ BF ][ AN ]\n",
                                 17 + 31 + 33 + 29}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

// Renders the same board twice, with the hidden cards swapped in between. Six face-down and three
// empty cells change while the three face-up ones stay, so any difference in the text comes from a
// card that should not show.
TEST(RenderBoard, HidesTheCardsOfFaceDownAndEmptyCells) {
  Board board = board_from({
      "an", "--", "AN", "bf",  //
      "--", "BF", "af", "bn",  //
      "AN", "bn", "--", "an",  //
  });
  const BoardText before = render_board(board);
  for (Cell& cell : board.cells) {
    // Face-up cells are left alone because their letters belong in the text and would rightly
    // alter it.
    if (cell.state == CellState::FaceUp) continue;
    cell.owner = opponent(cell.owner);
    // Owner and type both flip, so a face-down an becomes bf and a leak of either one is caught.
    cell.card_type = cell.card_type == CardType::Normal ? CardType::Figure : CardType::Normal;
  }
  EXPECT_EQ(render_board(board).view(), before.view());
}

}  // namespace
}  // namespace kelmo
