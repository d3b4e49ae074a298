// A player's move given in notation: the checks in their order, their messages, the effect of
// an accepted move, and the list of every move the rules accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board_builder.h"
#include "game/deal.h"
#include "game/moves.h"
#include "game/notation.h"
#include "game/rules.h"

namespace kelmo {

// This stands outside the unnamed namespace on purpose. Verdict belongs to kelmo, and
// argument-dependent lookup from inside GoogleTest searches kelmo itself but not an unnamed
// namespace nested in it.
static void PrintTo(Verdict verdict, std::ostream* os) {
  // The table is indexed by the enumerator's value, so the names must stand in the order of those
  // values. A verdict inserted in the middle needs its name at the same place, or failure messages
  // will name the wrong one.
  static constexpr const char* kNames[] = {
      "Applied",    "BadCoordinate", "NoCard",   "OpponentFaceUp",  "FigureNeedsTarget",
      "BadOrigin",  "BadTarget",     "SameCell", "OriginNotFaceUp", "FigureNotOwned",
      "NotAFigure", "NoTargetCard",  "BadFormat"};
  // A value beyond the table prints as "Verdict?" where indexing would read past the array.
  const auto index = static_cast<std::size_t>(verdict);
  *os << (index < std::size(kNames) ? kNames[index] : "Verdict?");
}

namespace {

using namespace std::string_view_literals;
using test::board_from;
using test::picture_of;
using test::sq;

// --- messages -------------------------------------------------------------------------------

struct MessageCase {
  Verdict verdict;
  const char* text;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
  // This calls the overload for Verdict above, found through the argument's namespace, and does
  // not recurse.
  PrintTo(c.verdict, os);
}

class VerdictMessage : public ::testing::TestWithParam<MessageCase> {};

// Covers the rejections; Applied has no text and gets its own test below.
TEST_P(VerdictMessage, IsTheExactText) {
  const MessageCase& c = GetParam();
  const char* text = verdict_message(c.verdict);
  // It has to be an ASSERT: building a string_view from a null pointer is undefined behaviour, so
  // the test must stop here.
  ASSERT_NE(text, nullptr);
  // The views make this a comparison of characters; two plain char pointers would be compared by
  // address.
  EXPECT_EQ(std::string_view(text), std::string_view(c.text));
}

// One case for each name in the table of PrintTo except Applied. A changed accent, full stop or
// example in a message fails here, so the wording is fixed along with the meaning.
INSTANTIATE_TEST_SUITE_P(
    Rejections, VerdictMessage,
    ::testing::Values(MessageCase{Verdict::BadCoordinate, "Coordenada inválida."},
                      MessageCase{Verdict::NoCard, "Não há carta nessa posição."},
                      MessageCase{Verdict::OpponentFaceUp,
                                  "Não podes jogar uma carta virada para cima do adversário."},
                      MessageCase{Verdict::FigureNeedsTarget,
                                  "Precisas de um alvo para usar uma Figura (ex: A1A4)."},
                      MessageCase{Verdict::BadOrigin, "Origem inválida."},
                      MessageCase{Verdict::BadTarget, "Destino inválido."},
                      MessageCase{Verdict::SameCell, "Não podes virar a própria Figura."},
                      MessageCase{Verdict::OriginNotFaceUp,
                                  "A carta de origem não está virada para cima."},
                      MessageCase{Verdict::FigureNotOwned, "A figura não te pertence."},
                      MessageCase{Verdict::NotAFigure, "Apenas cartas Figura escolhem alvos."},
                      MessageCase{Verdict::NoTargetCard, "A carta alvo não existe."},
                      MessageCase{Verdict::BadFormat, "Formato inválido."}));

// A null pointer, not an empty string, marks the verdict that has nothing to tell the player. The
// parameterised tests register under "Rejections/VerdictMessage", so this plain TEST can share the
// suite name without sharing the fixture.
TEST(VerdictMessage, AppliedHasNoMessage) {
  EXPECT_EQ(verdict_message(Verdict::Applied), nullptr);
}

// The cases above compare literals that went through the same source encoding as the messages may
// have, so a wrong encoding on both sides could pass. Here the bytes are spelled out: á is C3 A1,
// ã is C3 A3 and ç is C3 A7.
TEST(VerdictMessage, AccentsAreUtf8) {
  EXPECT_EQ(std::string_view(verdict_message(Verdict::BadCoordinate)),
            "Coordenada inv\xc3\xa1lida."sv);
  EXPECT_EQ(std::string_view(verdict_message(Verdict::NoCard)),
            "N\xc3\xa3o h\xc3\xa1 carta nessa posi\xc3\xa7\xc3\xa3o."sv);
}

// --- notation -------------------------------------------------------------------------------

struct ParseCase {
  // Unsigned, so that a byte such as 0xC3 stays 195 and does not turn negative where plain char is
  // signed.
  unsigned char row_byte;
  unsigned char col_byte;
  std::optional<Coord> expected;
};

// Prints numbers because some of the bytes are not printable characters on their own.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "bytes " << int(c.row_byte) << " " << int(c.col_byte);
}

class ParseCoord : public ::testing::TestWithParam<ParseCase> {};

// The row letter comes first and maps to row 0 to 2, the digit to column 0 to 3: B3 gives (1, 2).
// Anything else gives nullopt, with no folding of case and no swapping of the two bytes.
TEST_P(ParseCoord, ReadsCapitalLetterThenDigit) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse_coord(c.row_byte, c.col_byte), c.expected);
}

// '@' and 'D' sit just outside 'A' to 'C', and '0' and '5' just outside '1' to '4', which pins
// both ends of each range. The bytes 0xC1 and 0xB1 are 'A' and '1' with the top bit set, so a
// parser that dropped that bit would accept them.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ParseCoord,
    ::testing::Values(ParseCase{'A', '1', Coord{0, 0}}, ParseCase{'A', '4', Coord{0, 3}},
                      ParseCase{'B', '3', Coord{1, 2}}, ParseCase{'C', '1', Coord{2, 0}},
                      ParseCase{'C', '4', Coord{2, 3}}, ParseCase{'a', '1', std::nullopt},
                      ParseCase{'@', '1', std::nullopt}, ParseCase{'D', '1', std::nullopt},
                      ParseCase{'A', '0', std::nullopt}, ParseCase{'A', '5', std::nullopt},
                      ParseCase{'1', 'A', std::nullopt}, ParseCase{0xC3, '1', std::nullopt},
                      ParseCase{'A', 0xB9, std::nullopt}, ParseCase{0xC1, 0xB1, std::nullopt}));

struct WriteCase {
  Move move;
  std::string_view expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.expected;
}

class WriteNotation : public ::testing::TestWithParam<WriteCase> {};

// The size returned is the sole sign of how much was written, as the text is compared through it
// and not up to a terminator.
TEST_P(WriteNotation, WritesOneOrTwoCoordinates) {
  const WriteCase& c = GetParam();
  // The '?' filler makes a gap visible: if the returned size counted a byte that was not written,
  // a '?' would appear in the compared text.
  char out[kMaxNotation] = {'?', '?', '?', '?'};
  const std::size_t size = write_notation(c.move, out);
  // Must stop the test on failure, since the view on the next line would otherwise run past the
  // end of `out`.
  ASSERT_LE(size, kMaxNotation);
  EXPECT_EQ(std::string_view(out, size), c.expected);
}

// The third case gives a Single a leftover target, C3, and expects "A4": the target bytes of a
// Single must not be written.
INSTANTIATE_TEST_SUITE_P(
    Moves, WriteNotation,
    ::testing::Values(WriteCase{single_move(Coord{1, 2}), "B3"},
                      WriteCase{single_move(Coord{2, 0}), "C1"},
                      WriteCase{Move{MoveKind::Single, Coord{0, 3}, Coord{2, 2}}, "A4"},
                      WriteCase{targeted_move(Coord{0, 0}, Coord{0, 3}), "A1A4"},
                      WriteCase{targeted_move(Coord{2, 3}, Coord{1, 0}), "C4B1"}));

// --- play -----------------------------------------------------------------------------------

// A has Figures up at A2 and C2 and its own Figure down at B3; B has a Figure up at B1 and one
// down at C4; A4 and C1 are empty.
const Board kPlay = board_from({
    "AN", "AF", "bn", "--",  //
    "BF", "BN", "af", "an",  //
    "--", "AF", "BN", "bf",  //
});

// Takes just texts that play has accepted, as both callers ensure. Anything that is not two bytes
// long goes to the Targeted branch, where a text shorter than two would make substr throw.
Move move_of(std::string_view bytes) {
  return bytes.size() == 2 ? single_move(sq(bytes))
                           : targeted_move(sq(bytes.substr(0, 2)), sq(bytes.substr(2, 2)));
}

struct PlayCase {
  Player player;
  // A view carries its own length, so "\0\0"sv stays two bytes; without the sv suffix the literal
  // would be measured up to its first zero and count as empty.
  std::string_view bytes;
  Verdict verdict;
  // Rejected cases leave this out, since their board has to equal kPlay.
  std::optional<test::Picture> after = std::nullopt;  // for Applied only
};

// Builds a test name that GoogleTest accepts from bytes it would refuse. Letters and digits stay;
// any other byte becomes x and two hex digits, so "A1 " played by A is named A_A1x20. Names must
// differ within a suite, so the same player and text cannot appear twice in one table.
std::string case_name(const ::testing::TestParamInfo<PlayCase>& info) {
  std::string name = info.param.player == Player::A ? "A_" : "B_";
  if (info.param.bytes.empty()) return name + "empty";
  // The unsigned type matters twice: isalnum is undefined for negative values other than EOF, and
  // b >> 4 has to stay within 0 to 15 to index kHex.
  for (const unsigned char b : info.param.bytes) {
    if (std::isalnum(b)) {
      name += static_cast<char>(b);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      name += 'x';
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
  }
  return name;
}

void PrintTo(const PlayCase& c, std::ostream* os) {
  *os << (c.player == Player::A ? "A plays \"" : "B plays \"") << c.bytes << "\"";
}

class PlayOnBoard : public ::testing::TestWithParam<PlayCase> {};

// When several checks would fail, the table fixes which one speaks. A rejected text is then done
// once the board is shown unchanged; an accepted one is compared with a picture and with
// apply_move.
TEST_P(PlayOnBoard, GivesTheVerdictOfTheFirstFailingCheck) {
  const PlayCase& c = GetParam();
  Board board = kPlay;
  EXPECT_EQ(play(board, c.bytes, c.player), c.verdict);
  if (c.verdict != Verdict::Applied) {
    EXPECT_EQ(board, kPlay) << "a rejected move must leave the board as it was";
    return;
  }
  // Dereferencing an empty optional is undefined behaviour, so an Applied case that lacks its
  // picture must end the test here.
  ASSERT_TRUE(c.after.has_value());
  // The hand-written picture is needed beside the comparison below, which would still pass if play
  // and apply_move shared the same mistake.
  EXPECT_EQ(picture_of(board), picture_of(board_from(*c.after)));
  Board copy = kPlay;
  // Starts again from kPlay and makes the same move without the checks. Comparing boards and not
  // pictures includes the owner and type bytes that an emptied cell keeps.
  apply_move(copy, move_of(c.bytes));
  EXPECT_EQ(board, copy) << "play and apply_move must give the same cells, bytes included";
}

constexpr Player A = Player::A;
constexpr Player B = Player::B;

// The order fixed here is coordinate, then whether there is a card, then the owner of a face-up
// card, then its type. When B plays B2, that card turns down together with A2, B1 and C2, while
// B3, which was down, turns up: five cells change in one move.
INSTANTIATE_TEST_SUITE_P(
    SingleMoves, PlayOnBoard,
    ::testing::Values(
        PlayCase{A, "a1", Verdict::BadCoordinate}, PlayCase{A, "A0", Verdict::BadCoordinate},
        PlayCase{A, "A5", Verdict::BadCoordinate}, PlayCase{A, "D1", Verdict::BadCoordinate},
        PlayCase{A, "1A", Verdict::BadCoordinate}, PlayCase{A, "@1", Verdict::BadCoordinate},
        PlayCase{A, "C0", Verdict::BadCoordinate},
        PlayCase{A, "\xc3\xa9", Verdict::BadCoordinate},  // é: one character, two bytes
        PlayCase{A, "\0\0"sv, Verdict::BadCoordinate}, PlayCase{A, "A4", Verdict::NoCard},
        PlayCase{A, "C1", Verdict::NoCard}, PlayCase{A, "B2", Verdict::OpponentFaceUp},
        PlayCase{A, "B1", Verdict::OpponentFaceUp},  // owner before type
        PlayCase{A, "A2", Verdict::FigureNeedsTarget},
        PlayCase{A, "C2", Verdict::FigureNeedsTarget}, PlayCase{B, "A1", Verdict::OpponentFaceUp},
        PlayCase{B, "C2", Verdict::OpponentFaceUp}, PlayCase{B, "B1", Verdict::FigureNeedsTarget},
        PlayCase{A, "A1", Verdict::Applied,
                 test::Picture{"an", "af", "bn", "--",  //
                               "bf", "BN", "af", "an",  //
                               "--", "AF", "BN", "bf"}},
        PlayCase{B, "B2", Verdict::Applied,
                 test::Picture{"AN", "af", "bn", "--",  //
                               "bf", "bn", "AF", "an",  //
                               "--", "af", "BN", "bf"}},
        PlayCase{B, "C3", Verdict::Applied,
                 test::Picture{"AN", "AF", "bn", "--",  //
                               "BF", "BN", "AF", "an",  //
                               "--", "af", "bn", "BF"}},
        // Any face-down card may be taken off by either player.
        PlayCase{A, "A3", Verdict::Applied,
                 test::Picture{"AN", "AF", "--", "--",  //
                               "BF", "BN", "af", "an",  //
                               "--", "AF", "BN", "bf"}},
        PlayCase{A, "B3", Verdict::Applied,
                 test::Picture{"AN", "AF", "bn", "--",  //
                               "BF", "BN", "--", "an",  //
                               "--", "AF", "BN", "bf"}},
        PlayCase{B, "B4", Verdict::Applied,
                 test::Picture{"AN", "AF", "bn", "--",  //
                               "BF", "BN", "af", "--",  //
                               "--", "AF", "BN", "bf"}},
        PlayCase{B, "C4", Verdict::Applied,
                 test::Picture{"AN", "AF", "bn", "--",  //
                               "BF", "BN", "af", "an",  //
                               "--", "AF", "BN", "--"}}),
    case_name);

// The order fixed here is origin coordinate, target coordinate, same cell, origin face up, owner,
// then type. A4A5 names an empty origin and still gives BadTarget, and A4A4 gives SameCell. Four
// bytes are split two and two, whatever characters they form. Some literals are broken in two
// because a hex escape swallows every hex digit after it: "\xa9A1" would not end at a9.
INSTANTIATE_TEST_SUITE_P(
    TargetedMoves, PlayOnBoard,
    ::testing::Values(
        PlayCase{A, "a1A2", Verdict::BadOrigin}, PlayCase{A, "A0A1", Verdict::BadOrigin},
        PlayCase{A, "D1A1", Verdict::BadOrigin}, PlayCase{A, "1AA1", Verdict::BadOrigin},
        PlayCase{A, "A0A0", Verdict::BadOrigin},  // before the same-cell check
        PlayCase{A, "A0D9", Verdict::BadOrigin},
        PlayCase{A, "A\xe2\x82\xac", Verdict::BadOrigin},  // A€: € starts at byte 1
        PlayCase{A,
                 "\xe2\x82\xac"
                 "1",
                 Verdict::BadOrigin},  // €1
        PlayCase{A,
                 "\xc3\xa9"
                 "A1",
                 Verdict::BadOrigin},  // éA1
        PlayCase{A, "A2A0", Verdict::BadTarget}, PlayCase{A, "A2a2", Verdict::BadTarget},
        PlayCase{A, "A2D4", Verdict::BadTarget},
        PlayCase{A, "A4A5", Verdict::BadTarget},        // before any look at the cells
        PlayCase{A, "A1\xc3\xa9", Verdict::BadTarget},  // A1é
        PlayCase{A, "A1\0\0"sv, Verdict::BadTarget},
        PlayCase{A, "A1A1", Verdict::SameCell},  // a Normal card
        PlayCase{A, "A2A2", Verdict::SameCell},  // the player's own Figure
        PlayCase{A, "A4A4", Verdict::SameCell},  // an empty cell
        PlayCase{A, "B3B3", Verdict::SameCell},  // a face-down card
        PlayCase{B, "B1B1", Verdict::SameCell},
        PlayCase{A, "B3A1", Verdict::OriginNotFaceUp},  // own Figure, face down
        PlayCase{A, "A4A1", Verdict::OriginNotFaceUp},  // empty
        PlayCase{A, "C4A1", Verdict::OriginNotFaceUp},  // opponent's Figure, face down
        PlayCase{B, "C4A1", Verdict::OriginNotFaceUp}, PlayCase{A, "B1A1", Verdict::FigureNotOwned},
        PlayCase{A, "B2A1", Verdict::FigureNotOwned},  // owner before type
        PlayCase{B, "A2A1", Verdict::FigureNotOwned}, PlayCase{A, "A1A2", Verdict::NotAFigure},
        PlayCase{B, "B2A1", Verdict::NotAFigure}, PlayCase{A, "A2A4", Verdict::NoTargetCard},
        PlayCase{A, "C2C1", Verdict::NoTargetCard}, PlayCase{B, "B1A4", Verdict::NoTargetCard},
        PlayCase{A, "A2B1", Verdict::Applied,           // onto the opponent's face-up Figure
                 test::Picture{"AN", "af", "bn", "--",  //
                               "bf", "BN", "af", "an",  //
                               "--", "AF", "BN", "bf"}},
        PlayCase{A, "A2A1", Verdict::Applied,           // onto the player's own face-up Normal
                 test::Picture{"an", "af", "bn", "--",  //
                               "BF", "BN", "af", "an",  //
                               "--", "AF", "BN", "bf"}},
        PlayCase{A, "C2A2", Verdict::Applied,           // onto the player's other face-up Figure
                 test::Picture{"AN", "af", "bn", "--",  //
                               "BF", "BN", "af", "an",  //
                               "--", "af", "BN", "bf"}},
        PlayCase{A, "C2C4", Verdict::Applied,           // onto a face-down card: it turns up
                 test::Picture{"AN", "AF", "bn", "--",  //
                               "BF", "BN", "af", "an",  //
                               "--", "af", "BN", "BF"}},
        PlayCase{B, "B1B3", Verdict::Applied,
                 test::Picture{"AN", "AF", "bn", "--",  //
                               "bf", "BN", "AF", "an",  //
                               "--", "AF", "BN", "bf"}}),
    case_name);

// The length is judged in bytes and before the content: " A1" and "A1 " hold a good coordinate yet
// are not trimmed, and "B2B" starts with a square that would give A another verdict. The lengths
// tried are 0, 1, 3, 5 and 6, on both sides of the accepted 2 and 4.
INSTANTIATE_TEST_SUITE_P(OtherLengths, PlayOnBoard,
                         ::testing::Values(PlayCase{A, "", Verdict::BadFormat},
                                           PlayCase{A, "A", Verdict::BadFormat},
                                           PlayCase{A, " A1", Verdict::BadFormat},
                                           PlayCase{A, "A1 ", Verdict::BadFormat},
                                           PlayCase{A, "B2B", Verdict::BadFormat},
                                           PlayCase{A, "A1-A4", Verdict::BadFormat},
                                           PlayCase{A, "A1A4B2", Verdict::BadFormat},
                                           PlayCase{A,
                                                    "\xc3\xa9"
                                                    "A",
                                                    Verdict::BadFormat},  // éA: three bytes
                                           PlayCase{B, "A2A1 ", Verdict::BadFormat}),
                         case_name);

// Successive calls see the cells left by the previous ones, and nothing else: no turn order.
TEST(PlaySequence, EachCallSeesThePreviousCells) {
  struct Step {
    Player player;
    std::string_view bytes;
    Verdict verdict;
  };
  // C4 shows how the steps build on each other: it starts as bf, C2C4 turns it up, C4B2 turns it
  // down again, and C3 turns it up as a neighbour, so it ends as BF. A plays the first six steps
  // in a row, which would fail if play kept track of turns.
  const Step steps[] = {
      {A, "B2", Verdict::OpponentFaceUp},
      {A, "A1", Verdict::Applied},  // A1, A2 and B1 turn down
      {A, "A1", Verdict::Applied},  // the same player again: A1 is now face down, so it leaves
      {A, "A1", Verdict::NoCard},
      {A, "C2C4", Verdict::Applied},
      {A, "C2B2", Verdict::OriginNotFaceUp},
      {B, "C4", Verdict::FigureNeedsTarget},
      {B, "C4B2", Verdict::Applied},
      {B, "C3", Verdict::Applied},  // B3, C2 and C4 turn up
      {B, "B1", Verdict::Applied},  // B's own Figure, face down: it leaves
  };
  Board board = kPlay;
  for (const Step& step : steps) {
    // Taken anew at each step, because a rejection has to leave the board as the previous step
    // left it, not as it was in kPlay.
    const Board before = board;
    EXPECT_EQ(play(board, step.bytes, step.player), step.verdict) << step.bytes;
    if (step.verdict != Verdict::Applied) {
      EXPECT_EQ(board, before) << step.bytes;
    }
  }
  // The verdicts alone would miss a wrong turn on a square no later step touches; the final
  // picture covers those.
  EXPECT_EQ(picture_of(board), picture_of(board_from({
                                   "--", "af", "bn", "--",  //
                                   "--", "bn", "AF", "an",  //
                                   "--", "AF", "bn", "BF",  //
                               })));
}

// --- accepted_moves -------------------------------------------------------------------------

std::vector<std::string> texts_of(const MoveList& list) {
  // Keeps the order of the list and any duplicates, so that comparing the vectors checks both.
  std::vector<std::string> texts;
  for (const Move& m : list)
    texts.push_back(test::move_text(m));
  return texts;
}

struct ListCase {
  std::string name;
  test::Picture board;
  Player player;
  // Origins run through row A, then B, then C, each from column 1 to 4, and the targets of a
  // Figure follow the same order right after it. Reordering the generator breaks these cases even
  // if the set of moves stays the same.
  std::vector<std::string> expected;
};

void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class AcceptedMoves : public ::testing::TestWithParam<ListCase> {};

// Compares texts, so a failure reads as notation, then checks in the loop what a text does not
// reveal.
TEST_P(AcceptedMoves, ListsEveryMoveInBoardOrder) {
  const ListCase& c = GetParam();
  const Board board = board_from(c.board);
  const MoveList list = accepted_moves(board, c.player);
  EXPECT_EQ(texts_of(list), c.expected);
  for (const Move& m : list) {
    // The kind must be exactly one of the two enumerators. apply_move looks at the low bit alone
    // and would not notice a stray value such as 2 or 3.
    ASSERT_TRUE(m.kind == MoveKind::Single || m.kind == MoveKind::Targeted);
    if (m.kind == MoveKind::Single) {
      // The target of a Single has no effect, but it must be zero here. The parentheses keep the
      // preprocessor from splitting Coord{0, 0} at its comma into two macro arguments.
      EXPECT_EQ(m.target, (Coord{0, 0})) << test::move_text(m);
    }
  }
}

// The board right after a deal, every card face up.
constexpr test::Picture kDealt = {
    "AN", "BF", "AN", "BN",  //
    "AF", "BN", "AN", "BF",  //
    "BN", "AN", "AF", "BN",  //
};

// Face-down cards of both players, A's Figure down at B2, three empty squares.
constexpr test::Picture kSomeDown = {
    "an", "bf", "AN", "--",  //
    "BN", "af", "BF", "bn",  //
    "--", "AN", "--", "BN",  //
};

// Both of A's Figures up, every other card down.
constexpr test::Picture kFiguresUp = {
    "an", "AF", "bn", "bf",  //
    "bn", "an", "bf", "an",  //
    "bn", "an", "AF", "bn",  //
};

// A has no face-up card and nothing lies face down.
constexpr test::Picture kOnlyBUp = {
    "BN", "--", "BF", "--",  //
    "--", "--", "--", "BN",  //
    "--", "--", "--", "--",  //
};

// There is nothing to play from or aim at, so both players must get an empty list.
constexpr test::Picture kAllEmpty = {
    "--", "--", "--", "--",  //
    "--", "--", "--", "--",  //
    "--", "--", "--", "--",  //
};

// The lists can be checked by counting. In kDealt, A has four face-up Normals with one move each
// and two Figures that can aim at the eleven other cards: 4 + 2 * 11 = 26. In kFiguresUp, A may
// take off ten face-down cards, which gives 10 + 22 = 32. In kSomeDown, B's Figure at B3 has eight
// targets, because three squares are empty.
INSTANTIATE_TEST_SUITE_P(
    Boards, AcceptedMoves,
    ::testing::Values(
        ListCase{"DealtForA", kDealt, A, {"A1",   "A3",   "B1A1", "B1A2", "B1A3", "B1A4", "B1B2",
                                          "B1B3", "B1B4", "B1C1", "B1C2", "B1C3", "B1C4", "B3",
                                          "C2",   "C3A1", "C3A2", "C3A3", "C3A4", "C3B1", "C3B2",
                                          "C3B3", "C3B4", "C3C1", "C3C2", "C3C4"}},
        ListCase{"DealtForB", kDealt, B, {"A2A1", "A2A3", "A2A4", "A2B1", "A2B2", "A2B3", "A2B4",
                                          "A2C1", "A2C2", "A2C3", "A2C4", "A4",   "B2",   "B4A1",
                                          "B4A2", "B4A3", "B4A4", "B4B1", "B4B2", "B4B3", "B4C1",
                                          "B4C2", "B4C3", "B4C4", "C1",   "C4"}},
        ListCase{"SomeDownForA", kSomeDown, A, {"A1", "A2", "A3", "B2", "B4", "C2"}},
        ListCase{"SomeDownForB",
                 kSomeDown,
                 B,
                 {"A1", "A2", "B1", "B2", "B3A1", "B3A2", "B3A3", "B3B1", "B3B2", "B3B4", "B3C2",
                  "B3C4", "B4", "C4"}},
        ListCase{
            "FiguresUpForA", kFiguresUp, A, {"A1",   "A2A1", "A2A3", "A2A4", "A2B1", "A2B2", "A2B3",
                                             "A2B4", "A2C1", "A2C2", "A2C3", "A2C4", "A3",   "A4",
                                             "B1",   "B2",   "B3",   "B4",   "C1",   "C2",   "C3A1",
                                             "C3A2", "C3A3", "C3A4", "C3B1", "C3B2", "C3B3", "C3B4",
                                             "C3C1", "C3C2", "C3C4", "C4"}},
        ListCase{"FiguresUpForB",
                 kFiguresUp,
                 B,
                 {"A1", "A3", "A4", "B1", "B2", "B3", "B4", "C1", "C2", "C4"}},
        ListCase{"OnlyBUpForA", kOnlyBUp, A, {}},
        ListCase{"OnlyBUpForB", kOnlyBUp, B, {"A1", "A3A1", "A3B4", "B4"}},
        ListCase{"AllEmptyForA", kAllEmpty, A, {}}, ListCase{"AllEmptyForB", kAllEmpty, B, {}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// The count does not depend on where the cards fall: with twelve cards face up, a player's four
// Normals give four moves and two Figures give 22. The deal is not seeded here, so the picture
// goes into the message; the board could not be rebuilt from a rerun.
TEST(AcceptedMoves, EveryFreshDealGivesEachPlayer26) {
  for (int round = 0; round < 100; ++round) {
    const Board board = deal();
    EXPECT_EQ(accepted_moves(board, A).size, 26) << picture_of(board);
    EXPECT_EQ(accepted_moves(board, B).size, 26) << picture_of(board);
  }
}

// Boards with every mix of states, from a fixed seed so that a failure can be replayed.
std::vector<Board> varied_boards() {
  // The six hand-written boards come first, followed by forty random ones, 46 in all.
  std::vector<Board> boards = {board_from(kDealt),   board_from(kSomeDown), board_from(kFiguresUp),
                               board_from(kOnlyBUp), board_from(kAllEmpty), kPlay};
  // The standard fixes the numbers mt19937 yields but not how shuffle uses them, so the boards are
  // repeatable with one standard library and may differ with another.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    Board board = board_from(kDealt);
    // Moves whole cells around, so a board keeps the same twelve cards as kDealt and differs in
    // their places.
    std::shuffle(board.cells.begin(), board.cells.end(), rng);
    for (Cell& cell : board.cells) {
      // Eight divides the generator's range of 2^32 evenly, so the remainders are equally likely:
      // 0 to 2 mean up, 3 to 5 down, 6 and 7 empty.
      const unsigned roll = rng() % 8;  // up 3/8, down 3/8, empty 2/8
      // Changes the state and nothing else, so an Empty cell keeps an owner and a type, as it does
      // after a card has been taken off.
      cell.state = roll < 3 ? CellState::FaceUp : roll < 6 ? CellState::FaceDown : CellState::Empty;
    }
    boards.push_back(board);
  }
  return boards;
}

// Every 2- and 4-byte text over these bytes, the valid ones and their nearest invalid
// neighbours on both sides.
std::vector<std::string> candidate_texts() {
  // Six rows by six columns give 36 coordinates, 12 of them on the board. With the pairs that
  // makes 36 + 36 * 36 = 1332 texts, of which 12 + 144 = 156 are well formed.
  const std::string_view rows = "@ABCDa";
  const std::string_view cols = "012345";
  std::vector<std::string> coords;
  for (const char r : rows)
    for (const char c : cols)
      coords.push_back({r, c});
  // Copied, so that `coords` stays a list of single coordinates while the pairs are appended to
  // `texts`.
  std::vector<std::string> texts = coords;
  for (const std::string& origin : coords)
    for (const std::string& target : coords)
      texts.push_back(origin + target);
  return texts;
}

// Ties the generator to the checks in both directions: a listed move that play refuses fails, and
// so does an accepted text that is not listed. A rule changed in one of the two functions has to
// be changed in the other for this to pass.
TEST(AcceptedMoves, AreExactlyWhatPlayAccepts) {
  const std::vector<std::string> texts = candidate_texts();
  for (const Board& board : varied_boards()) {
    for (const Player player : {A, B}) {
      // Adds the board and the player to any failure in this scope, since the assertions inside
      // print little more than the text.
      SCOPED_TRACE(picture_of(board) + (player == A ? " for A" : " for B"));
      const std::vector<std::string> listed = texts_of(accepted_moves(board, player));
      const std::set<std::string> listed_set(listed.begin(), listed.end());
      // The set drops duplicates, so a difference in size means a repeated move, which the lookups
      // below would not notice.
      ASSERT_EQ(listed_set.size(), listed.size()) << "a move is listed twice";
      std::size_t accepted = 0;
      for (const std::string& text : texts) {
        // A fresh copy for each text, because an accepted move changes the board and would alter
        // the verdicts that follow.
        Board played = board;
        const Verdict verdict = play(played, text, player);
        // Also requires that malformed and off-board texts are rejected, as they cannot be in the
        // list. ASSERT ends the test at the first mismatch and spares the output of thousands
        // more.
        ASSERT_EQ(verdict == Verdict::Applied, listed_set.count(text) == 1) << text;
        if (verdict != Verdict::Applied) {
          ASSERT_EQ(played, board) << text;
          continue;
        }
        ++accepted;
        Board applied = board;
        // Reached just for accepted texts, which is what move_of needs.
        apply_move(applied, move_of(text));
        ASSERT_EQ(played, applied) << text;
      }
      // Closes the remaining gap: a listed move whose text is not among the candidates would never
      // be looked up in the loop, but it makes the list longer than the count of accepted texts.
      EXPECT_EQ(accepted, listed.size());
    }
  }
}

}  // namespace
}  // namespace kelmo
