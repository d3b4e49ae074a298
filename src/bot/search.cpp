#include "bot/search.h"

#include <utility>

#include "bot/movegen.h"
#include "game/moves.h"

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

}  // namespace

Material evaluate(const Board& board, Player bot_player) {
  Material m{0, 0};
  for (const Cell& c : board.cells) {
    if (c.state == CellState::Empty) continue;
    const std::int32_t value = c.card_type == CardType::Figure ? kFigureValue : kNormalValue;
    (c.owner == bot_player ? m.own : m.opponent) += value;
  }
  return m;
}

namespace {

// Counts the node and polls the stop check now and then; true once the search must end.
bool enter_node(SearchContext& ctx) {
  if ((++ctx.nodes & kPollMask) == 0 && ctx.stop.should_stop != nullptr &&
      ctx.stop.should_stop(ctx.stop.context)) {
    ctx.stopped = true;
  }
  return ctx.stopped;
}

// A position's hash and both players' material, from one pass over its cells.
struct Summary {
  std::uint64_t hash;
  std::uint32_t material;  // A's in the low 16 bits, B's above
};

Summary summarize(const Board& board, const ZobristKeys& keys) {
  Summary s{0, 0};
  for (int i = 0; i < kCellCount; ++i) {
    const ZobristKeys::CellEntry& e = keys.by_cell[i][cell_bits(board.cells[i])];
    s.hash ^= e.key;
    s.material += e.material;
  }
  return s;
}

Material material_for(std::uint32_t packed, Player bot_player) {
  const auto a = static_cast<std::int32_t>(packed & 0xFFFF);
  const auto b = static_cast<std::int32_t>(packed >> kMaterialShiftB);
  return bot_player == Player::A ? Material{a, b} : Material{b, a};
}

// A node with no depth left: probe, then the win, loss or static score. Written apart from
// `search` so that a parent at depth 1 can score all its children in one pass after prefetching
// their table slots; it counts, probes and tests exactly as a node does, and never stores.
std::int32_t leaf_score(SearchContext& ctx, Summary summary, Player bot_player, std::int32_t alpha,
                        std::int32_t beta) {
  if (enter_node(ctx)) return 0;
  const ProbeResult probe = ctx.table.probe(summary.hash, 0, alpha, beta);
  if (probe.cutoff) return probe.score;
  const Material material = material_for(summary.material, bot_player);
  if (material.opponent == 0 && material.own != 0) return win_score(0);
  if (material.own == 0 && material.opponent != 0) return loss_score(0);
  return material.own - material.opponent;
}

struct Child {
  Board board;
  Summary summary;
};

// Built in place: copying a child after apply_move has written single bytes into it would read
// them back with wide loads, which stall until the byte stores retire.
void make_child(const SearchContext& ctx, const Board& parent, Move move, Child& child) {
  child.board = parent;
  apply_move(child.board, move);
  child.summary = summarize(child.board, ctx.keys);
  ctx.table.prefetch(child.summary.hash);
}

// Fail-soft update of the best score and the window; true when the window has closed.
bool take_score(bool maximizing, std::int32_t s, Move move, std::int32_t& best, Move& best_move,
                std::int32_t& alpha, std::int32_t& beta) {
  if (maximizing) {
    if (s > best) {
      best = s;
      best_move = move;
    }
    if (s > alpha) alpha = s;
  } else {
    if (s < best) {
      best = s;
      best_move = move;
    }
    if (s < beta) beta = s;
  }
  return alpha >= beta;
}

std::int32_t search(SearchContext& ctx, const Board& board, Summary summary, std::uint32_t depth,
                    bool maximizing, Player to_move, Player bot_player, std::int32_t alpha,
                    std::int32_t beta) {
  if (depth == 0) return leaf_score(ctx, summary, bot_player, alpha, beta);
  if (enter_node(ctx)) return 0;

  const std::int32_t alpha_in = alpha;
  const std::int32_t beta_in = beta;
  const ProbeResult probe = ctx.table.probe(summary.hash, depth, alpha, beta);
  if (probe.cutoff) return probe.score;
  alpha = probe.alpha;
  beta = probe.beta;

  const Material material = material_for(summary.material, bot_player);
  if (material.opponent == 0 && material.own != 0) return win_score(depth);
  if (material.own == 0 && material.opponent != 0) return loss_score(depth);
  const std::int32_t static_score = material.own - material.opponent;

  MoveList moves = legal_moves(board, to_move);
  if (moves.size == 0) return static_score;
  if (probe.first_move) {
    for (int i = 0; i < moves.size; ++i) {
      if (moves[i] == *probe.first_move) {
        std::swap(moves[0], moves[i]);
        break;
      }
    }
  }

  const Player next = opponent(to_move);
  std::int32_t best = maximizing ? kMaxStart : kMinStart;
  Move best_move = moves[0];
  if (depth == 1) {
    // Leaves: prepare every child first so all their slots are fetched from memory at once.
    Child children[kMaxMoves];
    for (int i = 0; i < moves.size; ++i)
      make_child(ctx, board, moves[i], children[i]);
    for (int i = 0; i < moves.size; ++i) {
      const std::int32_t s = leaf_score(ctx, children[i].summary, bot_player, alpha, beta);
      if (ctx.stopped) return 0;
      if (take_score(maximizing, s, moves[i], best, best_move, alpha, beta)) break;
    }
  } else {
    // One child ahead: the next child's slot is on its way while the current one is searched.
    Child pair[2];
    make_child(ctx, board, moves[0], pair[0]);
    for (int i = 0; i < moves.size; ++i) {
      const Child& current = pair[i & 1];
      if (i + 1 < moves.size) make_child(ctx, board, moves[i + 1], pair[(i + 1) & 1]);
      const std::int32_t s = search(ctx, current.board, current.summary, depth - 1, !maximizing,
                                    next, bot_player, alpha, beta);
      if (ctx.stopped) return 0;
      if (take_score(maximizing, s, moves[i], best, best_move, alpha, beta)) break;
    }
  }

  ctx.table.store(summary.hash, depth, best,
                  classify_bound(maximizing, best, alpha_in, beta_in, probe.alpha, probe.beta),
                  best_move);
  return best;
}

}  // namespace

std::int32_t minimax(SearchContext& ctx, const Board& board, std::uint32_t depth, bool maximizing,
                     Player to_move, Player bot_player, std::int32_t alpha, std::int32_t beta) {
  return search(ctx, board, summarize(board, ctx.keys), depth, maximizing, to_move, bot_player,
                alpha, beta);
}

std::int32_t minimax(const Board& board, std::uint32_t depth, bool maximizing, Player to_move,
                     Player bot_player, std::int32_t alpha, std::int32_t beta,
                     TranspositionTable& table) {
  SearchContext ctx{table, zobrist_keys(), StopCheck{}};
  return minimax(ctx, board, depth, maximizing, to_move, bot_player, alpha, beta);
}

}  // namespace kelmo
