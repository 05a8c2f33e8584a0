#include "bench/synthesis/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "common/log.h"
#include "src/model/synthesis.h"
#include "tensor/block_cache.h"
#include "tensor/tensor.h"
#include "tests/support/synthesis_fixture.h"

namespace corvel_synthesis_bench {

using tavi_voice::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Positions of the cached voice in every layer: a prompt of 10 s at 12.5
// frames per second.
constexpr std::size_t VOICE_POSITIONS = 125;
// Far below the threshold: no step ever ends the speech.
constexpr float EOS_BIAS_OFF = -50.0f;

// A "Vm...:" line of /proc/self/status, in MiB.
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) {
      std::istringstream fields(line.substr(key.size()));
      double kib = 0;
      fields >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

double peak_rss_mib() { return status_mib("VmHWM:"); }
double rss_mib() { return status_mib("VmRSS:"); }

// Starts the peak over from the current resident size (Linux 4.0 and later).
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// User and system time of every thread of this process.
double process_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Notes when the first chunk's prompt has ended: the driver logs "Prompting
// text took" right after it.
class PromptClock final : public tavi_voice::log::Logger {
 public:
  bool enabled(tavi_voice::log::Level level, std::string_view) const override {
    return level == tavi_voice::log::Level::Info;
  }
  void log(tavi_voice::log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    constexpr std::string_view prefix = "Prompting text took ";
    if (first_prompt_ || !message.starts_with(prefix)) return;
    first_prompt_ = Clock::now();
    prompt_ms_ = std::atof(std::string(message.substr(prefix.size())).c_str());
  }
  void reset() {
    std::lock_guard lock(mutex_);
    first_prompt_.reset();
  }
  std::optional<Clock::time_point> first_prompt() const {
    std::lock_guard lock(mutex_);
    return first_prompt_;
  }
  double prompt_ms() const {
    std::lock_guard lock(mutex_);
    return prompt_ms_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> first_prompt_;
  double prompt_ms_ = 0;
};

}  // namespace

std::string long_text() {
  static const char* const sentences[] = {
      "The morning train left the station a few minutes late, and nobody seemed to mind.",
      "Along the river the fog lifted slowly, showing the old mill and its broken wheel.",
      "She counted the boxes twice, wrote the number on a card, and put it in her pocket.",
      "When the rain stopped, the children ran outside to look for frogs in the ditch.",
      "Our plan was simple: leave early, keep to the coast road, and stop for lunch at noon.",
      "He had read the letter three times before he understood what it was asking of him.",
      "In the evening the market closed, the lights went out, and the square fell quiet.",
      "Nobody knew who had planted the apple tree, but everyone picked its fruit in autumn.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 4000; ++i) {
    if (!text.empty()) text += ' ';
    text += sentences[i % std::size(sentences)];
  }
  text.resize(4000);
  return text;
}

std::string Measurement::to_line() const {
  return fmt::format("{:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f}",
                     first_block_ms, first_prompt_ms, prompt_only_ms, compute_s, audio_s, cpu_s,
                     synthesis_peak_mib ? fmt::format("{:.3f}", *synthesis_peak_mib) : "-",
                     process_peak_mib, build_s, rss_start_mib, rss_ready_mib, block_cache_mib);
}

Result<Measurement> Measurement::from_line(const std::string& line) {
  std::istringstream in(line);
  Measurement m;
  std::string peak;
  if (!(in >> m.first_block_ms >> m.first_prompt_ms >> m.prompt_only_ms >> m.compute_s >> m.audio_s >> m.cpu_s >> peak >> m.process_peak_mib >> m.build_s >>
        m.rss_start_mib >> m.rss_ready_mib >> m.block_cache_mib))
    return tavi_voice::failf("unreadable measurement line {:?}", line);
  if (peak != "-") m.synthesis_peak_mib = std::stod(peak);
  return m;
}

Result<Measurement> measure(const MeasureSpec& spec) {
  Measurement out;
  out.rss_start_mib = rss_mib();
  const Clock::time_point build_start = Clock::now();
  const tavi_voice::model::TTSModel model = tavi_voice::test::synthesis_model(
      {.language = spec.language,
       .eos_bias = EOS_BIAS_OFF,
       .weights_dtype = tensor::DType::F16,
       .widened_weights = !spec.f16_weights});
  const tavi_voice::model::VoiceState voice =
      tavi_voice::test::make_voice(model, std::vector<std::size_t>(model.num_layers, VOICE_POSITIONS));
  out.build_s = seconds_since(build_start);
  tensor::set_num_threads(spec.threads);

  const std::string text = spec.text == TextKind::short_text ? SHORT_TEXT : long_text();
  const double rate = static_cast<double>(model.sample_rate());
  const std::uint64_t stop_after =
      spec.text == TextKind::long_text ? static_cast<std::uint64_t>(LONG_TEXT_AUDIO_S * rate) : 0;

  // As start-up does: one synthesis before the service opens.
  auto warm = model.synthesize(voice, "Ready.", tavi_voice::test::no_cancel(),
                               [](std::span<const float>) -> Result<void> { return {}; });
  if (!warm) return tavi_voice::fail(std::move(warm.error()).context("warming up"));
  const double build_peak = peak_rss_mib();
  out.rss_ready_mib = rss_mib();
  if (reset_peak_rss()) out.synthesis_peak_mib = 0;

  auto prompt_clock = std::make_shared<PromptClock>();
  tavi_voice::log::install(prompt_clock);
  double best_rtf = 0;
  for (int rep = 0; rep < spec.repetitions; ++rep) {
    prompt_clock->reset();
    auto cancel = tavi_voice::test::no_cancel();
    std::uint64_t samples = 0;
    std::optional<double> first_block_ms;
    const double cpu0 = process_cpu_s();
    const Clock::time_point t0 = Clock::now();
    auto done = model.synthesize(voice, text, cancel, [&](std::span<const float> block) -> Result<void> {
      if (!first_block_ms) first_block_ms = seconds_since(t0) * 1e3;
      samples += block.size();
      if (stop_after != 0 && samples >= stop_after) cancel->store(true);
      return {};
    });
    const double compute_s = seconds_since(t0);
    const double cpu_s = process_cpu_s() - cpu0;
    if (!done) return tavi_voice::fail(std::move(done.error()).context("synthesizing"));
    if (!first_block_ms || samples == 0) return tavi_voice::fail("the synthesis gave no audio");

    const double audio_s = static_cast<double>(samples) / rate;
    if (rep == 0 || *first_block_ms < out.first_block_ms) {
      out.first_block_ms = *first_block_ms;
      const auto prompted = prompt_clock->first_prompt();
      out.first_prompt_ms = prompted ? std::chrono::duration<double, std::milli>(*prompted - t0).count() : 0;
      out.prompt_only_ms = prompt_clock->prompt_ms();
    }
    if (rep == 0 || compute_s / audio_s < best_rtf) {
      best_rtf = compute_s / audio_s;
      out.compute_s = compute_s;
      out.audio_s = audio_s;
      out.cpu_s = cpu_s;
    }
  }
  tavi_voice::log::install(nullptr);
  const double last_peak = peak_rss_mib();
  out.block_cache_mib = static_cast<double>(tensor::detail::cached_bytes()) / (1024.0 * 1024.0);
  if (out.synthesis_peak_mib) out.synthesis_peak_mib = last_peak;
  out.process_peak_mib = std::max(build_peak, last_peak);
  return out;
}

}  // namespace corvel_synthesis_bench
