// The conversion of a configuration document (Config) into the model
// configuration (cortts::TTSConfig) that the network is built from.
//
// The document is written as a JSON value tree in the model's schema and read
// back with cortts::TTSConfig::from_json, so that the model's own reading
// rules and messages apply. The flow LM section is flattened, the codec
// section is written once for the decoder's SEANet/transformer pair and, when
// the document has decoder sections, once more for the encoder's pair as
// speaker_mimi. Non-finite doubles are written as null and so fail the reading
// ("invalid type: null, expected f32").
//
// Pure functions of their arguments; safe from any thread.
//
//   auto model = tts_config_from_config(config, 1, config.default_eos_threshold);
//   if (!model) return std::unexpected(std::move(model).error());
//   std::size_t width = model->flow_lm.d_model;
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "cortts/src/config/tts_config.h"
#include "common/error.h"
#include "src/config/config.h"

namespace tavi_voice::config {

// The codec object of the model schema for `mimi` with one SEANet section and
// one transformer section (the decoder's or the encoder's pair).
nlohmann::json to_model_json(const MimiConfig& mimi, const SEANetConfig& seanet,
                             const MimiTransformerConfig& transformer);

// The model configuration of `config`, with the sampler's decode-step count
// and the end-of-speech threshold chosen by the caller. Fails when a double of
// the document or the threshold is not finite, or when the feed-forward width
// d_model × hidden_scale does not fit in 64 bits.
Result<cortts::TTSConfig> tts_config_from_config(const Config& config,
                                                 std::uint64_t lsd_decode_steps,
                                                 float eos_threshold);

}  // namespace tavi_voice::config
