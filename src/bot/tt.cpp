#include "bot/tt.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "game/random.h"

namespace kelmo {

namespace {

// Set only by fix_zobrist_keys, before the keys exist.
bool keys_fixed = false;
std::uint64_t fixed_seed = 0;
std::atomic<bool> keys_drawn{false};

// SplitMix64: a seed's expansion into well-mixed words.
std::uint64_t next_fixed_key(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

const ZobristKeys& zobrist_keys() {
  // A function-local static is the once-only guard: one thread draws, racing ones wait.
  static const ZobristKeys keys = [] {
    ZobristKeys z;
    std::uint64_t state = fixed_seed;
    for (auto& k : z.keys)
      k = keys_fixed ? next_fixed_key(state) : thread_random_u64();
    keys_drawn.store(true, std::memory_order_release);
    return z;
  }();
  return keys;
}

bool fix_zobrist_keys(std::uint64_t seed) {
  if (keys_drawn.load(std::memory_order_acquire)) return false;
  keys_fixed = true;
  fixed_seed = seed;
  return true;
}

namespace {

constexpr std::size_t kTableBytes = TranspositionTable::kSlots * 16;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

TranspositionTable::TranspositionTable() {
  // Fresh anonymous pages are zero, and stamp 0 in every slot means empty, so nothing is
  // cleared by hand. The block is aligned to 2 MiB and offered to the kernel for huge pages:
  // with 4 KiB pages nearly every probe also misses the TLB.
  void* raw = mmap(nullptr, kTableBytes + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw TableUnavailable{};
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::size_t tail = kHugePage - (aligned - start);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kTableBytes), tail);
  madvise(reinterpret_cast<void*>(aligned), kTableBytes, MADV_HUGEPAGE);
  slots_ = reinterpret_cast<Slot*>(aligned);
}

TranspositionTable::~TranspositionTable() {
  munmap(slots_, kTableBytes);
}

void TranspositionTable::clear() {
  if (write_count_ <= kLogCapacity) {
    for (std::size_t i = 0; i < write_count_; ++i)
      slots_[write_log_[i]].key = 0;
  } else {
    stamp_ = stamp_ % kStamps + 1;
    std::memset(static_cast<void*>(slots_ + sweep_next_), 0, kSweepSlots * sizeof(Slot));
    sweep_next_ = (sweep_next_ + kSweepSlots) & kSlotMask;
  }
  write_count_ = 0;
}

}  // namespace kelmo
