// The per-language configuration document, as read from YAML.
//
// Config::from_yaml reads one YAML text into Config and its sections. Reading
// checks only the document's shape: node kinds, value kinds and which keys are
// present. Keys match exactly; an undeclared or repeated key is refused, and so
// is the first missing required key in declaration order. Absent optional keys
// are std::nullopt; absent defaulted keys keep the defaults written below.
//
// Ownership: every record is a plain value that owns its texts, sections and
// maps; nothing refers back to the YAML text. Thread-safety: records are plain
// values; the readers keep no state between calls.
//
//   auto config = Config::from_yaml(text);
//   if (!config) return fail(std::move(config.error()).context("invalid config"));
//   std::uint64_t rate = config->mimi.sample_rate;
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cortts/src/config/flow_type.h"
#include "common/error.h"
#include "src/config/yaml_reader.h"

namespace tavi_voice::config {

struct SelectedConfig;  // src/config/language_configs.h

// The sampling kind of the flow network, the same enumeration as the model
// configuration's; flow_type_name gives "lsd", "flow_matching", ...
using cortts::FlowType;
using cortts::flow_type_name;

// The variant named exactly `name`, or "unknown variant `{}`, expected one of ...".
Result<FlowType> flow_type_variant_from_name(std::string_view name);
// The next node as a FlowType: a scalar names the variant by its text; a node
// tagged !name names it by the tag and must hold a null scalar.
Result<FlowType> flow_type_from_yaml(yaml::Reader& reader);
Result<FlowType> flow_type_from_yaml(yaml::Reader& reader, const yaml::Event& node);

// Every record below has the same reading interface:
//   from_yaml(reader)        reads the next node as the record;
//   from_yaml(reader, node)  reads the node whose first event was just taken;
//   field_from_key(key)      the key's place in the declaration order, or the
//                            "unknown field" error;
//   expecting()              the record's name in messages ("struct X").
#define CORVEL_CONFIG_RECORD(Name)                                              \
  static Result<Name> from_yaml(yaml::Reader& reader);                         \
  static Result<Name> from_yaml(yaml::Reader& reader, const yaml::Event& node); \
  static Result<std::size_t> field_from_key(std::string_view key);             \
  static std::string_view expecting();                                         \
  friend bool operator==(const Name&, const Name&) = default

// flow_lm.flow
struct FlowConfig {
  std::uint64_t dim = 0;            // required
  std::uint64_t depth = 0;          // required
  FlowType type = FlowType::lsd;    // default lsd
  CORVEL_CONFIG_RECORD(FlowConfig);
};

// flow_lm.transformer
struct FlowLMTransformerConfig {
  std::uint64_t hidden_scale = 0;                // required
  double max_period = 0.0;                       // required
  std::uint64_t d_model = 0;                     // required
  std::uint64_t num_heads = 0;                   // required
  std::uint64_t num_layers = 0;                  // required
  std::optional<std::uint64_t> attn_dim;         // optional
  std::optional<std::uint64_t> num_kv_heads;     // optional
  std::optional<std::uint64_t> dim_feedforward;  // optional
  CORVEL_CONFIG_RECORD(FlowLMTransformerConfig);
};

// flow_lm.lookup_table
struct LookupTable {
  std::uint64_t dim = 0;              // required
  std::uint64_t n_bins = 0;           // required
  std::string tokenizer;              // required: "tokenizers" or "sentencepiece"
  std::string tokenizer_path;         // required: asset path
  std::optional<std::uint64_t> rank;  // optional
  CORVEL_CONFIG_RECORD(LookupTable);
};

// flow_lm
struct FlowLMConfig {
  std::string dtype;                         // required
  FlowConfig flow;                           // required
  FlowLMTransformerConfig transformer;       // required
  LookupTable lookup_table;                  // required
  std::optional<std::string> weights_path;   // optional: asset path
  bool insert_bos_before_voice = false;      // default false
  std::optional<std::uint64_t> z_dim;        // optional
  CORVEL_CONFIG_RECORD(FlowLMConfig);
};

// mimi.seanet, mimi.decoder_seanet (every key required)
struct SEANetConfig {
  std::uint64_t dimension = 0;
  std::uint64_t channels = 0;
  std::uint64_t n_filters = 0;
  std::uint64_t n_residual_layers = 0;
  std::vector<std::uint64_t> ratios;
  std::uint64_t kernel_size = 0;
  std::uint64_t residual_kernel_size = 0;
  std::uint64_t last_kernel_size = 0;
  std::uint64_t dilation_base = 0;
  std::string pad_mode;
  std::uint64_t compress = 0;
  CORVEL_CONFIG_RECORD(SEANetConfig);
};

// mimi.transformer, mimi.decoder_transformer
struct MimiTransformerConfig {
  std::uint64_t d_model = 0;                     // required
  std::uint64_t input_dimension = 0;             // required
  std::vector<std::uint64_t> output_dimensions;  // required
  std::uint64_t num_heads = 0;                   // required
  std::uint64_t num_layers = 0;                  // required
  double layer_scale = 0.0;                      // required
  std::uint64_t context = 0;                     // required
  double max_period = 10000.0;                   // default 10000.0
  std::uint64_t dim_feedforward = 0;             // required
  CORVEL_CONFIG_RECORD(MimiTransformerConfig);
};

// mimi.quantizer (both keys required)
struct QuantizerConfig {
  std::uint64_t dimension = 0;
  std::uint64_t output_dimension = 0;
  CORVEL_CONFIG_RECORD(QuantizerConfig);
};

// mimi
struct MimiConfig {
  std::string dtype;                                         // required
  std::uint64_t sample_rate = 0;                             // required
  std::uint64_t channels = 0;                                // required
  double frame_rate = 0.0;                                   // required
  SEANetConfig seanet;                                       // required: the encoder's
  MimiTransformerConfig transformer;                         // required: the encoder's
  QuantizerConfig quantizer;                                 // required
  std::optional<std::string> weights_path;                   // optional: asset path
  std::optional<std::uint64_t> inner_dim;                    // optional
  std::optional<std::uint64_t> outer_dim;                    // optional
  std::optional<SEANetConfig> decoder_seanet;                // optional: else seanet
  std::optional<MimiTransformerConfig> decoder_transformer;  // optional: else transformer
  CORVEL_CONFIG_RECORD(MimiConfig);
};

// The top level of the document.
struct Config {
  FlowLMConfig flow_lm;                                          // required
  MimiConfig mimi;                                               // required
  std::optional<std::string> weights_path;                       // optional: asset path
  std::optional<std::string> weights_path_without_voice_cloning; // optional: asset path
  bool pad_with_spaces_for_short_inputs = false;                 // default false
  bool remove_semicolons = false;                                // default false
  bool append_terminal_punctuation = true;                       // default true
  bool capitalize_first_letter = true;                           // default true
  // Replacements of text preparation, in ascending byte order of the keys;
  // values are texts as written (~ is the text "~").
  std::map<std::string, std::string> replace_characters;         // default empty
  std::optional<std::uint64_t> model_recommended_frames_after_eos;  // optional
  float default_temperature = 0.3f;                              // default 0.3
  float default_eos_threshold = -4.0f;                           // default -4.0

  // Reads `text` as one YAML document, with a nesting budget of 128.
  // A syntax error fails with libyaml's message "at line L column C", unless a
  // record fails earlier in the text; a second document fails after the first
  // was read.
  static Result<Config> from_yaml(std::string_view text);
  // Looks `language` up in LANGUAGE_CONFIGS (exact bytes), logs, reads and
  // validates its document (src/config/language_configs.h).
  static Result<SelectedConfig> for_language(std::string_view language);
  // The codec and translate-table checks, in their order; the first that
  // fails is the error. Changes nothing.
  static Result<void> validate(const Config& config);
  CORVEL_CONFIG_RECORD(Config);
};

#undef CORVEL_CONFIG_RECORD

}  // namespace tavi_voice::config
