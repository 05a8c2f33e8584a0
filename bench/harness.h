// The benchmark harness: registration of the per-frame benchmarks under
// structured keys, their counters, and the closing summary that combines them
// (a frame's cost, the real-time factor, the ratio to the BLAS lower bound).
//
// Every benchmark measures wall time (the compute threads work while the
// calling thread waits) in milliseconds, sets the tensor library's compute
// thread count itself, and warms up before its timed loop.
//
// Registration happens on the main thread before the run; the reporter is
// called by Google Benchmark on that same thread.
//
//   register_frame_benchmark({Kind::products, Item::step, "english", 4}, [](benchmark::State& s) {
//     run_frames(s, 0.08, [&]() { return plan.run(); });
//   });
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/languages.h"
#include "tensor/tensor.h"

namespace corvel_bench {

// The benchmarked work: the network's own code, or its matrix products alone,
// through the tensor library's kernels or through OpenBLAS alone.
enum class Kind { network, products, openblas };
// One generation step, or the decoding of one latent frame.
enum class Item { step, decode };
// How the network holds its weights: both forms hold the same values (the
// seeded weights rounded to F16), as f32 or as F16. The product benchmarks
// are f32 only.
enum class Weights { f32, f16 };

struct BenchKey {
  Kind kind;
  Item item;
  std::string language;
  int threads;
  Weights weights = Weights::f32;
};

// Positions already in the flow LM's caches when a generation step is timed.
inline constexpr std::size_t CACHED_POSITIONS = 300;

// The compute thread counts every benchmark runs at.
inline constexpr int THREAD_COUNTS[] = {1, 4};

// Registers `body` as "<kind>_<item>/<language>/threads:<n>", or
// "<kind>_<item>/<language>/f16/threads:<n>" for F16 weights; the body is
// called with the thread count already set.
void register_frame_benchmark(const BenchKey& key,
                              std::function<void(benchmark::State&)> body);

// The timed loop of a benchmark whose iteration is one frame's work: `warmup`
// untimed calls, then one call per iteration. Sets the counters frame_ms and
// RTF (compute time / frame_seconds of audio). The first error stops the
// benchmark and is reported.
void run_frames(benchmark::State& state, double frame_seconds,
                const std::function<tensor::Result<void>()>& frame, int warmup = 3);

// Audio time of one latent frame of a language: 1 / frame_rate.
double frame_seconds(const BenchLanguage& language);

// Benchmarks of the products' lower bounds (blas_bound.cpp) and of the
// network (network.cpp), for every language at every thread count.
void register_blas_benchmarks(const std::vector<BenchLanguage>& languages);
void register_network_benchmarks(const std::vector<BenchLanguage>& languages);

// Console output as usual, and the per-frame summary table in Finalize().
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::vector<BenchLanguage> languages);
  void ReportRuns(const std::vector<Run>& reports) override;
  void Finalize() override;

 private:
  struct Times {
    double wall_ms, cpu_ms;  // per iteration
  };
  // The best repetition of a benchmark, by wall or by CPU time.
  std::optional<double> best(const BenchKey& key, bool cpu_clock) const;
  // One table of the best repetitions, by wall or by CPU time.
  void print_table(std::FILE* out, bool cpu_clock) const;
  // F16 weights against f32 ones: step, decode and frame, and their ratios.
  void print_weights_table(std::FILE* out) const;

  std::vector<BenchLanguage> languages_;
  // Per benchmark name, the times of each repetition.
  std::map<std::string, std::vector<Times>> times_;
};

}  // namespace corvel_bench
