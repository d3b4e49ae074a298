#include "game/random.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "game/failure.h"
#include "game/random_buffer.h"

namespace kelmo {

void RandomBuffer::refill() {
  std::size_t filled = 0;
  while (filled < kBytes) {
    const long got = source_(bytes_ + filled, kBytes - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::string message(seeded_ ? "reseeding the thread's random generator failed: "
                                  : "could not initialise the thread's random generator: ");
      message.append(std::strerror(errno));
      fail_internal(std::move(message));
    }
    filled += static_cast<std::size_t>(got);
  }
  seeded_ = true;
  used_ = 0;
}

namespace {

// The system call itself, not glibc's wrapper: the wrapper needs glibc 2.25, which would keep
// the wheels off older manylinux distributions for this one symbol.
long kernel_entropy(unsigned char* dest, std::size_t size) {
  return syscall(SYS_getrandom, dest, size, 0);
}

thread_local RandomBuffer tls_random{&kernel_entropy};

}  // namespace

std::uint32_t thread_random_u32() {
  return tls_random.take<std::uint32_t>();
}
std::uint64_t thread_random_u64() {
  return tls_random.take<std::uint64_t>();
}

}  // namespace kelmo
