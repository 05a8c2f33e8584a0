// Field tables of the top-level record and of the flow LM and codec sections.
#include "cortts/src/config/tts_config.h"

#include "cortts/src/config/record_reader.h"

namespace cortts {

using namespace record_reader;
using enum Presence;

// Null is checked before `read_enum` is consulted, so a null `gelu` gives none instead of an
// error. Any other value goes to `read_enum` with `GELU_KIND_NAMES`, whose names are listed in the
// order of the enum's values, and its error is passed on unchanged.
Result<std::optional<GeluKind>> gelu_kind_from_json(const Json& value) {
  if (value.is_null()) return std::optional<GeluKind>{};
  auto kind = read_enum<GeluKind>(value, GELU_KIND_NAMES);
  if (!kind) return std::unexpected(std::move(kind).error());
  return std::optional<GeluKind>{*kind};
}

// Unlike `gelu_kind_from_json`, null gets no special case here, and the result is not optional.
Result<RmsNormKind> rms_norm_kind_from_json(const Json& value) {
  return read_enum<RmsNormKind>(value, RMS_NORM_KIND_NAMES);
}

Result<FlowType> flow_type_from_json(const Json& value) {
  return read_enum<FlowType>(value, FLOW_TYPE_NAMES);
}

// A named wrapper, so the codec table can pass it as a single reader template argument to `field`.
// Each element of the list is read with `read_usize`.
Result<std::vector<std::size_t>> read_size_list_json(const Json& value) {
  return read_list<read_usize>(value);
}

namespace {

// The entries follow `FlowLMConfig`'s member order; the header ties the array form to that order.
// The ten sizes and the period are required. The rest are marked defaulted, and the struct gives
// their starting values, for example `time_rms_norm` starts as `rms_var` and `flow_type` as `lsd`.
constexpr Field<FlowLMConfig> kFlowLMFields[] = {
    field<&FlowLMConfig::d_model, read_usize>("d_model", required),
    field<&FlowLMConfig::num_heads, read_usize>("num_heads", required),
    field<&FlowLMConfig::num_layers, read_usize>("num_layers", required),
    field<&FlowLMConfig::dim_feedforward, read_usize>("dim_feedforward", required),
    field<&FlowLMConfig::max_period, read_f32>("max_period", required),
    field<&FlowLMConfig::n_bins, read_usize>("n_bins", required),
    field<&FlowLMConfig::lut_dim, read_usize>("lut_dim", required),
    field<&FlowLMConfig::flow_dim, read_usize>("flow_dim", required),
    field<&FlowLMConfig::flow_depth, read_usize>("flow_depth", required),
    field<&FlowLMConfig::ldim, read_usize>("ldim", required),
    field<&FlowLMConfig::gelu, gelu_kind_from_json>("gelu", defaulted),
    field<&FlowLMConfig::time_rms_norm, rms_norm_kind_from_json>("time_rms_norm", defaulted),
    field<&FlowLMConfig::flow_type, flow_type_from_json>("flow_type", defaulted),
    field<&FlowLMConfig::attn_dim, read_optional<read_usize>>("attn_dim", defaulted),
    field<&FlowLMConfig::num_kv_heads, read_optional<read_usize>>("num_kv_heads", defaulted),
    field<&FlowLMConfig::z_dim, read_optional<read_usize>>("z_dim", defaulted),
    field<&FlowLMConfig::lut_rank, read_optional<read_usize>>("lut_rank", defaulted),
};
// Binds the record's name, its field table and `ArrayOrigin::tree` into the spec that
// `read_record` consumes.
constexpr RecordSpec<FlowLMConfig> kFlowLM{"struct FlowLMConfig", kFlowLMFields, ArrayOrigin::tree};

// Each reader matches its member's type: `frame_rate` and `transformer_layer_scale` use
// `read_f64`, while `transformer_max_period` uses `read_f32`. `ratios` is the only list. The three
// trailing entries are defaulted and all others are required.
constexpr Field<MimiConfig> kMimiFields[] = {
    field<&MimiConfig::channels, read_usize>("channels", required),
    field<&MimiConfig::sample_rate, read_usize>("sample_rate", required),
    field<&MimiConfig::frame_rate, read_f64>("frame_rate", required),
    field<&MimiConfig::dimension, read_usize>("dimension", required),
    field<&MimiConfig::quantizer_dimension, read_usize>("quantizer_dimension", required),
    field<&MimiConfig::quantizer_output_dimension, read_usize>("quantizer_output_dimension",
                                                               required),
    field<&MimiConfig::n_filters, read_usize>("n_filters", required),
    field<&MimiConfig::n_residual_layers, read_usize>("n_residual_layers", required),
    field<&MimiConfig::ratios, read_size_list_json>("ratios", required),
    field<&MimiConfig::kernel_size, read_usize>("kernel_size", required),
    field<&MimiConfig::last_kernel_size, read_usize>("last_kernel_size", required),
    field<&MimiConfig::residual_kernel_size, read_usize>("residual_kernel_size", required),
    field<&MimiConfig::dilation_base, read_usize>("dilation_base", required),
    field<&MimiConfig::compress, read_usize>("compress", required),
    field<&MimiConfig::transformer_d_model, read_usize>("transformer_d_model", required),
    field<&MimiConfig::transformer_num_heads, read_usize>("transformer_num_heads", required),
    field<&MimiConfig::transformer_num_layers, read_usize>("transformer_num_layers", required),
    field<&MimiConfig::transformer_layer_scale, read_f64>("transformer_layer_scale", required),
    field<&MimiConfig::transformer_context, read_usize>("transformer_context", required),
    field<&MimiConfig::transformer_max_period, read_f32>("transformer_max_period", required),
    field<&MimiConfig::transformer_dim_feedforward, read_usize>("transformer_dim_feedforward",
                                                                required),
    field<&MimiConfig::downsample_channel_wise, read_bool>("downsample_channel_wise", defaulted),
    field<&MimiConfig::inner_dim, read_optional<read_usize>>("inner_dim", defaulted),
    field<&MimiConfig::gelu, gelu_kind_from_json>("gelu", defaulted),
};
// Used by `MimiConfig::from_json`, which the top-level table calls for its `mimi` entry.
constexpr RecordSpec<MimiConfig> kMimi{"struct MimiConfig", kMimiFields, ArrayOrigin::tree};

// Nested sections are read through their own `from_json`, so one top-level read covers the whole
// tree. `model_id` is the only entry with `optional` presence. The defaulted side sections fall
// back to the struct's initialisers, for example 10.0 for both audio prompt durations and an empty
// `conditioners` list.
constexpr Field<TTSConfig> kTTSFields[] = {
    field<&TTSConfig::flow_lm, FlowLMConfig::from_json>("flow_lm", required),
    field<&TTSConfig::mimi, MimiConfig::from_json>("mimi", required),
    field<&TTSConfig::lsd_decode_steps, read_usize>("lsd_decode_steps", required),
    field<&TTSConfig::eos_threshold, read_f32>("eos_threshold", required),
    // No default: the array form must reach it, though it may be null.
    field<&TTSConfig::model_id, ModelId::from_json>("model_id", optional),
    field<&TTSConfig::audio_prompt_min_duration, read_f32>("audio_prompt_min_duration", defaulted),
    field<&TTSConfig::audio_prompt_max_duration, read_f32>("audio_prompt_max_duration", defaulted),
    field<&TTSConfig::cfg_null_audio_empty, read_bool>("cfg_null_audio_empty", defaulted),
    field<&TTSConfig::cfg_null_text_empty, read_bool>("cfg_null_text_empty", defaulted),
    field<&TTSConfig::prefix_sinks, PrefixSinkConfig::from_json>("prefix_sinks", defaulted),
    field<&TTSConfig::speaker_mimi, SpeakerMimiConfig::from_json>("speaker_mimi", defaulted),
    field<&TTSConfig::conditioners, ConditionerConfig::from_json>("conditioners", defaulted),
    field<&TTSConfig::fuser, FuserConfig::from_json>("fuser", defaulted),
    field<&TTSConfig::voices, VoiceConfig::from_json>("voices", defaulted),
    field<&TTSConfig::languages, read_list<read_string>>("languages", defaulted),
    field<&TTSConfig::embeddings_ext, read_optional<read_list<read_string>>>("embeddings_ext",
                                                                            defaulted),
};
// Used only by `TTSConfig::from_json`.
constexpr RecordSpec<TTSConfig> kTTS{"struct TTSConfig", kTTSFields, ArrayOrigin::tree};

}  // namespace

// Also reached through the `flow_lm` entry of the top-level table, so an error here comes back
// through `TTSConfig::from_json`.
Result<FlowLMConfig> FlowLMConfig::from_json(const Json& value) { return read_record(kFlowLM, value); }

Result<MimiConfig> MimiConfig::from_json(const Json& value) { return read_record(kMimi, value); }

// The entry point. `read_record` walks `kTTSFields`, which in turn calls
// `FlowLMConfig::from_json`, `MimiConfig::from_json` and the side-section readers.
Result<TTSConfig> TTSConfig::from_json(const Json& value) { return read_record(kTTS, value); }

}  // namespace cortts
