// The random buffer's upkeep, against a scripted entropy source: when it refills, what it wipes,
// how it retries an interrupted read and what it says when the source refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "game/failure.h"
#include "game/random_buffer.h"

namespace kelmo {
namespace {

// One answer of the source: `error` 0 writes up to `bytes` bytes of the stream, else fails
// with that errno. Past the script every call writes all it is asked for.
struct Answer {
  int error;
  std::size_t bytes;
};

// Byte n of everything the source has written is n mod 256: a word shows where it was taken.
struct Script {
  std::vector<Answer> answers;
  std::size_t calls = 0;
  std::size_t written = 0;
};

Script* script = nullptr;

long scripted_source(unsigned char* dest, std::size_t size) {
  const std::size_t call = script->calls++;
  std::size_t n = size;
  if (call < script->answers.size()) {
    const Answer a = script->answers[call];
    if (a.error != 0) {
      errno = a.error;
      return -1;
    }
    n = a.bytes < size ? a.bytes : size;
  }
  for (std::size_t i = 0; i < n; ++i)
    dest[i] = static_cast<unsigned char>(script->written++);
  return static_cast<long>(n);
}

class ScriptedBuffer : public ::testing::Test {
 protected:
  void SetUp() override { script = &script_; }
  void TearDown() override { script = nullptr; }

  // The word of `width` bytes at stream offset `offset`.
  static std::uint64_t stream_word(std::size_t offset, int width) {
    std::uint64_t w = 0;
    unsigned char bytes[8];
    for (int i = 0; i < width; ++i)
      bytes[i] = static_cast<unsigned char>(offset + i);
    std::memcpy(&w, bytes, static_cast<std::size_t>(width));
    return w;
  }

  std::uint64_t take(int width) {
    return width == 4 ? buffer_.take<std::uint32_t>() : buffer_.take<std::uint64_t>();
  }

  Script script_;
  RandomBuffer buffer_{&scripted_source};
};

// Draws of `before` bytes (4-byte words, then 8-byte ones), then one word of `width` bytes:
// it comes from stream offset `offset`, after `fills` fills in all.
struct BoundaryCase {
  const char* name;
  int fours;
  int eights;
  int width;
  std::size_t offset;
  std::size_t fills;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) {
  *os << c.name;
}

class RefillBoundary : public ScriptedBuffer, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(RefillBoundary, AWordIsTakenFromWhatIsLeftOnlyWhenItFits) {
  const BoundaryCase& c = GetParam();
  for (int i = 0; i < c.fours; ++i)
    take(4);
  for (int i = 0; i < c.eights; ++i)
    take(8);
  EXPECT_EQ(take(c.width), stream_word(c.offset, c.width));
  EXPECT_EQ(script_.calls, c.fills);
}

INSTANTIATE_TEST_SUITE_P(Words, RefillBoundary,
                         ::testing::Values(BoundaryCase{"first_draw_fills", 0, 0, 4, 0, 1},
                                           BoundaryCase{"four_left_for_four", 63, 0, 4, 252, 1},
                                           BoundaryCase{"four_left_for_eight", 63, 0, 8, 256, 2},
                                           BoundaryCase{"eight_left_for_eight", 0, 31, 8, 248, 1},
                                           BoundaryCase{"eight_left_for_four", 0, 31, 4, 248, 1},
                                           BoundaryCase{"none_left_for_four", 64, 0, 4, 256, 2},
                                           BoundaryCase{"none_left_for_eight", 0, 32, 8, 256, 2}),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) {
                           return info.param.name;
                         });

TEST_F(ScriptedBuffer, ConsumedBytesAreWipedAndTheRestIsKept) {
  // Three fills' worth of mixed words, the last 4-byte gap of each fill dropped by a refill.
  std::size_t fill_start = 0;
  for (int draw = 0; draw < 3 * 45; ++draw) {
    const std::size_t fills_before = script_.calls;
    take(draw % 3 == 0 ? 4 : 8);
    if (script_.calls != fills_before) fill_start = (script_.calls - 1) * RandomBuffer::kBytes;
    for (std::size_t i = 0; i < RandomBuffer::kBytes; ++i) {
      const unsigned char expected =
          i < buffer_.used() ? 0 : static_cast<unsigned char>(fill_start + i);
      ASSERT_EQ(buffer_.bytes()[i], expected) << "byte " << i << " after draw " << draw;
    }
  }
  EXPECT_GE(script_.calls, 3u);
}

TEST_F(ScriptedBuffer, InterruptedAndShortReadsAreContinuedUntilTheBufferIsFull) {
  script_.answers = {{EINTR, 0}, {0, 100}, {EINTR, 0}, {EINTR, 0}, {0, 1}, {0, 1000}};
  for (std::size_t offset = 0; offset < RandomBuffer::kBytes; offset += 8)
    ASSERT_EQ(take(8), stream_word(offset, 8)) << "offset " << offset;
  EXPECT_EQ(script_.calls, 6u);
}

// The source fails with `error` after `good_fills` full fills.
struct RefusalCase {
  const char* name;
  std::size_t good_fills;
  int error;
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class SourceRefusal : public ScriptedBuffer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SourceRefusal, IsAnInternalFailureThatNamesTheFillAndTheError) {
  const RefusalCase& c = GetParam();
  for (std::size_t i = 0; i < c.good_fills; ++i)
    script_.answers.push_back({0, RandomBuffer::kBytes});
  script_.answers.push_back({c.error, 0});
  for (std::size_t i = 0; i < c.good_fills * RandomBuffer::kBytes / 8; ++i)
    take(8);
  try {
    take(4);
    ADD_FAILURE() << "no failure";
  } catch (const InternalFailure& failure) {
    EXPECT_EQ(failure.message, c.message + std::strerror(c.error));
  }
  EXPECT_EQ(script_.calls, c.good_fills + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Fills, SourceRefusal,
    ::testing::Values(
        RefusalCase{"first_fill", 0, ENOSYS,
                    "could not initialise the thread's random generator: "},
        RefusalCase{"refill", 1, EIO, "reseeding the thread's random generator failed: "},
        RefusalCase{"later_refill", 3, EFAULT, "reseeding the thread's random generator failed: "}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelmo
