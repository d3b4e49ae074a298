// The bot checked against a plain, literal rendering of its algorithm, run in the same process
// with the same keys: board-order generation and a stable insertion sort by key, the hash from
// the key array and the cell codes, a table of optional entries, minimax and the deepening driver
// written step by step. The real search is free to be clever; on every position here it must
// choose the same move after exactly the same number of minimax calls, and leave the same table.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "bot/bot.h"
#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/tt.h"
#include "fixed_words.h"
#include "game/deal.h"
#include "game/rules.h"
#include "played_games.h"
#include "search_support.h"

namespace kelmo {
namespace {

using test::lookup;
using test::minimax;
using test::move_order_key;
using test::TtEntry;

namespace ref {

// 1048576 slots. The mask 0xFFFFF in minimax is this number less one, which keeps each index
// inside the table, so the two must change together.
constexpr std::size_t kSlots = std::size_t{1} << 20;

// Maps a cell to one of nine codes, 0 for empty and 1 to 8 for a card: a face-down Figure of B
// gives 1 + 4 + 2 + 1 = 8. Empty cells return early because apply clears just the state of a
// removed card, and its leftover owner and type must not reach the hash.
int code(Cell c) {
  if (c.state == CellState::Empty) return 0;
  const bool down = c.state == CellState::FaceDown;
  const bool b = c.owner == Player::B;
  const bool figure = c.card_type == CardType::Figure;
  return 1 + (down ? 4 : 0) + (b ? 2 : 0) + (figure ? 1 : 0);
}

// XORs one key per cell at index cell * 9 + code, so the highest index is 11 * 9 + 8 = 107. Empty
// cells contribute their code 0 key as well. Only the cells enter the hash, not the player to
// move.
std::uint64_t hash(const Board& board, const ZobristKeys& z) {
  std::uint64_t h = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c)
      h ^= z.keys[(r * 4 + c) * 9 + code(board.cells[r * 4 + c])];
  }
  return h;
}

// The target of a Single move carries no meaning: apply does not read it and generate fills in
// 0,0. Ignoring it keeps a different filler from counting as a different move.
bool same(Move a, Move b) {
  if (a.kind != b.kind || a.origin.row != b.origin.row || a.origin.col != b.origin.col)
    return false;
  if (a.kind == MoveKind::Single) return true;
  return a.target.row == b.target.row && a.target.col == b.target.col;
}

// Lower keys are searched first: 0 for targeting an opposing Figure, 1 for another opposing card,
// 2 for a Single move or for targeting one's own card. Whether the target is face up or down makes
// no difference.
int key(const Board& board, Move m, Player player) {
  if (m.kind == MoveKind::Single) return 2;
  const Cell& t = board.cells[m.target.row * 4 + m.target.col];
  if (t.owner == player) return 2;
  return t.card_type == CardType::Figure ? 0 : 1;
}

// Walks origins in board order, and targets in board order within each Figure, then sorts by key.
// A face-down card of either owner yields a Single move; a face-up card yields moves just for its
// owner. A Figure may target any other card except the player's own face-up ones.
std::vector<Move> generate(const Board& board, Player player) {
  std::vector<Move> moves;
  for (int o = 0; o < 12; ++o) {
    const Cell& c = board.cells[o];
    const Coord origin = coord_of(o);
    if (c.state == CellState::FaceDown) {
      moves.push_back(Move{MoveKind::Single, origin, Coord{0, 0}});
    } else if (c.state == CellState::FaceUp && c.owner == player) {
      if (c.card_type == CardType::Normal) {
        moves.push_back(Move{MoveKind::Single, origin, Coord{0, 0}});
      } else {
        for (int t = 0; t < 12; ++t) {
          const Cell& tc = board.cells[t];
          if (t == o || tc.state == CellState::Empty) continue;
          if (tc.state == CellState::FaceUp && tc.owner == player) continue;
          moves.push_back(Move{MoveKind::Targeted, origin, coord_of(t)});
        }
      }
    }
  }
  // Stable at every length: the bot keeps board order among equal keys everywhere.
  for (std::size_t i = 1; i < moves.size(); ++i) {
    const Move m = moves[i];
    std::size_t j = i;
    // The strict comparison is what makes the sort stable: an equal key stops the shift. Keys 2,
    // 1, 0, 1 become 0, 1, 1, 2 with the earlier 1 still ahead.
    while (j > 0 && key(board, moves[j - 1], player) > key(board, m, player)) {
      moves[j] = moves[j - 1];
      --j;
    }
    moves[j] = m;
  }
  return moves;
}

// An empty cell stays empty, so apply can flip neighbours without first checking that they hold a
// card.
void flip(Cell& c) {
  if (c.state == CellState::FaceUp) {
    c.state = CellState::FaceDown;
  } else if (c.state == CellState::FaceDown) {
    c.state = CellState::FaceUp;
  }
}

// Plays a move from generate in place, so callers pass a copy. A targeted move turns both cards; a
// Single move removes a face-down card, or turns a face-up one down together with its neighbours.
void apply(Board& board, Move m) {
  const int r = m.origin.row;
  const int c = m.origin.col;
  Cell& origin = board.cells[r * 4 + c];
  if (m.kind == MoveKind::Targeted) {
    flip(board.cells[m.target.row * 4 + m.target.col]);
    flip(origin);
  } else if (origin.state == CellState::FaceDown) {
    // Decided by the state of the origin before the move, whoever owns the card.
    origin.state = CellState::Empty;
  } else {
    origin.state = CellState::FaceDown;
    // The edge checks keep flips from leaving the board or wrapping into the next row: cell 5
    // flips 1, 9, 4 and 6, while corner 0 flips just 4 and 1.
    if (r > 0) flip(board.cells[(r - 1) * 4 + c]);
    if (r < 2) flip(board.cells[(r + 1) * 4 + c]);
    if (c > 0) flip(board.cells[r * 4 + c - 1]);
    if (c < 3) flip(board.cells[r * 4 + c + 1]);
  }
}

// State shared by all calls of one search. The keys are held by reference and must outlive it; an
// empty optional marks a slot not yet written.
struct Search {
  explicit Search(const ZobristKeys& z) : keys(z), table(kSlots) {}
  const ZobristKeys& keys;
  std::vector<std::optional<TtEntry>> table;
  std::uint64_t nodes = 0;
};

std::int32_t minimax(Search& s, const Board& board, std::uint32_t depth, bool maximizing,
                     Player to_move, Player bot_player, std::int32_t alpha, std::int32_t beta) {
  // Counted before the table probe, so calls answered from the table and leaves count too.
  ++s.nodes;
  const std::uint64_t h = hash(board, s.keys);
  const std::int32_t alpha_in = alpha;
  const std::int32_t beta_in = beta;
  std::optional<Move> first;
  const std::optional<TtEntry>& slot = s.table[h & 0xFFFFF];
  if (slot && slot->hash == h) {
    // Copied out now, because the recursive calls below may overwrite this slot. A shallower entry
    // still supplies its move even when its score cannot be used.
    first = slot->best_move;
    // At depth 0 any entry with this hash is deep enough, so a leaf can get a searched score
    // instead of the plain card count.
    if (slot->depth >= depth) {
      if (slot->bound == Bound::Exact) return slot->score;
      if (slot->bound == Bound::LowerBound) alpha = std::max(alpha, slot->score);
      if (slot->bound == Bound::UpperBound) beta = std::min(beta, slot->score);
      if (alpha >= beta) return slot->score;
    }
  }
  // The window after the table narrowed it. Both this one and the incoming one are needed to
  // classify the result at the end.
  const std::int32_t alpha_p = alpha;
  const std::int32_t beta_p = beta;

  std::int32_t own = 0;
  std::int32_t opp = 0;
  for (const Cell& c : board.cells) {
    if (c.state == CellState::Empty) continue;
    const std::int32_t value = c.card_type == CardType::Figure ? 15 : 10;
    if (c.owner == bot_player) {
      own += value;
    } else {
      opp += value;
    }
  }
  // Tested before depth 0, so a win on the last ply is not scored as material. Adding the
  // remaining depth favours quicker wins: 10003 with three plies left, 10000 with none.
  if (opp == 0 && own != 0) return static_cast<std::int32_t>(10000u + depth);
  // The unsigned subtraction wraps and the cast brings it back to a negative number: depth 3 gives
  // -10003, so a later loss scores better than an early one.
  if (own == 0 && opp != 0) return static_cast<std::int32_t>(0u - 10000u - depth);
  const std::int32_t static_score = own - opp;
  if (depth == 0) return static_score;

  std::vector<Move> moves = generate(board, to_move);
  // Past the two checks above, this happens just when the board has no cards left, and the score
  // is then 0. Like the earlier returns, it stores nothing.
  if (moves.empty()) return static_score;
  if (first) {
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (same(moves[i], *first)) {
        // A swap, not a rotation: with c stored, a b c d becomes c b a d. The new place of a
        // affects later cutoffs and therefore the node count. If the stored move is not in the
        // list, the order stays as generated.
        std::swap(moves[0], moves[i]);
        break;
      }
    }
  }

  const Player other = to_move == Player::A ? Player::B : Player::A;
  // These start values lie outside any score reached here, so the first move replaces them and
  // best_move is set by the time it is stored. Later moves need a strictly better score, so ties
  // keep the earlier move.
  std::int32_t best = maximizing ? -2147483646 : 2147483645;
  std::optional<Move> best_move;
  for (const Move m : moves) {
    Board child = board;
    apply(child, m);
    const std::int32_t v =
        minimax(s, child, depth - 1, !maximizing, other, bot_player, alpha, beta);
    if (maximizing) {
      if (v > best) {
        best = v;
        best_move = m;
      }
      alpha = std::max(alpha, v);
    } else {
      if (v < best) {
        best = v;
        best_move = m;
      }
      beta = std::min(beta, v);
    }
    if (alpha >= beta) break;
  }

  Bound bound;
  // The side where no move helped is judged against the incoming window, the cutoff side against
  // the narrowed one. Maximizing with window 0..30 and a stored upper bound of 20, a best of 25 is
  // a LowerBound. Comparing with the other window would change which entries later calls can
  // return from, and so the node count.
  if (maximizing) {
    bound = best <= alpha_in ? Bound::UpperBound
            : best >= beta_p ? Bound::LowerBound
                             : Bound::Exact;
  } else {
    bound = best >= beta_in   ? Bound::LowerBound
            : best <= alpha_p ? Bound::UpperBound
                              : Bound::Exact;
  }
  // Replaces whatever the slot held, even a deeper entry. The full hash is kept so a later probe
  // can tell apart positions that share the slot.
  s.table[h & 0xFFFFF] = TtEntry{h, depth, best, bound, *best_move};
  return best;
}

// The move is empty when the player has no legal move; nodes is the sum over all iterations.
struct Choice {
  std::optional<Move> move;
  std::uint64_t nodes;
};

// Iterative deepening at the root. Each iteration tries the previous best move first and keeps the
// table and node count of the earlier ones. The root itself is neither counted nor stored.
Choice choose(const Board& board, Player player, std::uint32_t depth) {
  Search s(zobrist_keys());
  const Player other = player == Player::A ? Player::B : Player::A;
  std::optional<Move> previous;
  // A 64-bit counter, so the loop still ends when depth is the largest 32-bit value.
  for (std::uint64_t d = 1; d <= depth; ++d) {
    std::vector<Move> moves = generate(board, player);
    // An empty board stops here in the first iteration, with no move and 0 nodes.
    if (moves.empty()) break;
    if (previous) {
      for (std::size_t i = 0; i < moves.size(); ++i) {
        if (same(moves[i], *previous)) {
          std::swap(moves[0], moves[i]);
          break;
        }
      }
    }
    // Below any score, so a lost position still yields a move. In game_over_B_to_play both
    // removals score -10000 at depth 1 and the first is kept.
    std::int32_t best = -2147483647;
    std::optional<Move> best_move;
    for (const Move m : moves) {
      Board child = board;
      apply(child, m);
      // Each root move gets the full window; best is not passed on as alpha. Tightening it would
      // change the node count.
      const std::int32_t v = minimax(s, child, static_cast<std::uint32_t>(d - 1), false, other,
                                     player, -2147483646, 2147483645);
      if (v > best) {
        best = v;
        best_move = m;
      }
    }
    previous = best_move;
    // Material cannot exceed 12 * 15 = 180 and a win is at least 10000, so this recognises a
    // forced win. In win_in_one the first iteration visits 3 nodes, finds 10000 and stops.
    if (best > 8999) break;
  }
  return Choice{previous, s.nodes};
}

}  // namespace ref

Board played_position(std::uint64_t seed, int plies) {
  return test::played_position(seed, plies).board;
}

struct Case {
  std::string name;
  Board board;
  Player player;
  std::uint32_t depth;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name << ": " << test::picture_of(c.board);
}

// Gives 6 * 3 * 6 * 2 = 216 regular cases, 24 late ones and 2 deep ones. The names become test
// names, so they must be unique and hold just letters, digits and underscores.
std::vector<Case> played_cases() {
  std::vector<Case> cases;
  // Openings and middle games: every depth from 1 to 6, both players.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (const int plies : {0, 3, 7}) {
      for (std::uint32_t depth = 1; depth <= 6; ++depth) {
        for (const Player p : {Player::A, Player::B}) {
          cases.push_back({"seed" + std::to_string(seed) + "_plies" + std::to_string(plies) +
                               "_depth" + std::to_string(depth) + (p == Player::A ? "_A" : "_B"),
                           played_position(seed, plies), p, depth});
        }
      }
    }
  }
  // Near the end of a game: few cards left, forced wins and losses within reach.
  for (std::uint64_t seed = 10; seed <= 21; ++seed) {
    // Gives even counts from 12 to 22: seed 12 plays 12 plies, seed 10 plays 20, seed 11 plays 22.
    const int plies = 12 + static_cast<int>(seed % 6) * 2;
    for (const Player p : {Player::A, Player::B}) {
      cases.push_back({"late_seed" + std::to_string(seed) + (p == Player::A ? "_A" : "_B"),
                       played_position(seed, plies), p, 7});
    }
  }
  // Two deeper searches, where slots are shared by many positions.
  cases.push_back({"deep_seed1", played_position(1, 0), Player::A, 8});
  cases.push_back({"deep_seed5", played_position(5, 4), Player::B, 8});
  return cases;
}

std::vector<Case> pictured_cases() {
  const auto c = [](std::string name, const test::Picture& pic, Player p, std::uint32_t d) {
    return Case{std::move(name), test::board_from(pic), p, d};
  };
  return {
      // 30 bot moves: both of A's Figures up, everything else down.
      c("thirty_moves_A", {"AF", "an", "bn", "bf", "an", "bn", "bn", "an", "bf", "an", "bn", "AF"},
        Player::A, 5),
      c("thirty_moves_B_has_singles_only",
        {"AF", "an", "bn", "bf", "an", "bn", "bn", "an", "bf", "an", "bn", "AF"}, Player::B, 5),
      // Equal keys in long lists: ties decided by the stable order.
      c("many_targets", {"AF", "bn", "BN", "bf", "BN", "an", "--", "BF", "bn", "an", "AF", "--"},
        Player::A, 6),
      // A side that already has nothing: a move is still chosen.
      c("game_over_A_to_play",
        {"an", "--", "--", "--", "--", "--", "--", "--", "--", "--", "--", "--"}, Player::A, 4),
      c("game_over_B_to_play",
        {"an", "--", "--", "--", "an", "--", "--", "--", "--", "--", "--", "--"}, Player::B, 4),
      // An immediate win ends the deepening after one iteration.
      c("win_in_one", {"AF", "--", "--", "--", "--", "bn", "--", "--", "AN", "--", "--", "--"},
        Player::A, 6),
      c("one_card_each", {"AN", "--", "--", "--", "--", "--", "--", "--", "--", "--", "--", "BF"},
        Player::B, 6),
      // Both sides empty-handed: no legal move at all.
      c("no_cards", {"--", "--", "--", "--", "--", "--", "--", "--", "--", "--", "--", "--"},
        Player::A, 3),
  };
}

class BotMatchesReference : public ::testing::TestWithParam<Case> {};

TEST_P(BotMatchesReference, SameMoveAfterTheSameNumberOfNodes) {
  const Case& c = GetParam();
  const ref::Choice expected = ref::choose(c.board, c.player, c.depth);
  const BotChoice actual = choose_bot_move(c.board, c.player, c.depth);
  EXPECT_FALSE(actual.interrupted);
  EXPECT_EQ(actual.nodes, expected.nodes);
  // Fatal on a mismatch, because the comparison below dereferences both moves.
  ASSERT_EQ(actual.move.has_value(), expected.move.has_value());
  if (expected.move) {
    EXPECT_TRUE(ref::same(*actual.move, *expected.move));
  }
}

const auto case_name = [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(Played, BotMatchesReference, ::testing::ValuesIn(played_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Pictured, BotMatchesReference, ::testing::ValuesIn(pictured_cases()),
                         case_name);

// The bot's generator against the literal one: same moves, same order, at every length.
TEST(LegalMovesMatchReference, SameListOnPlayedPositions) {
  int checked = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    for (int plies = 0; plies <= 20; ++plies) {
      const Board board = played_position(seed, plies);
      for (const Player p : {Player::A, Player::B}) {
        const std::vector<Move> expected = ref::generate(board, p);
        const MoveList actual = bot_moves(board, p);
        // Sizes must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(actual.size, static_cast<int>(expected.size())) << test::picture_of(board);
        for (int i = 0; i < actual.size; ++i) {
          ASSERT_TRUE(ref::same(actual[i], expected[i]))
              << test::picture_of(board) << " at " << i << ": " << test::move_text(actual[i])
              << " instead of " << test::move_text(expected[i]);
          // Compared directly, since two key functions can disagree on values and still sort a
          // list the same way.
          ASSERT_EQ(move_order_key(board, actual[i], p), ref::key(board, actual[i], p));
        }
        ++checked;
      }
    }
  }
  // Shows that the loops really covered all 1680 lists.
  EXPECT_EQ(checked, 40 * 21 * 2);
}

// One minimax call from outside the driver: same score, and the same entry in every slot the
// reference filled (hash, depth, score, bound and move).
struct MinimaxCase {
  std::uint64_t seed;
  int plies;
  std::uint32_t depth;
  bool maximizing;
  std::int32_t alpha;
  std::int32_t beta;
};

// Printed field by field: the default prints raw bytes, padding included.
void PrintTo(const MinimaxCase& c, std::ostream* os) {
  *os << "seed " << c.seed << " plies " << c.plies << " depth " << c.depth << " maximizing "
      << c.maximizing << " window " << c.alpha << ".." << c.beta;
}

class MinimaxMatchesReference : public ::testing::TestWithParam<MinimaxCase> {};

TEST_P(MinimaxMatchesReference, SameScoreAndSameTable) {
  const MinimaxCase& c = GetParam();
  const Board board = played_position(c.seed, c.plies);
  // A moves first, so an even number of plies leaves A to move.
  const Player to_move = c.plies % 2 == 0 ? Player::A : Player::B;
  // The maximizing side is the bot. The case with 3 plies and maximizing false has B to move and A
  // as the bot.
  const Player bot = c.maximizing ? to_move : opponent(to_move);
  ref::Search s(zobrist_keys());
  const std::int32_t expected =
      ref::minimax(s, board, c.depth, c.maximizing, to_move, bot, c.alpha, c.beta);
  TranspositionTable table;
  const std::int32_t actual =
      minimax(board, c.depth, c.maximizing, to_move, bot, c.alpha, c.beta, table);
  EXPECT_EQ(actual, expected);
  std::size_t filled = 0;
  for (const std::optional<TtEntry>& e : s.table) {
    if (!e) continue;
    ++filled;
    const std::optional<TtEntry> got = lookup(table, e->hash);
    ASSERT_TRUE(got.has_value()) << "slot " << (e->hash & 0xFFFFF);
    EXPECT_EQ(got->hash, e->hash);
    EXPECT_EQ(got->depth, e->depth);
    EXPECT_EQ(got->score, e->score);
    EXPECT_EQ(got->bound, e->bound);
    EXPECT_TRUE(ref::same(got->best_move, e->best_move));
  }
  // Without this, an empty reference table would skip the loop and pass.
  EXPECT_GT(filled, 0u);
}

// Full windows next to narrow ones that force bounds. With 0..1 no integer lies strictly between,
// so the root entry must be an UpperBound or a LowerBound, not Exact.
INSTANTIATE_TEST_SUITE_P(Windows, MinimaxMatchesReference,
                         ::testing::Values(MinimaxCase{1, 0, 5, true, -2147483646, 2147483645},
                                           MinimaxCase{2, 3, 5, false, -2147483646, 2147483645},
                                           MinimaxCase{3, 6, 6, true, -20, 20},
                                           MinimaxCase{4, 5, 6, false, -5, 5},
                                           MinimaxCase{5, 2, 4, true, 0, 1},
                                           MinimaxCase{6, 9, 7, false, -100, -10},
                                           MinimaxCase{7, 14, 6, true, 10, 40}));

// A stop check may itself ask for a bot move (a signal handler can); the nested call gets an
// empty table of its own and the outer search is not disturbed.
struct Nested {
  Board board;
  int calls = 0;
  bool matched = true;
};

// The context must point to a live Nested. The inner search gets no stop check, so the nesting
// ends at one level, and a mismatch in any call leaves matched false for good.
bool nested_search(void* context) {
  auto* n = static_cast<Nested*>(context);
  ++n->calls;
  const BotChoice inner = choose_bot_move(n->board, Player::B, 4);
  const ref::Choice expected = ref::choose(n->board, Player::B, 4);
  n->matched = n->matched && inner.nodes == expected.nodes && inner.move.has_value() &&
               ref::same(*inner.move, *expected.move);
  // Lets the outer search run to its full depth, which the node comparison in the test relies on.
  return false;
}

TEST(StopCheck, NestedBotMoveDuringASearchLeavesBothCorrect) {
  const Board outer = played_position(1, 0);
  Nested nested{played_position(3, 2)};
  const BotChoice got = choose_bot_move(outer, Player::A, 8, {nested_search, &nested});
  const ref::Choice expected = ref::choose(outer, Player::A, 8);
  // matched starts out true, so it proves something just when the check was called at least once.
  EXPECT_GT(nested.calls, 0);
  EXPECT_TRUE(nested.matched);
  EXPECT_EQ(got.nodes, expected.nodes);
  ASSERT_TRUE(got.move.has_value());
  EXPECT_TRUE(ref::same(*got.move, *expected.move));
  // And the thread's own table is usable again afterwards.
  const BotChoice again = choose_bot_move(nested.board, Player::B, 4);
  EXPECT_EQ(again.nodes, ref::choose(nested.board, Player::B, 4).nodes);
}

}  // namespace
}  // namespace kelmo
