#include "src/audio/silence_trim.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/saturating.h"

namespace tavi_voice::audio {

std::vector<float> trim_trailing_silence(std::vector<float> x, std::uint64_t sample_rate) {
  const double rate = double(sample_rate);
  const std::size_t raw = saturating_size(rate * PROMPT_FRAME_SECONDS);
  const std::size_t frame = raw == 0 ? 1 : raw;
  const std::size_t n_samples = x.size();
  if (n_samples < frame) return x;

  // Levels of the whole frames; the incomplete frame at the end has none.
  const std::size_t m = n_samples / frame;
  const float frame_len = float(frame);
  std::vector<float> levels(m);
  for (std::size_t k = 0; k < m; ++k) {
    float s = 0.0f;
    for (std::size_t i = k * frame; i < (k + 1) * frame; ++i) s += x[i] * x[i];
    levels[k] = 20.0f * std::log10(std::sqrt(s / frame_len) + PROMPT_LEVEL_FLOOR);
  }

  float loudest = -std::numeric_limits<float>::infinity();
  for (float level : levels) {
    if (level > loudest) loudest = level;  // a NaN level never compares greater
  }
  const float threshold = loudest + PROMPT_SILENCE_DB;

  std::size_t keep = frame;
  for (std::size_t k = m; k-- > 0;) {
    if (levels[k] > threshold) {
      keep = (k + 1) * frame;
      break;
    }
  }
  x.resize(keep);

  // The first sample of the fade keeps its value, the last becomes 0.
  const std::size_t n = std::min(raw, keep);
  if (n >= 2) {
    const float last = float(n - 1);
    for (std::size_t i = 0; i < n; ++i) x[keep - n + i] *= 1.0f - float(i) / last;
  }

  // The tail is about four frames, and a frame is at most the prompt's length.
  x.resize(keep + saturating_size(rate * PROMPT_TAIL_SECONDS), 0.0f);
  return x;
}

}  // namespace tavi_voice::audio
