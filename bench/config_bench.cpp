// Cost of refusing a configuration text nested far beyond the reader's
// nesting limit: the parse stops at the limit instead of paying libyaml's
// cost, which grows with the square of the flow nesting depth.
#include <string>

#include <benchmark/benchmark.h>

#include "src/config/config.h"

namespace {

// n unclosed '[': refused as "invalid type: sequence, expected struct Config".
void BM_ConfigDeepFlowNesting(benchmark::State& state) {
  const std::string text(std::size_t(state.range(0)), '[');
  for (auto _ : state) {
    auto config = tavi_voice::config::Config::from_yaml(text);
    if (config) state.SkipWithError("a nest of '[' was accepted");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ConfigDeepFlowNesting)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
