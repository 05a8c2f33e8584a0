// The model configuration: the network's own description of one model.
//
// `TTSConfig` holds the flow language model section (`FlowLMConfig`), the
// codec section (`MimiConfig`), the generation settings and the side sections
// (conditioners, fuser, voices, prefix sinks, speaker codec, model identity).
// It is read from a JSON value tree by `TTSConfig::from_json`; every record
// also accepts the array form, its fields in declaration order (the order of
// the members below). Reading ignores undeclared keys and stops at the first
// error, whose message names the offending value ("missing field `d_model`",
// "invalid type: null, expected f32", ...).
//
// Plain values: the records own everything they hold and never change after
// reading; share them read-only between threads freely.
//
//   auto config = cortts::TTSConfig::from_json(tree);
//   if (!config) return std::unexpected(std::move(config).error());
//   std::size_t width = config->flow_lm.d_model;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cortts/src/config/flow_type.h"
#include "common/error.h"

namespace cortts {

using Json = nlohmann::json;
using tavi_voice::Result;

// ---- Enumerations -------------------------------------------------------------
// Each is read as its name, or as an object with that single key and a null
// value ({"erf": null}).

// The GELU form of a transformer's feed-forward block.
enum class GeluKind : std::uint8_t { tanh = 0, erf = 1 };
inline constexpr std::array<std::string_view, 2> GELU_KIND_NAMES = {"tanh", "erf"};

// The normalisation of the flow network's timestep embedders.
enum class RmsNormKind : std::uint8_t { rms = 0, rms_var = 1 };
inline constexpr std::array<std::string_view, 2> RMS_NORM_KIND_NAMES = {"rms", "rms_var"};

// Null gives none (the field is optional).
Result<std::optional<GeluKind>> gelu_kind_from_json(const Json& value);
Result<RmsNormKind> rms_norm_kind_from_json(const Json& value);
Result<FlowType> flow_type_from_json(const Json& value);

// An array of non-negative integers (the codec's `ratios`).
Result<std::vector<std::size_t>> read_size_list_json(const Json& value);

// ---- Flow language model and codec sections -----------------------------------

struct FlowLMConfig {
  std::size_t d_model = 0;          // transformer width
  std::size_t num_heads = 0;        // attention heads
  std::size_t num_layers = 0;       // transformer layers
  std::size_t dim_feedforward = 0;  // width of each layer's feed-forward block
  float max_period = 0.0f;          // rotary embedding period
  std::size_t n_bins = 0;           // token vocabulary of the lookup-table conditioner
  std::size_t lut_dim = 0;          // embedding width of the lookup table
  std::size_t flow_dim = 0;         // flow network width
  std::size_t flow_depth = 0;       // flow network residual blocks
  std::size_t ldim = 0;             // latent frame width
  std::optional<GeluKind> gelu;     // none: erf with a model_id, else tanh
  RmsNormKind time_rms_norm = RmsNormKind::rms_var;
  FlowType flow_type = FlowType::lsd;
  std::optional<std::size_t> attn_dim;      // none: d_model
  std::optional<std::size_t> num_kv_heads;  // none: num_heads
  std::optional<std::size_t> z_dim;         // width of the optional output projection
  std::optional<std::size_t> lut_rank;      // factorisation rank of the lookup table

  static Result<FlowLMConfig> from_json(const Json& value);
  friend bool operator==(const FlowLMConfig&, const FlowLMConfig&) = default;
};

// The codec, flat: one key per setting, the transformer's included.
struct MimiConfig {
  std::size_t channels = 0;
  std::size_t sample_rate = 0;
  double frame_rate = 0.0;
  std::size_t dimension = 0;
  std::size_t quantizer_dimension = 0;
  std::size_t quantizer_output_dimension = 0;
  std::size_t n_filters = 0;
  std::size_t n_residual_layers = 0;
  std::vector<std::size_t> ratios;
  std::size_t kernel_size = 0;
  std::size_t last_kernel_size = 0;
  std::size_t residual_kernel_size = 0;
  std::size_t dilation_base = 0;
  std::size_t compress = 0;
  std::size_t transformer_d_model = 0;
  std::size_t transformer_num_heads = 0;
  std::size_t transformer_num_layers = 0;
  double transformer_layer_scale = 0.0;
  std::size_t transformer_context = 0;
  float transformer_max_period = 0.0f;  // f32, unlike the two f64 fields above
  std::size_t transformer_dim_feedforward = 0;
  bool downsample_channel_wise = false;
  std::optional<std::size_t> inner_dim;
  std::optional<GeluKind> gelu;  // none: erf with a model_id, else tanh

  static Result<MimiConfig> from_json(const Json& value);
  friend bool operator==(const MimiConfig&, const MimiConfig&) = default;
};

// ---- Side sections --------------------------------------------------------------

// A lookup-table conditioner: one learnt row per possible value.
struct LutConditionerConfig {
  std::size_t n_bins = 0;   // the table has n_bins + 1 rows
  std::size_t dim = 0;      // width of a row
  std::string tokenizer;    // only "noop" is supported by the flow LM
  std::optional<std::vector<std::string>> possible_values;  // position = table row

  // Reads the settings set aside from a conditioner entry.
  static Result<LutConditionerConfig> from_buffered(const Json& value);
  // The field's position in declaration order, or none.
  static std::optional<std::size_t> field_from_name(std::string_view key);
  static std::optional<std::size_t> field_from_bytes(std::span<const std::uint8_t> key);
  friend bool operator==(const LutConditionerConfig&, const LutConditionerConfig&) = default;
};

// A conditioner of one number, embedded sinusoidally after scaling.
struct ContinuousConditionerConfig {
  float scale_factor = 0.0f;
  std::size_t dim = 0;
  float max_period = 10000.0f;

  static Result<ContinuousConditionerConfig> from_buffered(const Json& value);
  static std::optional<std::size_t> field_from_name(std::string_view key);
  friend bool operator==(const ContinuousConditionerConfig&,
                         const ContinuousConditionerConfig&) = default;
};

// One named conditioner of the flow LM, tagged by its "type": "lut" or
// "continuous". Given as {"type": "lut", "name": ..., "lut": {...}} or as
// ["lut", name, settings].
struct ConditionerConfig {
  struct Lut {
    std::string name;
    LutConditionerConfig lut;
    friend bool operator==(const Lut&, const Lut&) = default;
  };
  struct Continuous {
    std::string name;
    ContinuousConditionerConfig continuous;
    friend bool operator==(const Continuous&, const Continuous&) = default;
  };
  enum class Tag : std::uint8_t { Lut = 0, Continuous = 1 };

  std::variant<Lut, Continuous> variant;

  const std::string& name() const;

  // The list under `conditioners`, one entry per element, in order.
  static Result<std::vector<ConditionerConfig>> from_json(const Json& value);
  static Result<Tag> tag_from_name(const Json& tag);
  friend bool operator==(const ConditionerConfig&, const ConditionerConfig&) = default;
};

// Names of the conditioners whose embeddings are summed.
struct FuserConfig {
  std::vector<std::string> sum;

  // Null: none.
  static Result<std::optional<FuserConfig>> from_json(const Json& value);
  friend bool operator==(const FuserConfig&, const FuserConfig&) = default;
};

// The codec that encodes audio prompts, with the prefix of its weights.
struct SpeakerMimiConfig {
  std::string prefix;
  MimiConfig mimi;

  // Null: none.
  static Result<std::optional<SpeakerMimiConfig>> from_json(const Json& value);
  friend bool operator==(const SpeakerMimiConfig&, const SpeakerMimiConfig&) = default;
};

struct VoiceConfig {
  std::string name;
  std::map<std::string, std::string> conditions;
  std::string prefix;

  // The list under `voices`.
  static Result<std::vector<VoiceConfig>> from_json(const Json& value);
  static Result<std::map<std::string, std::string>> read_conditions(const Json& value);
  friend bool operator==(const VoiceConfig&, const VoiceConfig&) = default;
};

// One learnt sink of the flow LM; a dropped token adds a "sink_dropped" tensor.
struct PrefixSinkConfig {
  bool dropped_token = false;

  // The map under `prefix_sinks`, ordered by sink name (byte order).
  static Result<std::map<std::string, PrefixSinkConfig>> from_json(const Json& value);
  friend bool operator==(const PrefixSinkConfig&, const PrefixSinkConfig&) = default;
};

// A model identity; only its presence matters (it makes erf the default GELU).
struct ModelId {
  std::string sig;
  std::size_t epoch = 0;

  // Null: none.
  static Result<std::optional<ModelId>> from_json(const Json& value);
  friend bool operator==(const ModelId&, const ModelId&) = default;
};

// ---- The model configuration ----------------------------------------------------

struct TTSConfig {
  FlowLMConfig flow_lm;
  MimiConfig mimi;
  std::uint64_t lsd_decode_steps = 0;
  float eos_threshold = 0.0f;
  std::optional<ModelId> model_id;
  float audio_prompt_min_duration = 10.0f;
  float audio_prompt_max_duration = 10.0f;
  bool cfg_null_audio_empty = false;
  bool cfg_null_text_empty = false;
  std::map<std::string, PrefixSinkConfig> prefix_sinks;
  std::optional<SpeakerMimiConfig> speaker_mimi;
  std::vector<ConditionerConfig> conditioners;
  std::optional<FuserConfig> fuser;
  std::vector<VoiceConfig> voices;
  std::vector<std::string> languages;
  std::optional<std::vector<std::string>> embeddings_ext;

  static Result<TTSConfig> from_json(const Json& value);
  friend bool operator==(const TTSConfig&, const TTSConfig&) = default;
};

}  // namespace cortts
