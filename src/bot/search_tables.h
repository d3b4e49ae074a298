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

#include "bot/movegen.h"
#include "game/types.h"

namespace kelmo {

// One byte of a position: the XOR of its four cells' keys, and their material counted for each
// player and against the other one.
struct GroupEntry {
  std::uint64_t key;
  std::array<std::int32_t, 2> score;  // by Player
};

// The 256 entries of group `group` (cells 4 * group to 4 * group + 3) for the cards `layout`
// (two bits a cell, from the group's first: owner, then card type one up), built on first use.
const GroupEntry* group_entries(int group, unsigned layout);

// A position's hash (position_hash) and static score (own material minus the other side's).
struct PositionSummary {
  std::uint64_t hash;
  std::int32_t score;
};

struct SearchTables {
  std::array<const GroupEntry*, 3> groups;
  int bot;  // the bot's Player, the index of its scores
  CardSets cards;
  Lanes bot_cards;    // every cell whose card is the bot player's, as a face-up lane set
  Lanes other_cards;  // the same for the other player

  SearchTables(const Board& board, Player bot_player);

  PositionSummary summarize(Lanes p) const {
    const GroupEntry& a = groups[0][p & 0xFF];
    const GroupEntry& b = groups[1][(p >> 8) & 0xFF];
    const GroupEntry& c = groups[2][p >> 16];
    return {a.key ^ b.key ^ c.key, a.score[bot] + b.score[bot] + c.score[bot]};
  }
};

}  // namespace kelmo
