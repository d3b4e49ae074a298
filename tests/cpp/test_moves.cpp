// What a move does to the cells, and when two moves are the same move.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include "board_builder.h"
#include "game/failure.h"
#include "game/moves.h"

namespace kelmo {
namespace {

using test::board_from;
using test::picture_of;
using test::sq;

// States, owners and types vary around every square, and the corner A1 has an Empty neighbour
// two steps away so that a wrapped or diagonal write shows.
const Board kBase = board_from({
    "AF", "bn", "--", "BN",  //
    "af", "BF", "AN", "an",  //
    "BN", "AF", "bf", "bn",  //
});

// Checks the cells against the expected picture, and that no owner or type byte changed
// (the picture cannot show the bytes that an Empty cell keeps).
void expect_cells(const Board& board, const Board& before, const test::Picture& expected) {
  // Both boards pass through picture_of, so a mismatch prints as two readable pictures. This
  // checks states, while the loop below covers the bytes: a square written "--" in `expected` says
  // nothing of which card left it, so owner and type have to be compared with `before`.
  EXPECT_EQ(picture_of(board), picture_of(board_from(expected)));
  for (int i = 0; i < kCellCount; ++i) {
    EXPECT_EQ(board.cells[i].owner, before.cells[i].owner) << "cell " << i;
    EXPECT_EQ(board.cells[i].card_type, before.cells[i].card_type) << "cell " << i;
  }
}

// `after` is the whole board and not a list of changes, so a write to a square the move should
// leave alone fails as well. `name` becomes part of the test's name, which GoogleTest limits to
// letters, digits and underscores and wants unique within the suite.
struct EffectCase {
  std::string name;
  Move move;
  test::Picture after;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const EffectCase& c, std::ostream* os) {
  *os << c.name;
}

class ApplyMoveEffects : public ::testing::TestWithParam<EffectCase> {};

// The move runs on a fresh copy of kBase, so no case depends on what another did.
TEST_P(ApplyMoveEffects, ChangesExactlyTheseCells) {
  const EffectCase& c = GetParam();
  Board board = kBase;
  apply_move(board, c.move);
  expect_cells(board, kBase, c.after);
}

// The values are binary 10 and 11. Code that compared the whole byte with one enumerator would
// send one of them the wrong way: a test for Targeted would miss byte 3, and a test for Single
// would miss byte 2.
constexpr MoveKind kKindByte2 = static_cast<MoveKind>(2);  // low bit clear: Single
constexpr MoveKind kKindByte3 = static_cast<MoveKind>(3);  // low bit set: Targeted

// A Single does two different things. On a face-up card it turns the card and its neighbours: at
// A4, BN becomes bn, B4 goes from an to AN, and the empty A3 stays. On a face-down card it removes
// that card alone: at B1, af becomes "--" while A1, B2 and C1 keep their states. The two KindByte
// cases expect the same pictures as TargetedOntoFaceDownFarCorner and SingleWithMixedNeighbours,
// so the odd byte must change nothing.
INSTANTIATE_TEST_SUITE_P(
    Moves, ApplyMoveEffects,
    ::testing::Values(
        // B3 up: A3 is empty and stays so, C3 down turns up, B2 (a Figure) and B4 turn.
        EffectCase{"SingleWithMixedNeighbours",
                   single_move(sq("B3")),
                   {"AF", "bn", "--", "BN",  //
                    "af", "bf", "an", "AN",  //
                    "BN", "AF", "BF", "bn"}},
        // Owners are not looked at: the effect of B's Normal at the corner A4.
        EffectCase{"SingleOnCornerWithEmptyNeighbour",
                   single_move(sq("A4")),
                   {"AF", "bn", "--", "bn",  //
                    "af", "BF", "AN", "AN",  //
                    "BN", "AF", "bf", "bn"}},
        EffectCase{"SingleTakesOwnFaceDownCardOff",
                   single_move(sq("B1")),
                   {"AF", "bn", "--", "BN",  //
                    "--", "BF", "AN", "an",  //
                    "BN", "AF", "bf", "bn"}},
        EffectCase{"SingleTakesOpponentFaceDownCardOff",
                   single_move(sq("A2")),
                   {"AF", "--", "--", "BN",  //
                    "af", "BF", "AN", "an",  //
                    "BN", "AF", "bf", "bn"}},
        EffectCase{"TargetedOntoFaceDownFarCorner",
                   targeted_move(sq("A1"), sq("C4")),
                   {"af", "bn", "--", "BN",  //
                    "af", "BF", "AN", "an",  //
                    "BN", "AF", "bf", "BN"}},
        EffectCase{"TargetedOntoOpponentFaceUpFigure",
                   targeted_move(sq("C2"), sq("B2")),
                   {"AF", "bn", "--", "BN",  //
                    "af", "bf", "AN", "an",  //
                    "BN", "af", "bf", "bn"}},
        EffectCase{"TargetedOntoOwnFaceUpCard",
                   targeted_move(sq("C2"), sq("B3")),
                   {"AF", "bn", "--", "BN",  //
                    "af", "BF", "an", "an",  //
                    "BN", "af", "bf", "bn"}},
        EffectCase{"TargetedByPlayerB",
                   targeted_move(sq("B2"), sq("A1")),
                   {"af", "bn", "--", "BN",  //
                    "af", "bf", "AN", "an",  //
                    "BN", "AF", "bf", "bn"}},
        // Only the lowest bit of the kind byte counts.
        EffectCase{"KindByte3IsTargeted",
                   Move{kKindByte3, sq("A1"), sq("C4")},
                   {"af", "bn", "--", "BN",  //
                    "af", "BF", "AN", "an",  //
                    "BN", "AF", "bf", "BN"}},
        EffectCase{"KindByte2IsSingle",
                   Move{kKindByte2, sq("B3"), Coord{0, 0}},
                   {"AF", "bn", "--", "BN",  //
                    "af", "bf", "an", "AN",  //
                    "BN", "AF", "BF", "bn"}}),
    [](const ::testing::TestParamInfo<EffectCase>& info) { return info.param.name; });

// The turned squares are written out by hand and not computed, so the test does not repeat the
// index arithmetic it is meant to check.
struct NeighbourCase {
  const char* origin;
  std::set<std::string> turned;
};

void PrintTo(const NeighbourCase& c, std::ostream* os) {
  *os << c.origin;
}

// Backgrounds: every card face up, or every card but the played one face down.
class SingleMoveNeighbours : public ::testing::TestWithParam<std::tuple<NeighbourCase, CellState>> {
};

// Twelve origins times two backgrounds give 24 runs. With no Empty cell on the board, a neighbour
// that fails to turn cannot be excused as an empty square.
TEST_P(SingleMoveNeighbours, TurnsTheCardAndItsOrthogonalNeighboursOnly) {
  const auto& [c, background] = GetParam();
  const Coord origin = sq(c.origin);
  Board board = board_from({
      "AN", "BF", "AN", "BN",  //
      "AF", "BN", "AN", "BF",  //
      "BN", "AN", "AF", "BN",  //
  });
  // This overrides the states of the picture above, which therefore supplies just owners and
  // types.
  for (Cell& cell : board.cells)
    cell.state = background;
  // The origin has to be face up on the face-down background too: a Single on a face-down card
  // takes it off and turns no neighbour, which would test the other branch.
  board.at(origin).state = CellState::FaceUp;
  const Board before = board;

  apply_move(board, single_move(origin));

  // The origin is checked apart because it goes from up to down on both backgrounds and so does
  // not follow the rule for the other cells.
  EXPECT_EQ(board.at(origin).state, CellState::FaceDown);
  for (int i = 0; i < kCellCount; ++i) {
    const Coord at = coord_of(i);
    if (at == origin) continue;
    const bool turned = c.turned.count(test::square_text(at)) == 1;
    // A listed square must show the opposite of the background, any other square the background
    // itself. For origin A4, at flat index 3, a step of +1 without a column check would land on
    // index 4, which is B1. B1 is not in {"A3", "B4"}, so that turn would be reported.
    const CellState expected = !turned                           ? background
                               : background == CellState::FaceUp ? CellState::FaceDown
                                                                 : CellState::FaceUp;
    EXPECT_EQ(board.cells[i].state, expected) << test::square_text(at);
    EXPECT_EQ(board.cells[i].owner, before.cells[i].owner);
    EXPECT_EQ(board.cells[i].card_type, before.cells[i].card_type);
  }
}

// Corners have two neighbours, the other border squares three, and B2 and B3 four. No name
// function is given, so GoogleTest numbers these tests and shows the parameters through PrintTo.
INSTANTIATE_TEST_SUITE_P(
    EveryOrigin, SingleMoveNeighbours,
    ::testing::Combine(::testing::Values(NeighbourCase{"A1", {"A2", "B1"}},  //
                                         NeighbourCase{"A2", {"A1", "A3", "B2"}},
                                         NeighbourCase{"A3", {"A2", "A4", "B3"}},
                                         NeighbourCase{"A4", {"A3", "B4"}},
                                         NeighbourCase{"B1", {"A1", "C1", "B2"}},
                                         NeighbourCase{"B2", {"A2", "C2", "B1", "B3"}},
                                         NeighbourCase{"B3", {"A3", "C3", "B2", "B4"}},
                                         NeighbourCase{"B4", {"A4", "C4", "B3"}},
                                         NeighbourCase{"C1", {"B1", "C2"}},
                                         NeighbourCase{"C2", {"C1", "C3", "B2"}},
                                         NeighbourCase{"C3", {"C2", "C4", "B3"}},
                                         NeighbourCase{"C4", {"C3", "B4"}}),
                       ::testing::Values(CellState::FaceUp, CellState::FaceDown)));

struct OffBoardCase {
  const char* name;
  Move move;
};

void PrintTo(const OffBoardCase& c, std::ostream* os) {
  *os << c.name;
}

class ApplyMoveOffBoard : public ::testing::TestWithParam<OffBoardCase> {};

// A coordinate off the board is reported by an exception, not by a verdict, and the board must
// come out equal to the one that went in.
TEST_P(ApplyMoveOffBoard, IsAnInternalFailureThatTouchesNothing) {
  Board board = kBase;
  EXPECT_THROW(apply_move(board, GetParam().move), InternalFailure);
  // In TargetedTargetRowOff the origin A1 is valid and the target (3, 1) would be index 13, past
  // the last cell, 11. Had A1 been turned before the target was checked, it would now be af and
  // this comparison would fail.
  EXPECT_EQ(board, kBase);
}

// (0, 4) would alias B1 and (1, 4) C1 if only the flat index were checked; a Targeted move
// with a bad target must fail before it turns its origin.
INSTANTIATE_TEST_SUITE_P(
    Moves, ApplyMoveOffBoard,
    ::testing::Values(OffBoardCase{"SingleRow3", single_move(Coord{3, 0})},
                      OffBoardCase{"SingleCol4", single_move(Coord{0, 4})},
                      OffBoardCase{"TargetedOriginOff", targeted_move(Coord{1, 4}, sq("A1"))},
                      OffBoardCase{"TargetedTargetRowOff", targeted_move(sq("A1"), Coord{3, 1})},
                      OffBoardCase{"TargetedTargetColOff", targeted_move(sq("C2"), Coord{0, 4})},
                      OffBoardCase{"TargetedFarOff", targeted_move(sq("A1"), Coord{255, 255})}),
    [](const ::testing::TestParamInfo<OffBoardCase>& info) { return info.param.name; });

// `equal` is the answer expected for a == b and for b == a alike.
struct EqualityCase {
  const char* name;
  Move a;
  Move b;
  bool equal;
};

void PrintTo(const EqualityCase& c, std::ostream* os) {
  *os << c.name;
}

class MoveEquality : public ::testing::TestWithParam<EqualityCase> {};

// Both orders are compared because an operator that looked at the kind of its left side alone
// could answer differently when the moves are swapped.
TEST_P(MoveEquality, ComparesTargetsOfTargetedMovesOnly) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  EXPECT_EQ(c.b == c.a, c.equal);
}

// Each unequal pair differs in one respect: origin, target or kind. KindsDiffer keeps the origin
// A1 on both sides, so equal origins must not be enough to make the moves equal.
INSTANTIATE_TEST_SUITE_P(
    Pairs, MoveEquality,
    ::testing::Values(
        EqualityCase{"SameSingle", single_move(sq("B3")), single_move(sq("B3")), true},
        EqualityCase{"SingleIgnoresTargetBytes", single_move(sq("B3")),
                     Move{MoveKind::Single, sq("B3"), sq("C4")}, true},
        EqualityCase{"SingleOtherOrigin", single_move(sq("B3")), single_move(sq("B2")), false},
        EqualityCase{"SameTargeted", targeted_move(sq("A1"), sq("C4")),
                     targeted_move(sq("A1"), sq("C4")), true},
        EqualityCase{"TargetedOtherTarget", targeted_move(sq("A1"), sq("C4")),
                     targeted_move(sq("A1"), sq("C3")), false},
        EqualityCase{"TargetedOtherOrigin", targeted_move(sq("A1"), sq("C4")),
                     targeted_move(sq("A2"), sq("C4")), false},
        EqualityCase{"KindsDiffer", single_move(sq("A1")), targeted_move(sq("A1"), sq("A1")),
                     false}),
    [](const ::testing::TestParamInfo<EqualityCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelmo
