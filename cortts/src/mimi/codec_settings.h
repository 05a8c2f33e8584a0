// Codec settings shared by the Mimi decoder and encoder: the configured GELU
// form with its default, and the values derived from the codec section (the
// SEANet hop, its frame rate, and the resampling factor between that rate and
// the latent frame rate).
//
// Pure functions over plain values; safe from any thread.
//
//   MimiConfig codec = resolve_config_defaults(model_config, model_config.mimi);
//   CodecGeometry g = codec_geometry(codec);   // hop 120, seanet_rate 200, factor 16
//   if (g.resamples) { /* up/downsampling layer of kernel 2 * g.factor */ }
#pragma once

#include <cstddef>

#include "cortts/src/config/tts_config.h"

namespace cortts {

// A copy of `codec` whose gelu is always set: its own, else erf when the
// model configuration has a model_id, else tanh.
MimiConfig resolve_config_defaults(const TTSConfig& model_config, const MimiConfig& codec);

struct CodecGeometry {
  // Audio samples per SEANet frame: the product of the ratios (1 for none),
  // saturating at the largest 64-bit value.
  std::size_t hop = 1;
  // sample_rate / hop, in f64.
  double seanet_rate = 0.0;
  // True when |seanet_rate - frame_rate| > 0.01 (false for NaN).
  bool resamples = false;
  // seanet_rate / frame_rate truncated to an unsigned integer, saturating
  // (negative or NaN gives 0). Meaningful only when resamples.
  std::size_t factor = 0;
};

CodecGeometry codec_geometry(const MimiConfig& codec);

}  // namespace cortts
