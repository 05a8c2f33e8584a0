// Saturating conversion of a floating-point count to an unsigned size.
//
// Counts derived from rates (samples per analysis frame, latent frames per
// SEANet frame) are computed in f64 from configuration or file values; this
// turns such a value into a size without undefined behaviour: truncation
// toward zero, NaN and negatives to 0, values past the range to the largest.
//
// Pure; safe from any thread.
//
//   saturating_size(24000 * 0.02) == 480
//   saturating_size(-3.0) == 0 && saturating_size(NAN) == 0
//   saturating_size(1e30) == std::numeric_limits<std::size_t>::max()
#pragma once

#include <cstddef>
#include <limits>

namespace tavi_voice {

static_assert(sizeof(std::size_t) == 8, "sizes are 64-bit on every supported target");

constexpr std::size_t saturating_size(double v) {
  if (!(v > 0.0)) return 0;
  // 2^64: the first double past the largest 64-bit value.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace tavi_voice
