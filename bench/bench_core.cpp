// Google Benchmark programs for the core: the search by depth over the fixed positions (with
// searched nodes per second), and the pieces every node pays for.
//
// At exit the program prints the number of minimax calls made by all runs together, so an
// instruction count of the whole program under callgrind (collected inside choose_bot_move
// only) divides into instructions per searched node.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/positions.h"
#include "bot/bot.h"
#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/tt.h"
#include "game/render.h"

namespace kelmo::bench {
namespace {

std::uint64_t total_nodes = 0;

void BM_BotMove(benchmark::State& state) {
  const auto positions = bench_positions();
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    for (const BenchPosition& p : positions) {
      const BotChoice c = choose_bot_move(p.board, p.to_move, depth);
      benchmark::DoNotOptimize(c.move);
      nodes += c.nodes;
    }
  }
  total_nodes += nodes;
  state.counters["nodes_per_call"] =
      benchmark::Counter(static_cast<double>(nodes) / static_cast<double>(positions.size()),
                         benchmark::Counter::kAvgIterations);
  state.counters["nodes_per_s"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BotMove)->DenseRange(1, 10)->Unit(benchmark::kMicrosecond);

void BM_LegalMoves(benchmark::State& state) {
  const auto positions = bench_positions();
  for (auto _ : state) {
    for (const BenchPosition& p : positions) {
      MoveList l = legal_moves(p.board, p.to_move);
      benchmark::DoNotOptimize(l);
    }
  }
}
BENCHMARK(BM_LegalMoves);

void BM_PositionHash(benchmark::State& state) {
  const auto positions = bench_positions();
  const ZobristKeys& keys = zobrist_keys();
  for (auto _ : state) {
    for (const BenchPosition& p : positions)
      benchmark::DoNotOptimize(position_hash(p.board, keys));
  }
}
BENCHMARK(BM_PositionHash);

void BM_Render(benchmark::State& state) {
  const auto positions = bench_positions();
  for (auto _ : state) {
    BoardText t = render_board(positions[3].board);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Render);

}  // namespace
}  // namespace kelmo::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "searched nodes in total: %llu\n",
               static_cast<unsigned long long>(kelmo::bench::total_nodes));
  return 0;
}
