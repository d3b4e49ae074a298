// The search works on the packed form of a position of movegen.h: a move is an XOR mask, and
// the hash and the static score of a position are three look-ups, one per byte of its lanes
// (search_tables.h). The hash is still computed from the whole position at every node; it is
// the same value position_hash gives.
#include "bot/search.h"

#include <array>
#include <bit>
#include <utility>

#include "bot/movegen.h"
#include "bot/search_tables.h"

namespace kelmo {
namespace {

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

// The table's move, when it is among the node's moves, goes first; the one it displaces takes
// its place.
// Returns the index it came from (0 when it is not there).
int put_first(PackedMoves& list, std::uint32_t code) {
  for (int i = 0; i < list.size; ++i) {
    if (list.codes[i] == code) {
      std::swap(list.codes[0], list.codes[i]);
      std::swap(list.flips[0], list.flips[i]);
      return i;
    }
  }
  return 0;
}

struct Run {
  SearchContext& ctx;
  SearchTables tables;
};

// Counts the node and polls the stop check now and then; true once the search must end.
inline bool enter_node(SearchContext& ctx) {
  if ((++ctx.nodes & kPollMask) == 0 && ctx.stop.should_stop != nullptr &&
      ctx.stop.should_stop(ctx.stop.context)) {
    ctx.stopped = true;
  }
  return ctx.stopped;
}

// True when exactly one side has cards left; `score` is then the win or loss score.
inline bool decided(const SearchTables& t, Lanes p, std::uint32_t depth, std::int32_t& score) {
  const Lanes cards = (p | p >> kDownShift) & kUpLane;
  const bool own = (cards & t.bot_cards) != 0;
  const bool other = (cards & t.other_cards) != 0;
  if (own == other) return false;
  score = own ? win_score(depth) : loss_score(depth);
  return true;
}

// A node with no depth left: probe, then the win, loss or static score; never stored.
inline std::int32_t leaf_score(Run& run, Lanes p, PositionSummary s, std::int32_t alpha,
                               std::int32_t beta) {
  if (enter_node(run.ctx)) return 0;
  std::int32_t score;
  std::uint32_t first;
  if (run.ctx.table.probe_packed(s.hash, 0, alpha, beta, score, first)) return score;
  if (decided(run.tables, p, 0, score)) return score;
  return s.score;
}

// Fail-soft update of the best score and the window; true when the window has closed.
template <bool kMax>
inline bool take_score(std::int32_t s, std::uint32_t code, std::int32_t& best,
                       std::uint32_t& best_code, std::int32_t& alpha, std::int32_t& beta) {
  if (kMax) {
    if (s > best) {
      best = s;
      best_code = code;
    }
    if (s > alpha) alpha = s;
  } else {
    if (s < best) {
      best = s;
      best_code = code;
    }
    if (s < beta) beta = s;
  }
  return alpha >= beta;
}

// A node with one ply left; its children are leaves, scored here. All their slots are requested
// from memory before the first is read, since a leaf does little else than wait for its slot.
// (Starting them before the node's own probe was measured: the probe ends so many of these
// nodes that the wasted generation costs more than the overlap gains.)
template <bool kMax>
std::int32_t search_frontier(Run& run, Lanes p, PositionSummary summary, Player to_move,
                             std::int32_t alpha, std::int32_t beta) {
  SearchContext& ctx = run.ctx;
  if (enter_node(ctx)) return 0;

  const std::int32_t alpha_in = alpha;
  const std::int32_t beta_in = beta;
  std::int32_t score;
  std::uint32_t first = TranspositionTable::kNoMove;
  if (ctx.table.probe_packed(summary.hash, 1, alpha, beta, score, first)) return score;
  const std::int32_t alpha_p = alpha;
  const std::int32_t beta_p = beta;
  if (decided(run.tables, p, 1, score)) return score;

  PackedMoves moves;
  generate(moves, run.tables.cards, p, to_move);
  std::array<Lanes, kMaxBotMoves> child;
  std::array<PositionSummary, kMaxBotMoves> child_summary;
  for (int i = 0; i < moves.size; ++i) {
    child[i] = p ^ moves.flips[i];
    child_summary[i] = run.tables.summarize(child[i]);
    ctx.table.prefetch(child_summary[i].hash);
  }
  if (moves.size == 0) return summary.score;
  if (first != TranspositionTable::kNoMove) {
    const int from = put_first(moves, first);
    std::swap(child[0], child[from]);
    std::swap(child_summary[0], child_summary[from]);
  }

  std::int32_t best = kMax ? kMaxStart : kMinStart;
  std::uint32_t best_code = moves.codes[0];
  for (int i = 0; i < moves.size; ++i) {
    const std::int32_t s = leaf_score(run, child[i], child_summary[i], alpha, beta);
    if (ctx.stopped) return 0;
    if (take_score<kMax>(s, moves.codes[i], best, best_code, alpha, beta)) break;
  }
  ctx.table.store_packed(summary.hash, 1, best,
                         classify_bound(kMax, best, alpha_in, beta_in, alpha_p, beta_p), best_code);
  return best;
}

template <bool kMax>
std::int32_t search(Run& run, Lanes p, PositionSummary summary, std::uint32_t depth, Player to_move,
                    std::int32_t alpha, std::int32_t beta) {
  if (depth == 0) return leaf_score(run, p, summary, alpha, beta);
  if (depth == 1) return search_frontier<kMax>(run, p, summary, to_move, alpha, beta);
  SearchContext& ctx = run.ctx;
  if (enter_node(ctx)) return 0;

  const std::int32_t alpha_in = alpha;
  const std::int32_t beta_in = beta;
  std::int32_t score;
  std::uint32_t first = TranspositionTable::kNoMove;
  if (ctx.table.probe_packed(summary.hash, depth, alpha, beta, score, first)) return score;
  const std::int32_t alpha_p = alpha;
  const std::int32_t beta_p = beta;

  if (decided(run.tables, p, depth, score)) return score;

  PackedMoves moves;
  generate(moves, run.tables.cards, p, to_move);
  if (moves.size == 0) return summary.score;
  if (first != TranspositionTable::kNoMove) put_first(moves, first);

  const Player next = opponent(to_move);
  std::int32_t best = kMax ? kMaxStart : kMinStart;
  std::uint32_t best_code = moves.codes[0];
  // One child ahead: the next child's slot is on its way while the current one is searched.
  Lanes child = p ^ moves.flips[0];
  PositionSummary child_summary = run.tables.summarize(child);
  ctx.table.prefetch(child_summary.hash);
  for (int i = 0; i < moves.size; ++i) {
    const Lanes current = child;
    const PositionSummary current_summary = child_summary;
    if (i + 1 < moves.size) {
      child = p ^ moves.flips[i + 1];
      child_summary = run.tables.summarize(child);
      ctx.table.prefetch(child_summary.hash);
    }
    const std::int32_t s =
        search<!kMax>(run, current, current_summary, depth - 1, next, alpha, beta);
    if (ctx.stopped) return 0;
    if (take_score<kMax>(s, moves.codes[i], best, best_code, alpha, beta)) break;
  }

  ctx.table.store_packed(summary.hash, depth, best,
                         classify_bound(kMax, best, alpha_in, beta_in, alpha_p, beta_p), best_code);
  return best;
}

}  // namespace

std::int32_t minimax(SearchContext& ctx, const Board& board, std::uint32_t depth, bool maximizing,
                     Player to_move, Player bot_player, std::int32_t alpha, std::int32_t beta) {
  Run run{ctx, SearchTables(board, bot_player)};
  const Lanes p = lanes_of(board);
  const PositionSummary s = run.tables.summarize(p);
  return maximizing ? search<true>(run, p, s, depth, to_move, alpha, beta)
                    : search<false>(run, p, s, depth, to_move, alpha, beta);
}

std::int32_t minimax(const Board& board, std::uint32_t depth, bool maximizing, Player to_move,
                     Player bot_player, std::int32_t alpha, std::int32_t beta,
                     TranspositionTable& table) {
  SearchContext ctx{table, zobrist_keys(), StopCheck{}};
  return minimax(ctx, board, depth, maximizing, to_move, bot_player, alpha, beta);
}

BotChoice search_bot_move(SearchContext& ctx, const Board& board, Player player,
                          std::uint32_t depth) {
  BotChoice choice;
  Run run{ctx, SearchTables(board, player)};
  const Lanes root = lanes_of(board);
  const Player other = opponent(player);
  std::uint32_t previous = TranspositionTable::kNoMove;
  for (std::uint32_t d = 1; d != 0 && d <= depth; ++d) {
    PackedMoves moves;
    generate(moves, run.tables.cards, root, player);
    if (moves.size == 0) break;
    if (previous != TranspositionTable::kNoMove) put_first(moves, previous);
    std::int32_t best = kRootStart;
    std::uint32_t best_code = moves.codes[0];
    for (int i = 0; i < moves.size; ++i) {
      const Lanes child = root ^ moves.flips[i];
      const std::int32_t s = search<false>(run, child, run.tables.summarize(child), d - 1, other,
                                           kMaxStart, kMinStart);
      if (ctx.stopped) {
        choice.interrupted = true;
        choice.nodes = ctx.nodes;
        return choice;
      }
      if (s > best) {
        best = s;
        best_code = moves.codes[i];
      }
    }
    previous = best_code;
    if (best > kForcedWin) break;
  }
  if (previous != TranspositionTable::kNoMove)
    choice.move = TranspositionTable::unpack_move(previous);
  choice.nodes = ctx.nodes;
  return choice;
}

}  // namespace kelmo
