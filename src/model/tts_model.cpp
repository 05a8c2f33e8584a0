// TTSModel::load and TTSModel::assemble: a language configuration to a ready model.
#include "src/model/tts_model.h"

#include <set>
#include <utility>

#include "src/config/model_config.h"
#include "src/model/weight_files.h"
#include "src/tokenizer/conditioner_adapter.h"
#include "src/tokenizer/load_tokenizer.h"

namespace tavi_voice::model {

namespace {

// The network and the optional encoder, built from one weight source.
struct BuiltNetwork {
  TTSNetwork network;
  std::optional<cortts::MimiEncoder> mimi_encoder;
};

// Takes the weight source by value: the index and every file mapping it owns
// are released when this returns, whatever the outcome.
Result<BuiltNetwork> build_network(tensor::WeightSource weights,
                                   std::shared_ptr<const tokenizer::TextTokenizer> tok,
                                   const cortts::TTSConfig& model_config) {
  // Load names no conditioner values: fixed conditioners take their defaults.
  const std::map<std::string, std::string> no_values;
  BuiltNetwork built{
      .network = TRY(TTSModel::build(weights, tokenizer::conditioner_tokenizer(std::move(tok)),
                                     model_config, no_values)),
      .mimi_encoder = std::nullopt,
  };
  if (weights.contains("mimi.encoder.model.0.conv.weight") &&
      weights.contains("flow_lm.speaker_proj_weight")) {
    built.mimi_encoder = TRY(cortts::MimiEncoder::load(weights, model_config));
  }
  return built;
}

// Decode steps per frame: the caller's count for the integrating flows, one
// for the flows that take a single network pass.
Result<std::uint64_t> decode_steps(cortts::FlowType flow, std::size_t requested) {
  if (flow != cortts::FlowType::lsd && flow != cortts::FlowType::flow_matching) return 1;
  if (requested == 0) return fail("the number of sampler decode steps must be positive");
  return requested;
}

Result<text::TextPromptSettings> text_settings_from(const config::Config& config) {
  return text::TextPromptSettings{
      .replace_characters = TRY(text::TranslateTable::from_replacements(config.replace_characters)),
      .pad_with_spaces_for_short_inputs = config.pad_with_spaces_for_short_inputs,
      .remove_semicolons = config.remove_semicolons,
      .append_terminal_punctuation = config.append_terminal_punctuation,
      .capitalize_first_letter = config.capitalize_first_letter,
  };
}

}  // namespace

Result<cortts::TTSConfig> model_config_with(const config::Config& config,
                                            const GenerationParams& params) {
  const std::uint64_t steps = TRY(decode_steps(config.flow_lm.flow.type, params.decode_steps));
  const float eos_threshold = params.eos_threshold.value_or(config.default_eos_threshold);
  return config::tts_config_from_config(config, steps, eos_threshold);
}

Result<TTSModel> TTSModel::load(config::Config config, config::ModelOrigin origin,
                                const GenerationParams& params) {
  const WeightFiles files = TRY(choose_weight_files(config));
  const config::LookupTable& table = config.flow_lm.lookup_table;
  std::shared_ptr<const tokenizer::TextTokenizer> tok =
      TRY(tokenizer::load_tokenizer(table.tokenizer, table.tokenizer_path, table.n_bins));

  const cortts::TTSConfig model_config = TRY(model_config_with(config, params));

  std::optional<std::set<std::string>> mimi_names;
  if (files.mimi) mimi_names = TRY(mimi_tensor_names(*files.mimi));
  if (files.kind == WeightsKind::FlowLMCheckpoint) TRY(check_flow_lm_checkpoint(files.main));

  const NameRules rules{files.kind, mimi_names ? &*mimi_names : nullptr};
  tensor::WeightIndex index = TRY(index_weight_files(files.paths(), rules));
  return assemble(std::move(config), std::move(origin), std::move(tok), model_config,
                  tensor::WeightSource::from_index(std::move(index)), params,
                  files.voice_cloning_weights);
}

Result<TTSModel> TTSModel::assemble(config::Config config, config::ModelOrigin origin,
                                    std::shared_ptr<const tokenizer::TextTokenizer> tok,
                                    const cortts::TTSConfig& model_config,
                                    tensor::WeightSource weights, const GenerationParams& params,
                                    bool voice_cloning_weights) {
  BuiltNetwork built = TRY(build_network(std::move(weights), tok, model_config));
  // The blocks that the build's temporaries left in the tensor library's
  // cache are of sizes no frame asks for: they would only stay resident.
  tensor::release_cached_blocks();

  TTSModel model;
  model.origin = std::move(origin);
  model.mimi_encoder = std::move(built.mimi_encoder);
  model.network = std::move(built.network);
  model.tokenizer = std::move(tok);
  model.voice_cloning_weights = voice_cloning_weights;

  // The build has refused a transformer without heads; the division below
  // relies on it, and on the model configuration coming from `config`.
  const config::FlowLMTransformerConfig& transformer = config.flow_lm.transformer;
  if (transformer.num_heads == 0) return fail("the flow LM's transformer has no attention heads");
  model.num_layers = transformer.num_layers;
  model.num_kv_heads = transformer.num_kv_heads.value_or(transformer.num_heads);
  model.head_dim = transformer.attn_dim.value_or(transformer.d_model) / transformer.num_heads;

  model.text_settings = TRY(text_settings_from(config));

  const float temperature = params.temperature.value_or(config.default_temperature);
  model.rng = std::make_unique<LockedSamplerRng>(
      TRY(rng::SamplerRng::make(sampler_seed(), temperature, params.noise_clamp)));
  model.config = std::move(config);
  return model;
}

}  // namespace tavi_voice::model
