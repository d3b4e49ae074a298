// The bot's evaluation: what each card is worth and what winning and losing score. The search's
// tables (search_tables.h) are built from these, and `evaluate` spells them out per board.
#pragma once

#include <cstdint>
#include <limits>

#include "game/types.h"

namespace kelmo {

constexpr std::int32_t card_value(CardType type) {
  return type == CardType::Figure ? 15 : 10;
}

// A position where the other side has no card left scores kWinScore plus the remaining depth
// (quicker wins score higher); the mirror loss scores its negation. Material never exceeds
// 70 a side, so every win scores above kForcedWin and every other score below it.
constexpr std::int32_t kWinScore = 10000;
constexpr std::int32_t kForcedWin = kWinScore - 1001;
// The starting best of a maximizing and of a minimizing node, and the window of each root move:
// all scores of the game lie strictly between them, so the first move searched becomes the best.
constexpr std::int32_t kMaxStart = std::numeric_limits<std::int32_t>::min() + 2;
constexpr std::int32_t kMinStart = std::numeric_limits<std::int32_t>::max() - 2;
// The root's starting best, below even kMaxStart, so that its first move is always taken.
constexpr std::int32_t kRootStart = kMaxStart - 1;

struct Material {
  std::int32_t own;
  std::int32_t opponent;
};

// Every card on the board, face up or down, counts for its owner.
Material evaluate(const Board& board, Player bot_player);

}  // namespace kelmo
