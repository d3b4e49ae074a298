#include "bot/search_tables.h"

#include <atomic>
#include <bit>
#include <memory>

#include "bot/evaluation.h"
#include "bot/tt.h"

namespace kelmo {
namespace {

constexpr int kGroups = 3;
constexpr unsigned kLayouts = 256;

Cell card_of(unsigned layout, int j, CellState state) {
  return Cell{state, static_cast<Player>((layout >> (2 * j)) & 1),
              static_cast<CardType>((layout >> (2 * j + 1)) & 1)};
}

std::unique_ptr<GroupEntry[]> build_group(int group, unsigned layout) {
  const ZobristKeys& z = zobrist_keys();
  std::uint64_t base = 0;
  std::array<std::uint64_t, 8> key_delta{};
  std::array<std::array<std::uint32_t, 8>, 2> value_delta{};  // by the bot's Player
  for (int j = 0; j < 4; ++j) {
    const std::uint64_t* keys = &z.keys[(4 * group + j) * kCellCodes];
    const Cell up = card_of(layout, j, CellState::FaceUp);
    base ^= keys[0];
    key_delta[j] = keys[0] ^ keys[cell_code(up)];
    key_delta[j + 4] = keys[0] ^ keys[cell_code(card_of(layout, j, CellState::FaceDown))];
    for (const Player bot : {Player::A, Player::B}) {
      const bool own = up.owner == bot;
      // A card's value with its sign, and one more card for its side. Sums wrap modulo 2^32,
      // which is exact; the offset in entry 0 keeps the low half of every sum from borrowing.
      const std::int32_t value = own ? card_value(up.card_type) : -card_value(up.card_type);
      const std::uint32_t delta = static_cast<std::uint32_t>(value) + (own ? 0x10000u : 0x1000000u);
      value_delta[static_cast<int>(bot)][j] = value_delta[static_cast<int>(bot)][j + 4] = delta;
    }
  }
  // Each byte from the one without its lowest bit; bytes with a cell both up and down never
  // occur and hold harmless values.
  constexpr std::uint32_t kOffset = PositionSummary::kScoreOffset / 3;
  auto entries = std::make_unique<GroupEntry[]>(256);
  entries[0] = {base, {kOffset, kOffset}};
  for (unsigned x = 1; x < 256; ++x) {
    const int low = std::countr_zero(x);
    const GroupEntry& rest = entries[x & (x - 1)];
    entries[x] = {rest.key ^ key_delta[low],
                  {rest.value[0] + value_delta[0][low], rest.value[1] + value_delta[1][low]}};
  }
  return entries;
}

// Published once each and never released; two threads that build the same one at once keep
// the first, which is equal to the other.
std::atomic<const GroupEntry*> built[kGroups][kLayouts];

unsigned layout_of(const Board& board, int group) {
  unsigned layout = 0;
  for (int j = 0; j < 4; ++j) {
    const Cell& c = board.cells[4 * group + j];
    layout |= (static_cast<unsigned>(c.owner) | static_cast<unsigned>(c.card_type) << 1) << (2 * j);
  }
  return layout;
}

}  // namespace

const GroupEntry* group_entries(int group, unsigned layout) {
  std::atomic<const GroupEntry*>& slot = built[group][layout];
  const GroupEntry* entries = slot.load(std::memory_order_acquire);
  if (entries != nullptr) return entries;
  std::unique_ptr<GroupEntry[]> fresh = build_group(group, layout);
  if (slot.compare_exchange_strong(entries, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();
  }
  return entries;
}

SearchTables::SearchTables(const Board& board, Player bot_player)
    : groups{group_entries(0, layout_of(board, 0)), group_entries(1, layout_of(board, 1)),
             group_entries(2, layout_of(board, 2))},
      bot(static_cast<int>(bot_player)),
      cards(card_sets_of(board)) {}

}  // namespace kelmo
