// corvel_bench: what the network costs per generated frame at the shipped
// geometries, next to what the machine's BLAS alone needs for the same
// products. Takes Google Benchmark's flags (--benchmark_filter=...,
// --benchmark_repetitions=N, ...); prints the usual table, then a per-frame
// summary.
#include <cstdio>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/harness.h"
#include "bench/languages.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto languages = corvel_bench::embedded_languages();
  if (!languages) {
    fmt::print(stderr, "corvel_bench: {}\n", languages.error().to_string());
    return 1;
  }
  corvel_bench::register_network_benchmarks(*languages);
  corvel_bench::register_blas_benchmarks(*languages);
  corvel_bench::SummaryReporter reporter(*languages);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
