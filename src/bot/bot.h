// The computer's move: iterative deepening over the root moves with the alpha-beta search.
#pragma once

#include <cstdint>
#include <optional>

#include "game/types.h"

namespace kelmo {

// Polled every few tens of thousands of nodes; returning true abandons the search. Lets the
// host deliver signals during a long search without the core knowing about the host.
struct StopCheck {
  bool (*should_stop)(void* context) = nullptr;
  void* context = nullptr;
};

struct BotChoice {
  std::optional<Move> move;  // none for depth 0 or no legal move
  bool interrupted = false;  // the stop check ended the search; `move` is then meaningless
  std::uint64_t nodes = 0;   // minimax calls made
};

// Throws TableUnavailable when the call's table cannot be had (see TableLease).
BotChoice choose_bot_move(const Board& board, Player player, std::uint32_t depth,
                          StopCheck stop = {});

}  // namespace kelmo
