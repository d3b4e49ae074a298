#include "game/random.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "game/failure.h"

namespace kelmo {
namespace {

struct RandomBuffer {
  static constexpr std::size_t kBytes = 256;
  unsigned char bytes[kBytes];
  std::size_t used = kBytes;  // all used: the first draw fills the buffer
  bool seeded = false;

  void refill() {
    std::size_t filled = 0;
    while (filled < kBytes) {
      // The system call itself, not glibc's wrapper: the wrapper needs glibc 2.25, which would
      // keep the wheels off older manylinux distributions for this one symbol.
      const long got = syscall(SYS_getrandom, bytes + filled, kBytes - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        const char* what = seeded ? "reseeding the thread's random generator failed: "
                                  : "could not initialise the thread's random generator: ";
        std::string message(what);
        message.append(std::strerror(errno));
        fail_internal(std::move(message));
      }
      filled += static_cast<std::size_t>(got);
    }
    seeded = true;
    used = 0;
  }

  template <class Word>
  Word take() {
    if (kBytes - used < sizeof(Word)) refill();
    Word w;
    std::memcpy(&w, bytes + used, sizeof(Word));
    // Consumed bytes are wiped so a later memory disclosure cannot replay past draws.
    std::memset(bytes + used, 0, sizeof(Word));
    used += sizeof(Word);
    return w;
  }
};

thread_local RandomBuffer tls_random;

}  // namespace

std::uint32_t thread_random_u32() {
  return tls_random.take<std::uint32_t>();
}
std::uint64_t thread_random_u64() {
  return tls_random.take<std::uint64_t>();
}

}  // namespace kelmo
