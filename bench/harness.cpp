/*
 * Names each benchmark from its structured key, sets the tensor library's thread count before
 * every call of its body, times one frame per iteration, and records per-iteration times by name
 * for the summary printed at Finalize. Lookups rebuild the name with key_name, so registration and
 * lookup always agree. Each cell is the fastest repetition; a frame is step plus decode, compared
 * with its products alone and with OpenBLAS. A missing measurement stays empty through sum and
 * ratio and prints as "-".
 */
#include "bench/harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>

#include <fmt/core.h>

#include "tensor/tensor.h"

namespace corvel_bench {
namespace {

// For example, {products, decode, "english", 4} gives "products_decode/english/threads:4", and an
// F16 network step at one thread gives "network_step/english/f16/threads:1"; kinds other than
// network and products print as openblas.
std::string key_name(const BenchKey& key) {
  const char* kind = key.kind == Kind::network    ? "network"
                     : key.kind == Kind::products ? "products"
                                                  : "openblas";
  return fmt::format("{}_{}/{}{}/threads:{}", kind, key.item == Item::step ? "step" : "decode",
                     key.language, key.weights == Weights::f16 ? "/f16" : "", key.threads);
}

// Targets of one compute thread, per language: milliseconds per frame.
std::optional<double> one_thread_target_ms(const std::string& language) {
  if (language == "english_18m_2026-10") return 4.0;
  if (language == "english") return 30.0;
  return std::nullopt;
}

// The network may cost at most this much more than its products alone.
constexpr double BLAS_RATIO_TARGET = 1.3;

// Formats are runtime strings because callers pass different precisions and suffixes.
std::string cell(std::optional<double> v, const char* format = "{:.3f}") {
  return v ? fmt::format(fmt::runtime(format), *v) : std::string("-");
}

// One missing item leaves the total empty instead of reporting half a frame.
std::optional<double> sum(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return *a + *b;
}

// A non-positive divisor gives empty instead of dividing; a 6.0 ms frame over 5.0 ms of products
// gives 1.2.
std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b <= 0.0) return std::nullopt;
  return *a / *b;
}

// F16 weights against f32 ones, one compute thread: the step at most this
// fraction of the f32 step (half the bytes to stream, some overhead left),
// and the decode no slower.
constexpr double F16_STEP_RATIO_TARGET = 0.6;
constexpr double F16_DECODE_RATIO_TARGET = 1.0;

}  // namespace

// The lambda holds copies, so it outlives the key. Wall time sets the iteration count because the
// compute threads' work is not on the calling thread's CPU clock.
void register_frame_benchmark(const BenchKey& key, std::function<void(benchmark::State&)> body) {
  const int threads = key.threads;
  benchmark::RegisterBenchmark(key_name(key).c_str(),
                               [threads, body](benchmark::State& state) {
                                 // Set on every call because benchmarks at other thread counts run
                                 // in the same process and change it between runs.
                                 tensor::set_num_threads(threads);
                                 body(state);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void run_frames(benchmark::State& state, double frame_seconds,
                const std::function<tensor::Result<void>()>& frame, int warmup) {
  // Untimed, so first-call costs stay out of the counters; an error here ends the benchmark before
  // timing starts.
  for (int i = 0; i < warmup; ++i) {
    if (auto ok = frame(); !ok) {
      state.SkipWithError(ok.error().to_string().c_str());
      return;
    }
  }
  using Clock = std::chrono::steady_clock;
  // One steady clock spans the whole loop: 0.5 s over 100 iterations is 5 ms per frame, and with
  // 0.08 s of audio per frame an RTF of 0.0625.
  const auto start = Clock::now();
  for (auto _ : state) {
    if (auto ok = frame(); !ok) {
      state.SkipWithError(ok.error().to_string().c_str());
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double per_frame = state.iterations() > 0 ? seconds / double(state.iterations()) : 0.0;
  state.counters["frame_ms"] = per_frame * 1e3;
  state.counters["RTF"] = per_frame / frame_seconds;
}

// A frame rate of 12.5 gives 0.08 s.
double frame_seconds(const BenchLanguage& language) {
  return 1.0 / language.config.mimi.frame_rate;
}

SummaryReporter::SummaryReporter(std::vector<BenchLanguage> languages)
    : languages_(std::move(languages)) {}

// Keeps only plain iteration runs, not repetition aggregates, and skips failed or empty ones; each
// kept run appends its per-iteration wall and CPU milliseconds under the registered name, then all
// reports go on to the console.
void SummaryReporter::ReportRuns(const std::vector<Run>& reports) {
  for (const Run& run : reports) {
    if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
    const double n = double(run.iterations);
    times_[run.run_name.function_name].push_back(
        {run.real_accumulated_time * 1e3 / n, run.cpu_accumulated_time * 1e3 / n});
  }
  ConsoleReporter::ReportRuns(reports);
}

// The minimum over repetitions on the chosen clock; empty when the name was never recorded, as for
// a filtered-out or failed benchmark.
std::optional<double> SummaryReporter::best(const BenchKey& key, bool cpu_clock) const {
  auto it = times_.find(key_name(key));
  if (it == times_.end() || it->second.empty()) return std::nullopt;
  double ms = cpu_clock ? it->second[0].cpu_ms : it->second[0].wall_ms;
  for (const Times& t : it->second) ms = std::min(ms, cpu_clock ? t.cpu_ms : t.wall_ms);
  return ms;
}

// Each row comes from six lookups (network, products and OpenBLAS, for step and decode) and is
// dropped only when all six are empty. RTF is frame over audio time and x RT its inverse: a 4 ms
// frame against 80 ms of audio gives 0.0500 and 20.0.
void SummaryReporter::print_table(std::FILE* out, bool cpu_clock) const {
  const char* row =
      "{:<20} {:>7} {:>8} {:>9} {:>9} {:>7} {:>7} {:>9} {:>6} {:>10} {:>6}  {}\n";
  fmt::print(out, fmt::runtime(row), "language", "threads", "step", "decode", "frame", "RTF",
             "x RT", "products", "ratio", "OpenBLAS", "ratio", "targets");
  for (const BenchLanguage& lang : languages_) {
    const double audio_ms = frame_seconds(lang) * 1e3;
    for (int threads : THREAD_COUNTS) {
      // The thread's CPU time is the frame's cost only when it did all the work.
      if (cpu_clock && threads != 1) continue;
      auto item = [&](Kind kind, Item item) {
        return best({kind, item, lang.name, threads}, cpu_clock);
      };
      auto step = item(Kind::network, Item::step), decode = item(Kind::network, Item::decode);
      auto products_step = item(Kind::products, Item::step);
      auto products_decode = item(Kind::products, Item::decode);
      auto openblas_step = item(Kind::openblas, Item::step);
      auto openblas_decode = item(Kind::openblas, Item::decode);
      if (!step && !decode && !products_step && !products_decode && !openblas_step &&
          !openblas_decode)
        continue;  // filtered out
      auto frame = sum(step, decode);
      auto products = sum(products_step, products_decode);
      auto openblas = sum(openblas_step, openblas_decode);
      auto products_ratio = ratio(frame, products), openblas_ratio = ratio(frame, openblas);
      std::optional<double> rtf, speed;
      if (frame) {
        rtf = *frame / audio_ms;
        speed = audio_ms / *frame;
      }
      std::string targets;
      // The frame target is judged only at one thread and only when both items were measured.
      if (auto target = one_thread_target_ms(lang.name); target && threads == 1 && frame)
        targets += fmt::format("frame <= {:g} ms {}; ", *target,
                               *frame <= *target ? "met" : "MISSED");
      if (openblas_ratio)
        targets += fmt::format("OpenBLAS ratio <= {:g} {}", BLAS_RATIO_TARGET,
                               *openblas_ratio <= BLAS_RATIO_TARGET ? "met" : "MISSED");
      fmt::print(out, fmt::runtime(row), lang.name, threads, cell(step), cell(decode), cell(frame),
                 cell(rtf, "{:.4f}"), cell(speed, "{:.1f}"), cell(products),
                 cell(products_ratio, "{:.2f}"), cell(openblas), cell(openblas_ratio, "{:.2f}"),
                 targets);
      // The per-item ratio lines follow only when a network item was measured.
      if (step || decode)
        fmt::print(out,
                   "{:<20} {:>7} {:>8} {:>9}  per item: network / products\n"
                   "{:<20} {:>7} {:>8} {:>9}  per item: network / OpenBLAS\n",
                   "", "", cell(ratio(step, products_step), "{:.2f}x"),
                   cell(ratio(decode, products_decode), "{:.2f}x"), "", "",
                   cell(ratio(step, openblas_step), "{:.2f}x"),
                   cell(ratio(decode, openblas_decode), "{:.2f}x"));
    }
  }
}

// A row needs an F16 item; ratios are F16 over f32, and targets are judged at one thread only: a 3
// ms F16 step against a 6 ms f32 step gives 0.50, which meets the 0.6 target.
void SummaryReporter::print_weights_table(std::FILE* out) const {
  const char* row = "{:<20} {:>7} {:>9} {:>9} {:>6} {:>10} {:>10} {:>6} {:>9} {:>9} {:>6}  {}\n";
  fmt::print(out, fmt::runtime(row), "language", "threads", "step f32", "step f16", "ratio",
             "decode f32", "decode f16", "ratio", "frame f32", "frame f16", "ratio", "targets");
  for (const BenchLanguage& lang : languages_)
    for (int threads : THREAD_COUNTS) {
      auto item = [&](Item item, Weights weights) {
        return best({Kind::network, item, lang.name, threads, weights}, false);
      };
      const auto step32 = item(Item::step, Weights::f32), step16 = item(Item::step, Weights::f16);
      const auto decode32 = item(Item::decode, Weights::f32);
      const auto decode16 = item(Item::decode, Weights::f16);
      if (!step16 && !decode16) continue;  // filtered out
      const auto frame32 = sum(step32, decode32), frame16 = sum(step16, decode16);
      const auto step_ratio = ratio(step16, step32), decode_ratio = ratio(decode16, decode32);
      std::string targets;
      if (threads == 1 && step_ratio)
        targets += fmt::format("step <= {:g}x {}; ", F16_STEP_RATIO_TARGET,
                               *step_ratio <= F16_STEP_RATIO_TARGET ? "met" : "MISSED");
      if (threads == 1 && decode_ratio)
        targets += fmt::format("decode <= {:g}x {}", F16_DECODE_RATIO_TARGET,
                               *decode_ratio <= F16_DECODE_RATIO_TARGET ? "met" : "MISSED");
      fmt::print(out, fmt::runtime(row), lang.name, threads, cell(step32), cell(step16),
                 cell(step_ratio, "{:.2f}"), cell(decode32), cell(decode16),
                 cell(decode_ratio, "{:.2f}"), cell(frame32), cell(frame16),
                 cell(ratio(frame16, frame32), "{:.2f}"), targets);
    }
}

// The base class finishes first so the console table is complete; the legend, load average,
// wall-time table, one-thread CPU-time table and weights table follow, then a flush.
void SummaryReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::FILE* out = stdout;
  fmt::print(out,
             "\nPer frame, in ms, best repetition. step: one generation step with {} positions in "
             "the caches; decode: one latent frame through the decoder; frame: step + decode; "
             "products: their matrix products alone through the tensor library (step + decode); "
             "OpenBLAS: the same products through OpenBLAS alone, the lower bound this "
             "machine's BLAS sets; ratio: frame / that sum; x RT: times faster than real "
             "time.\n",
             CACHED_POSITIONS);
  double load[1] = {0.0};
  // getloadavg returns how many samples it filled, so the line appears only when the one requested
  // was read.
  if (getloadavg(load, 1) == 1)
    fmt::print(out, "Load average at the end: {:.2f} on {} processors.\n", load[0],
               std::thread::hardware_concurrency());
  fmt::print(out, "\nWall time:\n");
  print_table(out, false);
  fmt::print(out,
             "\nOne compute thread, CPU time of the benchmark thread (what the frame costs when "
             "it need not wait for a processor):\n");
  print_table(out, true);
  fmt::print(out,
             "\nF16 weights against f32 weights of the same values (the seeded weights rounded "
             "to F16), network only, wall time; ratio: F16 / f32:\n");
  print_weights_table(out);
  std::fflush(out);
}

}  // namespace corvel_bench
