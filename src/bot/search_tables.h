// What the search reads for a position in its packed form (movegen.h): its hash and static
// score from three look-ups, one per byte of its lanes, and the fixed card sets.
//
// A byte's entry depends only on which cards lie in its four cells (owners and types, fixed for
// a whole search) and on the keys, so each group's 256 entries are built once per process for
// each layout of its four cells that a search meets, and shared by every later search: setting
// up a search is then finding three built tables.
#pragma once

#include <array>
#include <cstdint>

#include "bot/evaluation.h"
#include "bot/movegen.h"
#include "game/types.h"

namespace kelmo {

// One byte of a position: the XOR of its four cells' keys, and for each player a value word
// that the three bytes' words sum into without carries (PositionSummary).
struct GroupEntry {
  std::uint64_t key;
  std::array<std::uint32_t, 2> value;  // by Player, for the bot playing that player
};

// The entries of group `group` (cells 4 * group to 4 * group + 3) for the cards `layout` (two
// bits a cell, from the group's first: owner, then card type one up), built on first use.
const GroupEntry* group_entries(int group, unsigned layout);

// A position's hash (testing_seams.h spells it out), and its value word for the bot: bits 0-15 its
// material minus the other side's, offset by kScoreOffset so that no sum borrows; bits 16-23 how
// many of its cards are left, bits 24-31 how many of the other side's.
struct PositionSummary {
  static constexpr std::int32_t kScoreOffset = 3 * 64;  // 64 a group, above kMaxGroupMaterial
  static constexpr std::uint32_t kOwnCards = 0xFF0000;
  static constexpr std::uint32_t kOtherCards = 0xFF000000;

  std::uint64_t hash;
  std::uint32_t value;

  // A group's entry holds kScoreOffset / 3 plus the signed material of its four cells, which
  // must stay positive; the whole word's low half holds kScoreOffset plus the material
  // difference, which must stay positive and below 2^16; a side's card count fits its byte.
  static constexpr std::int32_t kMaxGroupMaterial =
      (kFiguresPerSide < 4 ? kFiguresPerSide : 4) * card_value(CardType::Figure) +
      (kFiguresPerSide < 4 ? 4 - kFiguresPerSide : 0) * card_value(CardType::Normal);
  static_assert(kScoreOffset % 3 == 0 && kScoreOffset / 3 > kMaxGroupMaterial);
  static_assert(kScoreOffset > kMaxMaterial && kScoreOffset + kMaxMaterial < 0x10000);
  static_assert(kCardsPerSide <= 0xFF);

  // The static score: own material minus the other side's.
  std::int32_t score() const { return static_cast<std::int32_t>(value & 0xFFFF) - kScoreOffset; }
  // Exactly one side has cards left: the game is decided.
  bool decided() const { return ((value & kOwnCards) == 0) != ((value & kOtherCards) == 0); }
  bool bot_has_cards() const { return (value & kOwnCards) != 0; }
};

struct SearchTables {
  std::array<const GroupEntry*, 3> groups;
  int bot;  // the bot's Player, the index of its scores
  CardSets cards;

  SearchTables(const Board& board, Player bot_player);

  PositionSummary summarize(Lanes p) const {
    const GroupEntry& a = groups[0][p & 0xFF];
    const GroupEntry& b = groups[1][(p >> 8) & 0xFF];
    const GroupEntry& c = groups[2][p >> 16];
    return {a.key ^ b.key ^ c.key, a.value[bot] + b.value[bot] + c.value[bot]};
  }
};

}  // namespace kelmo
