// Position hashing and the transposition table of the search.
//
// The hash is Zobrist over the 12 cells only: it ignores the side to move, so an entry stored
// for one side is found for the other. That is deliberate, not an oversight: the bot's choices
// and node counts are pinned node for node by the literal reference search
// (tests/cpp/test_search_reference.cpp), whose table is keyed the same way, and a position
// reached with either side to move shares one slot there. Keying the side in would change which
// probes hit, and so the nodes searched and, where a shared entry decided a cut, the move.
//
// The table is direct-mapped (slot = low 20 bits of the hash), always overwritten on store,
// with no buckets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "game/types.h"

namespace kelmo {

constexpr int kCellCodes = 9;

// 0 for Empty; else 1 + 4 * state + 2 * owner + card type.
constexpr int cell_code(Cell c) {
  if (c.state == CellState::Empty) return 0;
  return 1 + 4 * static_cast<int>(c.state) + 2 * static_cast<int>(c.owner) +
         static_cast<int>(c.card_type);
}

struct ZobristKeys {
  // Index (row * 4 + col) * 9 + cell_code.
  std::array<std::uint64_t, kCellCount * kCellCodes> keys;
};

// Drawn once per process from the calling thread's generator, on first use; fixed afterwards.
const ZobristKeys& zobrist_keys();

// For benchmarks only, so that two builds search the very same nodes: the keys are expanded from
// `seed` instead of drawn. Call before any thread uses the keys; false, and nothing changed, when
// they were drawn already.
bool fix_zobrist_keys(std::uint64_t seed);

enum class Bound : std::uint8_t { Exact, LowerBound, UpperBound };

// Thrown when the memory of a table cannot be had. Nothing has changed when it is thrown, so the
// caller may report it and go on.
struct TableUnavailable {};

// The bound a node's result gets, from the window it received (alpha_in, beta_in) and the one
// after its probe (alpha_probed, beta_probed).
constexpr Bound classify_bound(bool maximizing, std::int32_t best, std::int32_t alpha_in,
                               std::int32_t beta_in, std::int32_t alpha_probed,
                               std::int32_t beta_probed) {
  if (maximizing) {
    if (best <= alpha_in) return Bound::UpperBound;
    if (best >= beta_probed) return Bound::LowerBound;
    return Bound::Exact;
  }
  if (best >= beta_in) return Bound::LowerBound;
  if (best <= alpha_probed) return Bound::UpperBound;
  return Bound::Exact;
}

class TranspositionTable {
 public:
  static constexpr int kSlotBits = 20;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::uint64_t kSlotMask = kSlots - 1;

  // Moves are held by their 9-bit code (movegen.h): 0 to kMoveCodes - 1. kNoMove lies above
  // every code and means "no move"; it is never stored, since a stored entry always has one.
  static constexpr std::uint32_t kMoveCodes = 1u << 9;
  static constexpr std::uint32_t kNoMove = 0xFFFF;
  static_assert(kNoMove >= kMoveCodes);

  // One slot in 16 bytes. `key` packs, from bit 0:
  //   bits  0-8   stamp (0 = empty; a slot holds an entry only while its stamp equals stamp_)
  //   bits  9-10  Bound
  //   bits 11-19  best move code: bit 11 kind, bits 12-15 origin cell index, bits 16-19 target
  //   bits 20-63  the hash's own bits 20-63; bits 0-19 are the slot index, so the full 64-bit
  //               hash is compared
  struct Slot {
    std::uint64_t key;
    std::uint32_t depth;
    std::int32_t score;

    Bound bound() const { return static_cast<Bound>((key >> kBoundShift) & 3); }
    std::uint32_t move_code() const {
      return static_cast<std::uint32_t>(key >> kMoveShift) & (kMoveCodes - 1);
    }
  };
  static_assert(sizeof(Slot) == 16);

  // All slots empty; throws TableUnavailable when the slots cannot be mapped.
  TranspositionTable();
  ~TranspositionTable();
  TranspositionTable(const TranspositionTable&) = delete;
  TranspositionTable& operator=(const TranspositionTable&) = delete;

  // Empties every slot, at a cost in proportion to what was stored since the last clear: the
  // slots in the write log are zeroed one by one; when the log has overflowed, the stamp moves on
  // instead and one sweep slice is zeroed (see kLogCapacity).
  void clear();

  // The slot holding `hash`'s entry, or nullptr when its slot is empty or holds another position.
  const Slot* find(std::uint64_t hash) const {
    const Slot& s = slots_[hash & kSlotMask];
    return (s.key & kStampMask) == stamp_ && ((s.key ^ hash) & ~kSlotMask) == 0 ? &s : nullptr;
  }

  // A node's probe: sets `first` to the entry's move (left alone on a miss) and narrows the
  // window in place; true when the node returns `score` at once.
  bool probe(std::uint64_t hash, std::uint32_t depth, std::int32_t& alpha, std::int32_t& beta,
             std::int32_t& score, std::uint32_t& first) const {
    const Slot* s = find(hash);
    if (s == nullptr) return false;
    first = s->move_code();
    if (s->depth < depth) return false;
    score = s->score;
    switch (s->bound()) {
      case Bound::Exact:
        return true;
      case Bound::LowerBound:
        if (s->score > alpha) alpha = s->score;
        break;
      case Bound::UpperBound:
        if (s->score < beta) beta = s->score;
        break;
    }
    return alpha >= beta;
  }

  // `move_code` must be a real code, below kMoveCodes.
  void store(std::uint64_t hash, std::uint32_t depth, std::int32_t score, Bound bound,
             std::uint32_t move_code) {
    const auto index = static_cast<std::uint32_t>(hash & kSlotMask);
    Slot& s = slots_[index];
    s.key = (hash & ~kSlotMask) | std::uint64_t{move_code} << kMoveShift |
            std::uint64_t{static_cast<std::uint8_t>(bound)} << kBoundShift | stamp_;
    s.depth = depth;
    s.score = score;
    // Past the log's end the writes wrap round harmlessly: the count alone says it overflowed.
    write_log_[write_count_ & (kLogCapacity - 1)] = index;
    ++write_count_;
  }

  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & kSlotMask]); }

  // How emptying stays in proportion to use. Between two clears no slot but those written since
  // the last clear holds the current stamp. A clear after at most kLogCapacity writes zeroes the
  // logged slots. A clear after more moves to the next stamp (1 to kStamps, round) and zeroes the
  // next kSweepSlots slots in turn, no more than that clear's search wrote; the sweep passes over
  // the whole table in kSlots / kSweepSlots such clears, fewer than it takes for a stamp to come
  // round again, so no slot still holds a stamp when it is reused.
  static constexpr int kBoundShift = 9;
  static constexpr int kMoveShift = 11;
  static constexpr std::uint64_t kStampMask = (1u << kBoundShift) - 1;
  static constexpr std::size_t kLogCapacity = std::size_t{1} << 12;
  static constexpr std::size_t kSweepSlots = kLogCapacity;
  static constexpr std::uint64_t kStamps = kStampMask;
  static_assert(kSlots / kSweepSlots < kStamps && kSlots % kSweepSlots == 0);
  static_assert((kLogCapacity & (kLogCapacity - 1)) == 0 && kSweepSlots <= kLogCapacity + 1);

  // The stamp and the writes since the last clear, for the tests of the table's upkeep.
  std::uint64_t stamp() const { return stamp_; }
  std::size_t writes_since_clear() const { return write_count_; }

 private:
  Slot* slots_;
  std::uint64_t stamp_ = 1;
  std::size_t write_count_ = 0;
  std::size_t sweep_next_ = 0;  // the first slot of the next sweep slice
  std::array<std::uint32_t, kLogCapacity> write_log_;
};

}  // namespace kelmo
