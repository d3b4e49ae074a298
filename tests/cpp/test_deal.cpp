// Dealing: unbiased indices from 32-bit words, the shuffle and layout, and the thread's words.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_builder.h"
#include "game/deal.h"
#include "game/random.h"

namespace kelmo {
namespace {

using test::board_from;

// Hands out chosen words in order and counts them. Running out fails the test and yields 0,
// which every n accepts, so a faulty loop still ends.
class ScriptedWords {
 public:
  explicit ScriptedWords(std::vector<std::uint32_t> words) : words_(std::move(words)) {}

  std::uint32_t operator()() {
    if (taken_ == words_.size()) {
      ADD_FAILURE() << "more than " << words_.size() << " words drawn";
      return 0;
    }
    return words_[taken_++];
  }
  std::size_t taken() const { return taken_; }

 private:
  std::vector<std::uint32_t> words_;
  std::size_t taken_ = 0;
};

// The smallest word w with floor(w * n / 2^32) = j; the low half of w * n is then below n, so
// the word is never rejected.
std::uint32_t word_for(std::uint32_t n, std::uint32_t j) {
  return static_cast<std::uint32_t>(((std::uint64_t{j} << 32) + n - 1) / n);
}

struct IndexCase {
  std::uint32_t n;
  std::vector<std::uint32_t> words;
  std::uint32_t expected;
  std::size_t consumed;
};

void PrintTo(const IndexCase& c, std::ostream* os) {
  *os << "n = " << c.n << ", words";
  for (const std::uint32_t w : c.words)
    *os << " " << w;
}

class UniformIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(UniformIndex, AcceptsOrRejectsEachWord) {
  const IndexCase& c = GetParam();
  ScriptedWords words(c.words);
  EXPECT_EQ(uniform_index(c.n, words), c.expected);
  EXPECT_EQ(words.taken(), c.consumed);
}

// Zones: n = 2 and 3 -> n * 2^30 - 1; n = 5, 7 -> n * 2^29 - 1; n = 8 to 12 -> n * 2^28 - 1.
// The word 2^lz has low half exactly zone + 1 and is the first word rejected; 2^lz - 1 is the
// last accepted word of the block that gives 0.
INSTANTIATE_TEST_SUITE_P(
    ChosenWords, UniformIndex,
    ::testing::Values(
        IndexCase{12, {0u}, 0, 1}, IndexCase{12, {357913942u}, 1, 1},
        IndexCase{12, {3937053355u}, 11, 1}, IndexCase{12, {357913941u, 357913942u}, 1, 2},
        IndexCase{12, {3937053354u, 0u}, 0, 2}, IndexCase{12, {4294967295u, 3937053355u}, 11, 2},
        IndexCase{12, {4294967295u, 357913941u, 3937053354u, 357913942u}, 1, 4},
        IndexCase{2, {(1u << 30) - 1}, 0, 1}, IndexCase{2, {1u << 30, 2147483648u}, 1, 2},
        IndexCase{3, {(1u << 30) - 1}, 0, 1}, IndexCase{3, {1u << 30, 2863311531u}, 2, 2},
        IndexCase{5, {(1u << 29) - 1}, 0, 1}, IndexCase{5, {1u << 29, 3435973837u}, 4, 2},
        IndexCase{7, {(1u << 29) - 1}, 0, 1}, IndexCase{7, {1u << 29, 3681400540u}, 6, 2},
        IndexCase{8, {(1u << 28) - 1}, 0, 1}, IndexCase{8, {1u << 28, 3758096384u}, 7, 2},
        IndexCase{9, {(1u << 28) - 1}, 0, 1}, IndexCase{9, {1u << 28, 3817748708u}, 8, 2},
        IndexCase{11, {(1u << 28) - 1}, 0, 1}, IndexCase{11, {1u << 28, 3904515724u}, 10, 2},
        IndexCase{12, {(1u << 28) - 1}, 0, 1}, IndexCase{12, {1u << 28, 3937053355u}, 11, 2},
        // Low half exactly the zone: still accepted.
        IndexCase{3, {2505397589u}, 1, 1}, IndexCase{5, {1395864371u}, 1, 1},
        IndexCase{7, {1764004425u}, 2, 1}, IndexCase{9, {3608965575u}, 7, 1},
        IndexCase{11, {1439790173u}, 3, 1}));

TEST(UniformIndex, EveryValueForEveryRange) {
  for (std::uint32_t n = 2; n <= 12; ++n) {
    for (std::uint32_t j = 0; j < n; ++j) {
      ScriptedWords words({word_for(n, j)});
      EXPECT_EQ(uniform_index(n, words), j) << "n = " << n;
      EXPECT_EQ(words.taken(), 1u) << "n = " << n << ", j = " << j;
    }
  }
}

struct DealCase {
  std::string name;
  std::vector<std::uint32_t> words;  // in draw order: n = 12 first, n = 2 last
  test::Picture expected;
  std::size_t consumed;
};

// Words giving j for i = 11 down to 1 in turn.
std::vector<std::uint32_t> words_giving(const std::array<std::uint32_t, 11>& js) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t k = 0; k < 11; ++k)
    words.push_back(word_for(12 - k, js[k]));
  return words;
}

void PrintTo(const DealCase& c, std::ostream* os) {
  *os << c.name;
}

class DealWithChosenWords : public ::testing::TestWithParam<DealCase> {};

TEST_P(DealWithChosenWords, LaysOutTheShuffledDeck) {
  const DealCase& c = GetParam();
  ScriptedWords words(c.words);
  EXPECT_EQ(deal(words), board_from(c.expected));
  EXPECT_EQ(words.taken(), c.consumed);
}

std::vector<std::uint32_t> with_rejections() {
  // j = 4, 10, 0, 5, 2, 6, 1, 0, 3, 0, 0 for i = 11 .. 1; a rejected word before the draws
  // for i = 11 and i = 8.
  std::vector<std::uint32_t> words = words_giving({4, 10, 0, 5, 2, 6, 1, 0, 3, 0, 0});
  words.insert(words.begin() + 3, 4294967295u);
  words.insert(words.begin(), 4294967295u);
  return words;
}

INSTANTIATE_TEST_SUITE_P(
    Shuffles, DealWithChosenWords,
    ::testing::Values(
        // No card moves: the deck's own order.
        DealCase{"IdentityShuffle",
                 words_giving({11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}),
                 {"AN", "AN", "AN", "AN",  //
                  "AF", "AF", "BN", "BN",  //
                  "BN", "BN", "BF", "BF"},
                 11},
        // Swapping every position with 0 rotates the deck by one: d1 .. d11, d0.
        DealCase{"AlwaysFirst",
                 std::vector<std::uint32_t>(11, 0u),
                 {"AN", "AN", "AN", "AF",  //
                  "AF", "BN", "BN", "BN",  //
                  "BN", "BF", "BF", "AN"},
                 11},
        // Deck positions after the swaps: d8 d7 d11 d3 / d9 d1 d6 d2 / d5 d0 d10 d4.
        DealCase{"MixedWithRejections",
                 with_rejections(),
                 {"BN", "BN", "BF", "AN",  //
                  "BN", "AN", "BN", "AN",  //
                  "AF", "AN", "BF", "AF"},
                 13}),
    [](const ::testing::TestParamInfo<DealCase>& info) { return info.param.name; });

int kind_of(const Cell& cell) {
  return int(cell.owner) * 2 + int(cell.card_type);  // AN, AF, BN, BF
}

TEST(DealFromThread, EachPlayerHoldsFourNormalsAndTwoFiguresFaceUp) {
  for (int round = 0; round < 200; ++round) {
    const Board board = deal();
    std::array<int, 4> counts{};
    for (const Cell& cell : board.cells) {
      EXPECT_EQ(cell.state, CellState::FaceUp);
      ++counts[kind_of(cell)];
    }
    ASSERT_EQ(counts, (std::array<int, 4>{4, 2, 4, 2})) << test::picture_of(board);
  }
}

// Nine standard deviations of tolerance: a fair deal practically never fails, while a missing
// or off-by-one shuffle moves some square's frequency by 0.06 or more.
TEST(DealFromThread, EverySquareHoldsEveryKindWithItsShare) {
  constexpr int kDeals = 20000;
  std::array<std::array<int, 4>, kCellCount> seen{};
  for (int round = 0; round < kDeals; ++round) {
    const Board board = deal();
    for (int i = 0; i < kCellCount; ++i)
      ++seen[i][kind_of(board.cells[i])];
  }
  const std::array<double, 4> share{4.0 / 12, 2.0 / 12, 4.0 / 12, 2.0 / 12};
  for (int i = 0; i < kCellCount; ++i) {
    for (int kind = 0; kind < 4; ++kind) {
      EXPECT_NEAR(double(seen[i][kind]) / kDeals, share[kind], 0.03)
          << "square " << test::square_text(coord_of(i)) << ", kind " << kind;
    }
  }
}

// Enough words to run past several refills of any small buffer. Each bit position is set in
// some word and clear in another, except with probability about 2^-250.
TEST(ThreadRandom, WordsVaryAndUseEveryBit) {
  constexpr int kDraws = 1024;
  std::set<std::uint32_t> distinct32;
  std::uint32_t any32 = 0, all32 = ~0u;
  std::set<std::uint64_t> distinct64;
  std::uint64_t any64 = 0, all64 = ~std::uint64_t{0};
  for (int k = 0; k < kDraws; ++k) {
    const std::uint32_t w = thread_random_u32();
    distinct32.insert(w);
    any32 |= w;
    all32 &= w;
    const std::uint64_t v = thread_random_u64();
    distinct64.insert(v);
    any64 |= v;
    all64 &= v;
  }
  // About 1024^2 / 2^33 = 0.0001 repeats expected among the 32-bit words.
  EXPECT_GE(distinct32.size(), std::size_t{kDraws - 8});
  EXPECT_EQ(distinct64.size(), std::size_t{kDraws});
  EXPECT_EQ(any32, ~0u);
  EXPECT_EQ(all32, 0u);
  EXPECT_EQ(any64, ~std::uint64_t{0});
  EXPECT_EQ(all64, 0u);
}

TEST(ThreadRandom, ThreadsDrawIndependentWords) {
  auto draw = [] {
    std::vector<std::uint64_t> words;
    for (int k = 0; k < 16; ++k)
      words.push_back(thread_random_u64());
    return words;
  };
  std::vector<std::uint64_t> first, second;
  std::thread([&] { first = draw(); }).join();
  std::thread([&] { second = draw(); }).join();
  const std::vector<std::uint64_t> here = draw();
  EXPECT_NE(first, second);
  EXPECT_NE(first, here);
  EXPECT_NE(second, here);
}

}  // namespace
}  // namespace kelmo
