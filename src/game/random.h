// The calling thread's random words: bytes from the kernel's CSPRNG (getrandom(2)) held in a
// per-thread buffer (random_buffer.h) and refilled when used up. Every refill draws fresh
// entropy, so nothing a thread has dealt predicts what it deals next. No lock: each thread owns
// its buffer.
#pragma once

#include <cstdint>

namespace kelmo {

// Fails with an internal failure when the kernel refuses to give entropy: on the first fill of
// a thread "could not initialise ...", on a later refill "reseeding ... failed".
std::uint32_t thread_random_u32();
std::uint64_t thread_random_u64();

// A word source for dealing that reads the calling thread's generator.
struct ThreadWords {
  std::uint32_t operator()() const { return thread_random_u32(); }
};

}  // namespace kelmo
