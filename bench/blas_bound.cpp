// The matrix products of a generation step and of a frame decode, alone, at
// each language's geometry: through the tensor library's kernels, and through
// OpenBLAS alone.
#include <map>
#include <memory>

#include "bench/harness.h"
#include "bench/product_plan.h"

namespace corvel_bench {
namespace {

// Plans are built on first use and kept: the benchmark body runs several
// times while Google Benchmark sizes its loop.
ProductPlan& plan_for(const BenchLanguage& lang, Item item) {
  static std::map<std::pair<std::string, Item>, std::unique_ptr<ProductPlan>> plans;
  auto& slot = plans[{lang.name, item}];
  if (!slot) {
    slot = std::make_unique<ProductPlan>(
        item == Item::step ? generation_step_products(lang.config.flow_lm, CACHED_POSITIONS,
                                                      flow_passes(lang.config))
                           : frame_decode_products(lang.config.mimi));
  }
  return *slot;
}

void run_plan(benchmark::State& state, const BenchLanguage& lang, Item item,
              bool openblas_only) {
  ProductPlan& plan = plan_for(lang, item);
  run_frames(state, frame_seconds(lang),
             [&plan, openblas_only]() { return plan.run(openblas_only); });
  state.counters["GFLOP"] =
      benchmark::Counter(plan.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["calls"] = double(plan.calls());
  state.counters["MB"] = plan.megabytes();
}

}  // namespace

void register_blas_benchmarks(const std::vector<BenchLanguage>& languages) {
  for (Kind kind : {Kind::products, Kind::openblas})
    for (const BenchLanguage& lang : languages)
      for (Item item : {Item::step, Item::decode})
        for (int threads : THREAD_COUNTS)
          register_frame_benchmark({kind, item, lang.name, threads},
                                   [lang, item, kind](benchmark::State& state) {
                                     run_plan(state, lang, item, kind == Kind::openblas);
                                   });
}

}  // namespace corvel_bench
