// Google Benchmark programs for the core: the search by depth over the fixed positions (with
// searched nodes per second), and the pieces every node pays for.
//
// At exit the program prints the number of minimax calls made by all runs together, so an
// instruction count of the whole program under callgrind (collected inside choose_bot_move
// only) divides into instructions per searched node.
//
// The Zobrist keys come from a fixed seed (--key_seed=N, 1 unless given; --key_seed=random draws
// them as the module does): the nodes a search visits depend on the keys through the table's
// collisions, so only runs with the same seed compare the same work, also across builds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/positions.h"
#include "bot/bot.h"
#include "bot/movegen.h"
#include "bot/search.h"
#include "bot/testing_seams.h"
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

// The latency of consecutive calls on one thread, by depth, on one board or round-robin over many
// (as a server with many rooms calls): median, 99th and 99.9th percentiles and worst, in
// microseconds, over a fixed number of calls per run. The table's upkeep shows in the tail.
std::vector<BenchPosition> many_positions() {
  std::vector<BenchPosition> out;
  for (std::uint64_t seed = 100; seed < 164; ++seed)
    out.push_back(make_position(seed, static_cast<int>(seed % 5)));
  return out;
}

void BM_CallLatency(benchmark::State& state) {
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  const std::vector<BenchPosition> positions =
      state.range(1) == 1 ? std::vector<BenchPosition>{make_position(3, 2)} : many_positions();
  const std::size_t calls = depth <= 3 ? 5000 : depth <= 5 ? 1200 : depth == 6 ? 300 : 80;
  std::vector<double> micros(calls);
  for (auto _ : state) {
    for (std::size_t i = 0; i < calls; ++i) {
      const BenchPosition& p = positions[i % positions.size()];
      const auto start = std::chrono::steady_clock::now();
      const BotChoice c = choose_bot_move(p.board, p.to_move, depth);
      const auto stop = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(c.move);
      micros[i] = std::chrono::duration<double, std::micro>(stop - start).count();
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (calls - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = micros.back();
  state.counters["max_per_median"] = micros.back() / at(0.5);
}
BENCHMARK(BM_CallLatency)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {1, 64}})
    ->ArgNames({"depth", "boards"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_LegalMoves(benchmark::State& state) {
  const auto positions = bench_positions();
  for (auto _ : state) {
    for (const BenchPosition& p : positions) {
      MoveList l = bot_moves(p.board, p.to_move);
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
      benchmark::DoNotOptimize(testing_seams::position_hash(p.board, keys));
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
  // Taken out before Google Benchmark sees the flags, since it refuses any it does not know.
  const char* seed_text = "1";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--key_seed=", 11) == 0) {
      seed_text = argv[i] + 11;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (std::strcmp(seed_text, "random") != 0) {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(seed_text, &end, 10);
    if (*seed_text == '\0' || *end != '\0') {
      std::fprintf(stderr, "--key_seed takes a number or \"random\", not \"%s\"\n", seed_text);
      return 1;
    }
    kelmo::fix_zobrist_keys(seed);
  }
  std::fprintf(stderr, "zobrist key seed: %s\n", seed_text);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "searched nodes in total: %llu\n",
               static_cast<unsigned long long>(kelmo::bench::total_nodes));
  return 0;
}
