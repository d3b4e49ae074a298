// Why the search is shaped as it is: the bot's move, its node count and the table it leaves are
// pinned, node for node, by a plain step-by-step rendering of the algorithm
// (tests/cpp/test_search_reference.cpp), for every position and window there. Any change here
// that alters one probe, one store or the order of one move changes a count the reference checks.
// So these look like choices but are fixed:
// - Minimax with a max/min flag, every score from the bot's side, not negamax. The table holds
//   bot-side scores that any node reads as they are, and the bounds are classified against
//   different windows at the two kinds of node (classify_bound, tt.h): a maximizing node's upper
//   bound against the window it received, its lower bound against the window after its probe,
//   and the mirror at a minimizing node. Negamax would flip signs and bounds.
// - The hash ignores the side to move (tt.h says why).
// - Leaves probe the table: a node with no depth left is counted, probed (a hit returns the
//   stored score, or narrows the window) and checked for a decided game before its static score
//   is taken; it is never stored. Every node opens in that order: count, probe, win or loss.
// - The root is never counted, probed or stored, and searches every move with the full window
//   (kNegInfinity, kPosInfinity): no cut between root moves, and of equal scores the earlier move
//   stays.
// - The table's move, even from an entry too shallow to use, is swapped to the front, and the
//   move it displaces takes its place; the deepening does the same with the previous
//   iteration's best. The rest keep the generator's order (movegen.h).
// - Fail-soft: a node returns its best even outside the window, and stores it with its bound; a
//   node whose side has no move returns its static score and stores nothing.
// - Win and loss scores grow with the remaining depth; one table serves all iterations of a call
//   and starts empty for each call; the deepening ends after an iteration that found a forced
//   win (kForcedWin).
//
// The search works on the packed form of a position of movegen.h: a move is an XOR mask, and
// the hash and the static score of a position are three look-ups, one per byte of its lanes
// (search_tables.h). The hash is still computed from the whole position at every node; it is
// the same value the plain hash gives (testing_seams.h).
//
// Every node opens the same way (count, probe, win or loss) and closes the same way (store with
// its bound); nodes with one ply left score their children, the leaves, themselves.
#include "bot/search.h"

#include <array>
#include <utility>

#include "bot/testing_seams.h"

namespace kelmo {
namespace {

using Table = TranspositionTable;

// Signals are looked at every 2^16 nodes: often enough for Ctrl-C to feel immediate, rare
// enough to cost nothing measurable.
constexpr std::uint64_t kPollMask = (std::uint64_t{1} << 16) - 1;

// Win and loss scores grow with the remaining depth; unsigned arithmetic keeps a depth near
// 2^32 from overflowing (such a search never gets that deep, but the type allows it).
std::int32_t win_score(std::uint32_t depth) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(kWinScore) + depth);
}
std::int32_t loss_score(std::uint32_t depth) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(kWinScore) - depth);
}

// What every node of one search reads: the running context and the position tables.
struct ActiveSearch {
  SearchContext& ctx;
  SearchTables tables;
};

// The table's move, when it is among the node's moves, goes first; the one it displaces takes
// its place.
void put_first(PackedMoves& list, std::uint32_t code) {
  for (int i = 0; i < list.size; ++i) {
    if (list.codes[i] == code) {
      std::swap(list.codes[0], list.codes[i]);
      std::swap(list.flips[0], list.flips[i]);
      return;
    }
  }
}

// Counts the node and polls the stop check now and then; true once the search must end. Once
// it has fired no node is entered again, since every caller then returns at once.
inline bool stop_at_node(SearchContext& ctx) {
  if ((++ctx.nodes & kPollMask) != 0) return false;
  ctx.stopped = ctx.stop.should_stop != nullptr && ctx.stop.should_stop(ctx.stop.context);
  return ctx.stopped;
}

// The opening of every node: count it, probe the table (which may narrow the window and name
// a move to try first), then the win or loss score when exactly one side has cards left. True
// when the node ends here with `score` (0 when the search was stopped).
inline bool node_ends(ActiveSearch& s, PositionSummary summary, std::uint32_t depth,
                      std::int32_t& alpha, std::int32_t& beta, std::int32_t& score,
                      std::uint32_t& first) {
  if (stop_at_node(s.ctx)) {
    score = 0;
    return true;
  }
  if (s.ctx.table.probe(summary.hash, depth, alpha, beta, score, first)) return true;
  if (!summary.decided()) return false;
  score = summary.bot_has_cards() ? win_score(depth) : loss_score(depth);
  return true;
}

// The closing of every node that searched a move. The loop of a maximizing node changes only
// alpha and that of a minimizing node only beta, so the other end is still the probe's.
template <bool kMax>
inline void store_node(ActiveSearch& s, std::uint64_t hash, std::uint32_t depth, std::int32_t best,
                       std::uint32_t best_code, std::int32_t alpha_in, std::int32_t beta_in,
                       std::int32_t alpha, std::int32_t beta) {
  s.ctx.table.store(hash, depth, best, classify_bound(kMax, best, alpha_in, beta_in, alpha, beta),
                    best_code);
}

// Fail-soft update of the best score and the window; true when the window has closed. Written
// as selects, not a branch: whether a leaf improves on the best so far is a coin toss to the
// branch predictor.
template <bool kMax>
inline bool take_score(std::int32_t score, std::uint32_t code, std::int32_t& best,
                       std::uint32_t& best_code, std::int32_t& alpha, std::int32_t& beta) {
  const bool better = kMax ? score > best : score < best;
  best_code = better ? code : best_code;
  best = better ? score : best;
  if (kMax) {
    if (score > alpha) alpha = score;
  } else {
    if (score < beta) beta = score;
  }
  return alpha >= beta;
}

// A node with no depth left: the opening, then the static score; never stored.
inline std::int32_t leaf_score(ActiveSearch& s, PositionSummary summary, std::int32_t alpha,
                               std::int32_t beta) {
  std::int32_t score;
  std::uint32_t first;
  if (node_ends(s, summary, 0, alpha, beta, score, first)) return score;
  return summary.score();
}

// A node with one ply left; its children are leaves, scored here. A leaf does little else than
// wait for its slot, so every leaf's slot is requested before the first is scored, and the table
// move's even before the moves are generated. That summarizes leaves that a cut-off never visits
// (more instructions per node than requesting two or four ahead), but in cycles it measured the
// fastest: the first leaves of a node are most of those visited, and their slots were the ones
// that still arrived late. (Starting them before the node's own probe was measured too: the probe
// ends so many of these nodes that the wasted generation costs more than the overlap gains.)
template <bool kMax>
std::int32_t search_frontier(ActiveSearch& s, Lanes p, PositionSummary summary, Player to_move,
                             std::int32_t alpha, std::int32_t beta) {
  const std::int32_t alpha_in = alpha;
  const std::int32_t beta_in = beta;
  std::int32_t score;
  std::uint32_t first = Table::kNoMove;
  if (node_ends(s, summary, 1, alpha, beta, score, first)) return score;
  if (first != Table::kNoMove)
    s.ctx.table.prefetch(s.tables.summarize(p ^ move_flip(p, first)).hash);

  PackedMoves moves;
  generate(moves, s.tables.cards, p, to_move);
  if (moves.size == 0) return summary.score();
  if (first != Table::kNoMove) put_first(moves, first);
  std::array<PositionSummary, kMaxBotMoves> child_summary;
  for (int i = 0; i < moves.size; ++i) {
    child_summary[i] = s.tables.summarize(p ^ moves.flips[i]);
    s.ctx.table.prefetch(child_summary[i].hash);
  }

  std::int32_t best = kMax ? kNegInfinity : kPosInfinity;
  std::uint32_t best_code = moves.codes[0];
  for (int i = 0; i < moves.size; ++i) {
    const std::int32_t v = leaf_score(s, child_summary[i], alpha, beta);
    if (s.ctx.stopped) return 0;
    if (take_score<kMax>(v, moves.codes[i], best, best_code, alpha, beta)) break;
  }
  store_node<kMax>(s, summary.hash, 1, best, best_code, alpha_in, beta_in, alpha, beta);
  return best;
}

template <bool kMax>
std::int32_t search(ActiveSearch& s, Lanes p, PositionSummary summary, std::uint32_t depth,
                    Player to_move, std::int32_t alpha, std::int32_t beta) {
  // Called with at least one ply left: depth 0 is a leaf, scored by its parent.
  if (depth == 1) return search_frontier<kMax>(s, p, summary, to_move, alpha, beta);
  const std::int32_t alpha_in = alpha;
  const std::int32_t beta_in = beta;
  std::int32_t score;
  std::uint32_t first = Table::kNoMove;
  if (node_ends(s, summary, depth, alpha, beta, score, first)) return score;
  // As at the frontier, the table move's slot is on its way while the moves are generated.
  if (first != Table::kNoMove)
    s.ctx.table.prefetch(s.tables.summarize(p ^ move_flip(p, first)).hash);

  PackedMoves moves;
  generate(moves, s.tables.cards, p, to_move);
  if (moves.size == 0) return summary.score();
  if (first != Table::kNoMove) put_first(moves, first);

  const Player next = opponent(to_move);
  std::int32_t best = kMax ? kNegInfinity : kPosInfinity;
  std::uint32_t best_code = moves.codes[0];
  // One child ahead: the next child's slot is on its way while the current one is searched.
  Lanes child = p ^ moves.flips[0];
  PositionSummary child_summary = s.tables.summarize(child);
  s.ctx.table.prefetch(child_summary.hash);
  for (int i = 0; i < moves.size; ++i) {
    const Lanes current = child;
    const PositionSummary current_summary = child_summary;
    if (i + 1 < moves.size) {
      child = p ^ moves.flips[i + 1];
      child_summary = s.tables.summarize(child);
      s.ctx.table.prefetch(child_summary.hash);
    }
    const std::int32_t v = search<!kMax>(s, current, current_summary, depth - 1, next, alpha, beta);
    if (s.ctx.stopped) return 0;
    if (take_score<kMax>(v, moves.codes[i], best, best_code, alpha, beta)) break;
  }
  store_node<kMax>(s, summary.hash, depth, best, best_code, alpha_in, beta_in, alpha, beta);
  return best;
}

// The bot's side maximizes, the other minimizes.
std::int32_t search_from(ActiveSearch& s, Lanes p, std::uint32_t depth, Player to_move,
                         std::int32_t alpha, std::int32_t beta) {
  const PositionSummary summary = s.tables.summarize(p);
  if (depth == 0) return leaf_score(s, summary, alpha, beta);
  return static_cast<int>(to_move) == s.tables.bot
             ? search<true>(s, p, summary, depth, to_move, alpha, beta)
             : search<false>(s, p, summary, depth, to_move, alpha, beta);
}

}  // namespace

std::int32_t testing_seams::minimax(SearchContext& ctx, const SearchTables& tables, Lanes p,
                                    std::uint32_t depth, Player to_move, std::int32_t alpha,
                                    std::int32_t beta) {
  ActiveSearch s{ctx, tables};
  return search_from(s, p, depth, to_move, alpha, beta);
}

// The root is never probed, stored or scored itself: each of its moves is searched with the
// full window, and of equal scores the earlier move stays.
BotChoice search_bot_move(SearchContext& ctx, const Board& board, Player player,
                          std::uint32_t depth) {
  BotChoice choice;
  ActiveSearch s{ctx, SearchTables(board, player)};
  const Lanes root = packed_position(board);
  const Player other = opponent(player);
  std::uint32_t previous = Table::kNoMove;
  for (std::uint32_t d = 1; d != 0 && d <= depth; ++d) {
    PackedMoves moves;
    generate(moves, s.tables.cards, root, player);
    if (moves.size == 0) break;
    if (previous != Table::kNoMove) put_first(moves, previous);
    std::int32_t best = kRootStart;
    std::uint32_t best_code = moves.codes[0];
    for (int i = 0; i < moves.size; ++i) {
      const std::int32_t v =
          search_from(s, root ^ moves.flips[i], d - 1, other, kNegInfinity, kPosInfinity);
      if (ctx.stopped) {
        choice.interrupted = true;
        choice.nodes = ctx.nodes;
        return choice;
      }
      if (v > best) {
        best = v;
        best_code = moves.codes[i];
      }
    }
    previous = best_code;
    if (best > kForcedWin) break;
  }
  if (previous != Table::kNoMove) choice.move = move_of_code(previous);
  choice.nodes = ctx.nodes;
  return choice;
}

}  // namespace kelmo
