/*
 * Builds the model schema's JSON tree from a Config and hands it to cortts::TTSConfig::from_json,
 * so the model's reader does the final type checks. flow_lm_json flattens the flow LM sections
 * into one object and derives the feed-forward width when it is absent. to_model_json writes one
 * codec object per SEANet/transformer pair. tts_config_from_config joins these with the caller's
 * decode steps and threshold, and adds the speaker_mimi and prefix-sink entries when the document
 * asks for them.
 */
#include "src/config/model_config.h"

#include <cmath>
#include <optional>

namespace tavi_voice::config {

namespace {

using Json = nlohmann::json;

// The JSON tree holds no NaN or infinity: such a value becomes null, which
// the model reader then refuses for the field it was meant for.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// An absent optional is written as JSON null rather than left out, so the key is present either
// way.
Json given_or_null(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Result<Json> flow_lm_json(const Config& config) {
  const FlowLMConfig& flow_lm = config.flow_lm;
  const FlowLMTransformerConfig& transformer = flow_lm.transformer;
  // Width is the explicit dim_feedforward when given, else d_model × hidden_scale with overflow
  // checked; e.g. d_model 1024 and hidden_scale 4 give 4096, while a product past 2^64 fails here
  // instead of wrapping.
  std::uint64_t dim_feedforward = 0;
  if (transformer.dim_feedforward) {
    dim_feedforward = *transformer.dim_feedforward;
  } else if (__builtin_mul_overflow(transformer.d_model, transformer.hidden_scale,
                                    &dim_feedforward)) {
    return failf(
        "flow_lm.transformer.d_model {} times hidden_scale {} does not fit in 64 bits",
        transformer.d_model, transformer.hidden_scale);
  }
  Json flow = Json::object();
  flow["d_model"] = transformer.d_model;
  flow["num_heads"] = transformer.num_heads;
  flow["num_layers"] = transformer.num_layers;
  flow["dim_feedforward"] = dim_feedforward;
  flow["max_period"] = finite_or_null(transformer.max_period);
  flow["n_bins"] = flow_lm.lookup_table.n_bins;
  flow["lut_dim"] = flow_lm.lookup_table.dim;
  flow["flow_dim"] = flow_lm.flow.dim;
  flow["flow_depth"] = flow_lm.flow.depth;
  // The latent frames are the codec quantizer's.
  flow["ldim"] = config.mimi.quantizer.dimension;
  flow["flow_type"] = std::string(cortts::flow_type_name(flow_lm.flow.type));
  flow["z_dim"] = given_or_null(flow_lm.z_dim);
  flow["attn_dim"] = given_or_null(transformer.attn_dim);
  flow["num_kv_heads"] = given_or_null(transformer.num_kv_heads);
  flow["lut_rank"] = given_or_null(flow_lm.lookup_table.rank);
  return flow;
}

}  // namespace

Json to_model_json(const MimiConfig& mimi, const SEANetConfig& seanet,
                   const MimiTransformerConfig& transformer) {
  Json codec = Json::object();
  codec["channels"] = mimi.channels;
  codec["sample_rate"] = mimi.sample_rate;
  codec["frame_rate"] = finite_or_null(mimi.frame_rate);
  codec["dimension"] = seanet.dimension;
  codec["quantizer_dimension"] = mimi.quantizer.dimension;
  codec["quantizer_output_dimension"] = mimi.quantizer.output_dimension;
  codec["n_filters"] = seanet.n_filters;
  codec["n_residual_layers"] = seanet.n_residual_layers;
  codec["ratios"] = seanet.ratios;
  codec["kernel_size"] = seanet.kernel_size;
  codec["last_kernel_size"] = seanet.last_kernel_size;
  codec["residual_kernel_size"] = seanet.residual_kernel_size;
  codec["dilation_base"] = seanet.dilation_base;
  codec["compress"] = seanet.compress;
  codec["transformer_d_model"] = transformer.d_model;
  codec["transformer_num_heads"] = transformer.num_heads;
  codec["transformer_num_layers"] = transformer.num_layers;
  codec["transformer_layer_scale"] = finite_or_null(transformer.layer_scale);
  // The model counts the positions before the current one.
  codec["transformer_context"] = transformer.context == 0 ? 0 : transformer.context - 1;
  codec["transformer_max_period"] = finite_or_null(transformer.max_period);
  codec["transformer_dim_feedforward"] = transformer.dim_feedforward;
  codec["downsample_channel_wise"] = false;
  codec["inner_dim"] = given_or_null(mimi.inner_dim);
  return codec;
}

Result<cortts::TTSConfig> tts_config_from_config(const Config& config,
                                                 std::uint64_t lsd_decode_steps,
                                                 float eos_threshold) {
  const MimiConfig& mimi = config.mimi;
  Json tree = Json::object();
  tree["flow_lm"] = TRY(flow_lm_json(config));
  // The main codec object uses the decoder pair, each half falling back to the encoder's section
  // when the document has no decoder section of that kind.
  tree["mimi"] = to_model_json(mimi, mimi.decoder_seanet ? *mimi.decoder_seanet : mimi.seanet,
                               mimi.decoder_transformer ? *mimi.decoder_transformer
                                                        : mimi.transformer);
  tree["lsd_decode_steps"] = lsd_decode_steps;
  // Widening the float to double keeps its value exactly, so a NaN or infinite threshold still
  // becomes null.
  tree["eos_threshold"] = finite_or_null(static_cast<double>(eos_threshold));
  tree["model_id"] = nullptr;
  // Only when a separate decoder section exists does the encoder pair get its own codec object,
  // under speaker_mimi with prefix "mimi".
  if (mimi.decoder_seanet || mimi.decoder_transformer) {
    tree["speaker_mimi"] = Json::object(
        {{"prefix", "mimi"}, {"mimi", to_model_json(mimi, mimi.seanet, mimi.transformer)}});
  }
  if (config.flow_lm.insert_bos_before_voice) {
    tree["prefix_sinks"] = Json::object({{"speaker_wavs", Json::object()}});
    tree["cfg_null_audio_empty"] = true;
  }
  // Any type error in the tree, including a null left by finite_or_null, surfaces here with the
  // model reader's message.
  return cortts::TTSConfig::from_json(tree);
}

}  // namespace tavi_voice::config
