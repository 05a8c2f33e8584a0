// One measurement of whole synthesis: a model of an embedded language's
// geometry over fabricated weights (the seeded weights rounded to F16, held
// as f32 or as F16: the same values either way), its end of speech pinned
// off (so every chunk runs to its frame limit), a cached voice, a text, a
// compute thread count.
//
// Runs in a process of its own (the driver in main.cpp starts one per
// measurement), so that its peak resident memory is its own.
//
//   Measurement m = TRY(measure({"english_18m_2026-10", 1, TextKind::short_text, 3}));
//   fmt::print("{}\n", m.to_line());
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"

namespace corvel_synthesis_bench {

enum class TextKind { short_text, long_text };

struct MeasureSpec {
  std::string language;
  int threads = 1;
  TextKind text = TextKind::short_text;
  int repetitions = 3;
  // The model keeps its linear layers' weights as F16 (else as f32).
  bool f16_weights = false;
};

struct Measurement {
  // Best of the repetitions: from the call to the first PCM block, and of
  // that, from the call to the end of the first chunk's prompt (text
  // preparation, chunking, the chunk's caches, the prompt through the flow
  // LM); the rest is the first generation step and the first frame's decode.
  double first_block_ms = 0;
  double first_prompt_ms = 0;
  // The prompt alone, as the engine logs it (whole milliseconds).
  double prompt_only_ms = 0;
  // Of the repetition with the smallest real-time factor.
  double compute_s = 0;
  double audio_s = 0;
  // Processor time of the whole process (every thread) in that repetition:
  // what the synthesis costs when it need not wait for a processor.
  double cpu_s = 0;
  // Peak resident memory while synthesizing (the peak is reset after the
  // model is built), and over the whole process, build included; MiB.
  std::optional<double> synthesis_peak_mib;
  double process_peak_mib = 0;
  double build_s = 0;
  // The memory profile: resident before the model is built, after it is
  // built and warmed up, and the tensor library's cache of freed blocks
  // after the synthesis; MiB.
  double rss_start_mib = 0;
  double rss_ready_mib = 0;
  double block_cache_mib = 0;

  double rtf() const { return audio_s > 0 ? compute_s / audio_s : 0; }
  // One line of space-separated numbers ("-" for an unknown peak).
  std::string to_line() const;
  static tavi_voice::Result<Measurement> from_line(const std::string& line);
};

// The short text, and the long one: 4000 characters of prose, the most a
// request keeps. The long text stops (cancelled) once LONG_TEXT_AUDIO_S of
// audio is out: running its whole 4000 characters to every frame limit
// would take minutes per measurement and adds nothing to the figures.
inline constexpr const char* SHORT_TEXT = "Hello, how are you today?";
inline constexpr double LONG_TEXT_AUDIO_S = 30.0;
std::string long_text();

tavi_voice::Result<Measurement> measure(const MeasureSpec& spec);

}  // namespace corvel_synthesis_bench
