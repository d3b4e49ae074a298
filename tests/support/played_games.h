// Positions reached by play from fixed deals, for the tests and the benchmarks: each move drawn
// by the deal's own word source among all the moves the rules accept (so the moves the bot
// leaves out are played too), the players alternating from A.
#pragma once

#include <cstdint>
#include <vector>

#include "fixed_words.h"
#include "game/deal.h"
#include "game/moves.h"
#include "game/rules.h"
#include "game/types.h"

namespace kelmo::test {

struct PlayedPosition {
  Board board;
  Player to_move;
};

struct PlayStyle {
  // When the side to move has no move the other side moves; otherwise the game ends there.
  bool pass_when_stuck = false;
  // A move that takes a card off is drawn again three times in four: more cards stay face down,
  // and Figures get the long lists.
  bool keep_cards_face_down = false;
};

// Plays up to `plies` moves from the deal of `seed`; `visit` sees the position before each of
// them (the one where the game ends included). Returns the position reached.
template <class Visit>
PlayedPosition play_game(std::uint64_t seed, int plies, PlayStyle style, Visit&& visit) {
  FixedWords words{seed};
  PlayedPosition at{deal(words), Player::A};
  for (int ply = 0; ply < plies; ++ply) {
    visit(at);
    MoveList moves = accepted_moves(at.board, at.to_move);
    if (moves.size == 0 && style.pass_when_stuck) {
      at.to_move = opponent(at.to_move);
      moves = accepted_moves(at.board, at.to_move);
    }
    if (moves.size == 0) break;
    const auto draw = [&] {
      return moves[static_cast<int>(words() % static_cast<std::uint32_t>(moves.size))];
    };
    Move m = draw();
    if (style.keep_cards_face_down && m.kind == MoveKind::Single &&
        at.board.at(m.origin).state == CellState::FaceDown && words() % 4 != 0) {
      m = draw();
    }
    apply_move(at.board, m);
    at.to_move = opponent(at.to_move);
  }
  return at;
}

// The position after up to `plies` moves from the deal of `seed`.
inline PlayedPosition played_position(std::uint64_t seed, int plies) {
  return play_game(seed, plies, PlayStyle{}, [](const PlayedPosition&) {});
}

// Every position of one game before each of its first `plies` moves.
inline void collect_positions(std::vector<Board>& out, std::uint64_t seed, int plies,
                              PlayStyle style = {}) {
  play_game(seed, plies, style, [&](const PlayedPosition& p) { out.push_back(p.board); });
}

}  // namespace kelmo::test
