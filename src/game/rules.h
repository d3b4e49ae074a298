// The rules of a player's move given in notation: the checks in their fixed order, each
// rejection a value with its Portuguese message, and the list of every move the rules accept.
#pragma once

#include <cstdint>
#include <string_view>

#include "game/types.h"

namespace kelmo {

enum class Verdict : std::uint8_t {
  Applied,
  BadCoordinate,
  NoCard,
  OpponentFaceUp,
  FigureNeedsTarget,
  BadOrigin,
  BadTarget,
  SameCell,
  OriginNotFaceUp,
  FigureNotOwned,
  NotAFigure,
  NoTargetCard,
  BadFormat,
};

// The player-facing text of a rejection; nullptr for Verdict::Applied.
const char* verdict_message(Verdict verdict);

// Checks `move_bytes` (UTF-8, counted in bytes) for `player` and applies it when every check
// passes. A rejection leaves the board untouched: every check comes before the first change.
Verdict play(Board& board, std::string_view move_bytes, Player player);

// Every move that `play` accepts from `player` on `board`, each once, in board order of the
// origin and then of the target.
MoveList accepted_moves(const Board& board, Player player);

}  // namespace kelmo
