// The buffer behind random.h: bytes from an entropy source, handed out word by word and refilled
// when too few are left for the next word. The source is a parameter so that tests can stand in
// for the kernel; the process uses getrandom(2) (random.cpp).
#pragma once

#include <cstddef>
#include <cstring>

namespace kelmo {

// Writes up to `size` bytes at `dest` and returns how many, or -1 with errno set: the contract
// of getrandom(2). EINTR asks for another try; any other error is final.
using EntropySource = long (*)(unsigned char* dest, std::size_t size);

class RandomBuffer {
 public:
  static constexpr std::size_t kBytes = 256;

  explicit constexpr RandomBuffer(EntropySource source) : source_(source) {}

  // The next sizeof(Word) bytes. Fewer left than that: the rest is dropped and the buffer
  // refilled, so a word never spans two fills. Fails with an internal failure when the source
  // refuses: on the first fill "could not initialise ...", on a later one "reseeding ... failed".
  template <class Word>
  Word take() {
    if (kBytes - used_ < sizeof(Word)) refill();
    Word w;
    std::memcpy(&w, bytes_ + used_, sizeof(Word));
    // Consumed bytes are wiped so a later memory disclosure cannot replay past draws.
    std::memset(bytes_ + used_, 0, sizeof(Word));
    used_ += sizeof(Word);
    return w;
  }

  // What the buffer holds, for the tests of its upkeep.
  const unsigned char* bytes() const { return bytes_; }
  std::size_t used() const { return used_; }

 private:
  void refill();

  EntropySource source_;
  unsigned char bytes_[kBytes] = {};
  std::size_t used_ = kBytes;  // all used: the first draw fills the buffer
  bool seeded_ = false;
};

}  // namespace kelmo
