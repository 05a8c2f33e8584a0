#include "cortts/src/mimi/codec_settings.h"

#include <cmath>
#include <limits>

namespace cortts {

MimiConfig resolve_config_defaults(const TTSConfig& model_config, const MimiConfig& codec) {
  MimiConfig resolved = codec;
  if (!resolved.gelu) resolved.gelu = model_config.model_id ? GeluKind::erf : GeluKind::tanh;
  return resolved;
}

namespace {

// f64 to an unsigned 64-bit integer: truncation, NaN and negatives to 0,
// values past the range to the largest.
std::size_t saturating_size(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

CodecGeometry codec_geometry(const MimiConfig& codec) {
  CodecGeometry g;
  g.hop = 1;
  for (std::size_t r : codec.ratios) {
    if (__builtin_mul_overflow(g.hop, r, &g.hop)) g.hop = std::numeric_limits<std::size_t>::max();
  }
  g.seanet_rate = static_cast<double>(codec.sample_rate) / static_cast<double>(g.hop);
  g.resamples = std::fabs(g.seanet_rate - codec.frame_rate) > 0.01;
  g.factor = saturating_size(g.seanet_rate / codec.frame_rate);
  return g;
}

}  // namespace cortts
