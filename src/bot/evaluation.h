// The bot's evaluation: what each card is worth and what winning and losing score. The search's
// tables (search_tables.h) are built from these.
#pragma once

#include <cstdint>

#include "game/types.h"

namespace kelmo {

constexpr std::int32_t card_value(CardType type) {
  return type == CardType::Figure ? 15 : 10;
}

// The most material a side can have: its whole hand.
constexpr std::int32_t kMaxMaterial =
    kNormalsPerSide * card_value(CardType::Normal) + kFiguresPerSide * card_value(CardType::Figure);

// A position where the other side has no card left scores kWinScore plus the remaining depth
// (quicker wins score higher); the mirror loss scores its negation. Every other score is a
// material difference, so the driver knows a forced win by a score above kForcedWin.
constexpr std::int32_t kWinScore = 10000;
constexpr std::int32_t kForcedWin = kWinScore - 1001;
static_assert(kMaxMaterial < kForcedWin && kForcedWin < kWinScore,
              "a material score must never pass for a forced win, nor a win fail to");

}  // namespace kelmo
