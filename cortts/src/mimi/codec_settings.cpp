/*
 * Fills in the codec's GELU default and derives the SEANet hop, its rate and the resampling factor
 * from the codec settings.
 */
#include "cortts/src/mimi/codec_settings.h"

#include <cmath>
#include <limits>

#include "common/saturating.h"

namespace cortts {

MimiConfig resolve_config_defaults(const TTSConfig& model_config, const MimiConfig& codec) {
  MimiConfig resolved = codec;
  if (!resolved.gelu) resolved.gelu = model_config.model_id ? GeluKind::erf : GeluKind::tanh;
  return resolved;
}

CodecGeometry codec_geometry(const MimiConfig& codec) {
  CodecGeometry g;
  g.hop = 1;
  for (std::size_t r : codec.ratios) {
    if (__builtin_mul_overflow(g.hop, r, &g.hop)) g.hop = std::numeric_limits<std::size_t>::max();
  }
  g.seanet_rate = static_cast<double>(codec.sample_rate) / static_cast<double>(g.hop);
  g.resamples = std::fabs(g.seanet_rate - codec.frame_rate) > 0.01;
  // E.g. sample_rate 24000 with ratios {4, 5} gives hop 20 and seanet_rate 1200; a frame_rate of
  // 12.5 then gives factor 96.
  g.factor = tavi_voice::saturating_size(g.seanet_rate / codec.frame_rate);
  return g;
}

}  // namespace cortts
