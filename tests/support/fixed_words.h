// A reproducible word source (splitmix64) for dealing boards and picking moves in the tests, the
// benchmarks and the fuzzer: the same seed gives the same deal and the same game everywhere, and
// any seed gives well-spread words, so dealing never loops on rejected words.
#pragma once

#include <cstdint>

namespace kelmo::test {

struct FixedWords {
  std::uint64_t state;
  std::uint32_t operator()() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
};

}  // namespace kelmo::test
