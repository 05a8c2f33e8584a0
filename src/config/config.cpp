/*
 * Reads the service configuration from YAML. Each record type has a constexpr key table that binds
 * a YAML key name, a member pointer and a presence kind. A macro gives every record the same four
 * entry points, which pass that table to yaml::read_record and yaml::find_key. The flow type is
 * the only value with a custom reader; it accepts either a plain scalar name or a tag naming the
 * variant. Config::from_yaml(text) drives everything from one reader and then requires
 * reader.finish() to succeed.
 */
#include "src/config/config.h"

#include <array>

#include "common/record.h"

namespace tavi_voice::config {
namespace {

using yaml::key;
using yaml::Presence;
// Short aliases so each table row reads as a name and a presence.
constexpr Presence required = Presence::required;
constexpr Presence optional = Presence::optional;
constexpr Presence defaulted = Presence::defaulted;

// Key tables, in declaration order: the order of the key list in messages and
// of the test for missing keys.

constexpr Result<FlowType> (*kReadFlowType)(yaml::Reader&, const yaml::Event&) =
    flow_type_from_yaml;

// The type key reads through kReadFlowType, a pointer whose declared type picks the two-argument
// flow_type_from_yaml out of the two overloads; no other key in these tables names a reader.
constexpr std::array kFlowKeys{
    key<&FlowConfig::dim>("dim", required),
    key<&FlowConfig::depth>("depth", required),
    key<&FlowConfig::type, kReadFlowType>("type", defaulted),
};

// attn_dim, num_kv_heads and dim_feedforward are marked optional here, while the codec transformer
// table below makes dim_feedforward required.
constexpr std::array kFlowLMTransformerKeys{
    key<&FlowLMTransformerConfig::hidden_scale>("hidden_scale", required),
    key<&FlowLMTransformerConfig::max_period>("max_period", required),
    key<&FlowLMTransformerConfig::d_model>("d_model", required),
    key<&FlowLMTransformerConfig::num_heads>("num_heads", required),
    key<&FlowLMTransformerConfig::num_layers>("num_layers", required),
    key<&FlowLMTransformerConfig::attn_dim>("attn_dim", optional),
    key<&FlowLMTransformerConfig::num_kv_heads>("num_kv_heads", optional),
    key<&FlowLMTransformerConfig::dim_feedforward>("dim_feedforward", optional),
};

// rank is the only optional key of the lookup table.
constexpr std::array kLookupTableKeys{
    key<&LookupTable::dim>("dim", required),
    key<&LookupTable::n_bins>("n_bins", required),
    key<&LookupTable::tokenizer>("tokenizer", required),
    key<&LookupTable::tokenizer_path>("tokenizer_path", required),
    key<&LookupTable::rank>("rank", optional),
};

constexpr std::array kFlowLMKeys{
    key<&FlowLMConfig::dtype>("dtype", required),
    key<&FlowLMConfig::flow>("flow", required),
    key<&FlowLMConfig::transformer>("transformer", required),
    key<&FlowLMConfig::lookup_table>("lookup_table", required),
    key<&FlowLMConfig::weights_path>("weights_path", optional),
    key<&FlowLMConfig::insert_bos_before_voice>("insert_bos_before_voice", defaulted),
    key<&FlowLMConfig::z_dim>("z_dim", optional),
};

// Every SEANet key is required.
constexpr std::array kSEANetKeys{
    key<&SEANetConfig::dimension>("dimension", required),
    key<&SEANetConfig::channels>("channels", required),
    key<&SEANetConfig::n_filters>("n_filters", required),
    key<&SEANetConfig::n_residual_layers>("n_residual_layers", required),
    key<&SEANetConfig::ratios>("ratios", required),
    key<&SEANetConfig::kernel_size>("kernel_size", required),
    key<&SEANetConfig::residual_kernel_size>("residual_kernel_size", required),
    key<&SEANetConfig::last_kernel_size>("last_kernel_size", required),
    key<&SEANetConfig::dilation_base>("dilation_base", required),
    key<&SEANetConfig::pad_mode>("pad_mode", required),
    key<&SEANetConfig::compress>("compress", required),
};

// context is required here and has no counterpart in the flow model's transformer table.
constexpr std::array kMimiTransformerKeys{
    key<&MimiTransformerConfig::d_model>("d_model", required),
    key<&MimiTransformerConfig::input_dimension>("input_dimension", required),
    key<&MimiTransformerConfig::output_dimensions>("output_dimensions", required),
    key<&MimiTransformerConfig::num_heads>("num_heads", required),
    key<&MimiTransformerConfig::num_layers>("num_layers", required),
    key<&MimiTransformerConfig::layer_scale>("layer_scale", required),
    key<&MimiTransformerConfig::context>("context", required),
    key<&MimiTransformerConfig::max_period>("max_period", defaulted),
    key<&MimiTransformerConfig::dim_feedforward>("dim_feedforward", required),
};

constexpr std::array kQuantizerKeys{
    key<&QuantizerConfig::dimension>("dimension", required),
    key<&QuantizerConfig::output_dimension>("output_dimension", required),
};

// Only the first seven keys are required; weights_path, inner_dim, outer_dim and the two decoder_*
// keys are marked optional.
constexpr std::array kMimiKeys{
    key<&MimiConfig::dtype>("dtype", required),
    key<&MimiConfig::sample_rate>("sample_rate", required),
    key<&MimiConfig::channels>("channels", required),
    key<&MimiConfig::frame_rate>("frame_rate", required),
    key<&MimiConfig::seanet>("seanet", required),
    key<&MimiConfig::transformer>("transformer", required),
    key<&MimiConfig::quantizer>("quantizer", required),
    key<&MimiConfig::weights_path>("weights_path", optional),
    key<&MimiConfig::inner_dim>("inner_dim", optional),
    key<&MimiConfig::outer_dim>("outer_dim", optional),
    key<&MimiConfig::decoder_seanet>("decoder_seanet", optional),
    key<&MimiConfig::decoder_transformer>("decoder_transformer", optional),
};

// flow_lm and mimi are required; the text-preparation switches and the two default_* values are
// defaulted; the weight paths and model_recommended_frames_after_eos are optional.
constexpr std::array kConfigKeys{
    key<&Config::flow_lm>("flow_lm", required),
    key<&Config::mimi>("mimi", required),
    key<&Config::weights_path>("weights_path", optional),
    key<&Config::weights_path_without_voice_cloning>("weights_path_without_voice_cloning",
                                                     optional),
    key<&Config::pad_with_spaces_for_short_inputs>("pad_with_spaces_for_short_inputs", defaulted),
    key<&Config::remove_semicolons>("remove_semicolons", defaulted),
    key<&Config::append_terminal_punctuation>("append_terminal_punctuation", defaulted),
    key<&Config::capitalize_first_letter>("capitalize_first_letter", defaulted),
    key<&Config::replace_characters>("replace_characters", defaulted),
    key<&Config::model_recommended_frames_after_eos>("model_recommended_frames_after_eos",
                                                     optional),
    key<&Config::default_temperature>("default_temperature", defaulted),
    key<&Config::default_eos_threshold>("default_eos_threshold", defaulted),
};

}  // namespace

// --- FlowType ----------------------------------------------------------------

Result<FlowType> flow_type_variant_from_name(std::string_view name) {
  // Looks the name up in cortts' flow type table; an unknown name fails with a message listing
  // FLOW_TYPE_NAMES.
  if (auto type = cortts::flow_type_from_name(name)) return *type;
  return fail(record::unknown_variant(name, cortts::FLOW_TYPE_NAMES));
}

Result<FlowType> flow_type_from_yaml(yaml::Reader& reader) {
  // Takes the next node off the reader and passes it to the two-argument form, which does the
  // work.
  const yaml::Event* node = TRY(reader.next_node());
  return flow_type_from_yaml(reader, *node);
}

Result<FlowType> flow_type_from_yaml(yaml::Reader&, const yaml::Event& node) {
  // Only a tag starting with '!' selects the tagged form; any other node must be a plain scalar
  // whose value is the name.
  const bool tagged = node.tag && node.tag->starts_with('!');
  if (!tagged) {
    if (node.kind != yaml::EventKind::Scalar) {
      return fail(yaml::invalid_type(node, "a YAML tag starting with '!'"));
    }
    return flow_type_variant_from_name(node.value);
  }
  // The tag names the variant (a lone "!" names "!"); the node itself must be null.
  const std::string_view tag = *node.tag;
  // Strips the leading '!': a tag "!x" looks up "x", while a lone "!" is looked up as "!" itself.
  const FlowType type = TRY(flow_type_variant_from_name(tag.size() > 1 ? tag.substr(1) : tag));
  // The name is resolved first, so an unknown tag is reported before a wrong node kind.
  if (node.kind != yaml::EventKind::Scalar) return fail(yaml::invalid_type(node, "unit"));
  // A tagged node carries no value: anything but null fails, quoting the node's text and expecting
  // null.
  if (!yaml::is_null(node)) {
    return fail(record::invalid_value(record::string_text(node.value), "null"));
  }
  return type;
}

// --- records -----------------------------------------------------------------

#define CORVEL_CONFIG_RECORD_READERS(Name, keys, expected)                          \
  Result<Name> Name::from_yaml(yaml::Reader& reader) {                              \
    const yaml::Event* node = TRY(reader.next_node());                              \
    return from_yaml(reader, *node);                                                \
  }                                                                                 \
  Result<Name> Name::from_yaml(yaml::Reader& reader, const yaml::Event& node) {     \
    return yaml::read_record(reader, node, keys, expecting());                      \
  }                                                                                 \
  Result<std::size_t> Name::field_from_key(std::string_view key) {                  \
    return yaml::find_key(keys, key);                                                     \
  }                                                                                 \
  std::string_view Name::expecting() { return expected; }

// Each expansion defines four functions: from_yaml(reader), which pulls the next node;
// from_yaml(reader, node), which reads over that record's key table; field_from_key, which maps a
// key name to its index in the table; and expecting(), which names the record in messages.
CORVEL_CONFIG_RECORD_READERS(FlowConfig, kFlowKeys, "struct FlowConfig")
CORVEL_CONFIG_RECORD_READERS(FlowLMTransformerConfig, kFlowLMTransformerKeys,
                             "struct FlowLMTransformerConfig")
CORVEL_CONFIG_RECORD_READERS(LookupTable, kLookupTableKeys, "struct LookupTable")
CORVEL_CONFIG_RECORD_READERS(FlowLMConfig, kFlowLMKeys, "struct FlowLMConfig")
CORVEL_CONFIG_RECORD_READERS(SEANetConfig, kSEANetKeys, "struct SEANetConfig")
CORVEL_CONFIG_RECORD_READERS(MimiTransformerConfig, kMimiTransformerKeys,
                             "struct MimiTransformerConfig")
CORVEL_CONFIG_RECORD_READERS(QuantizerConfig, kQuantizerKeys, "struct QuantizerConfig")
CORVEL_CONFIG_RECORD_READERS(MimiConfig, kMimiKeys, "struct MimiConfig")
CORVEL_CONFIG_RECORD_READERS(Config, kConfigKeys, "struct Config")

#undef CORVEL_CONFIG_RECORD_READERS

Result<Config> Config::from_yaml(std::string_view text) {
  yaml::Reader reader(text);
  Config config = TRY(from_yaml(reader));
  // Even after a complete Config record has been read, a failing finish() fails the whole load.
  TRY(reader.finish());
  return config;
}

}  // namespace tavi_voice::config
