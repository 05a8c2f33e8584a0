/*
 * Builds small text-to-speech models and configurations for tests, with seeded fake weights in
 * place of real ones. A configuration comes either from the tiny YAML below or from the shipped
 * configuration for a language, and its tokenizer path is pointed at a generated 4000-piece
 * character SentencePiece model, or at that model in the JSON format. Weights come from a seeded
 * FakeWeights with one tensor left out. Building the network over those weights, and for a
 * checkpoint also loading the Mimi encoder over them, gives the tensor list. Problems in the
 * configuration are reported as non-fatal test failures, while problems in assembling a model
 * panic.
 */
#include "tests/support/fake_model.h"

#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "cortts/src/mimi/encoder.h"
#include "src/config/model_config.h"
#include "src/tokenizer/load_tokenizer.h"
#include "tests/support/spm_fixture.h"
#include "tests/support/spm_tokenizer_json.h"

namespace tavi_voice::test {

namespace {

using tensor::test::FakeWeights;

// The tokenizer_path given here is only a placeholder, because tiny_config replaces it with the
// generated character model before returning.
constexpr std::string_view kTinyYaml = R"(
flow_lm:
  dtype: float32
  flow: {dim: 8, depth: 1}
  transformer: {hidden_scale: 2, max_period: 10000, d_model: 16, num_heads: 2, num_layers: 2}
  lookup_table: {dim: 16, n_bins: 4000, tokenizer: sentencepiece, tokenizer_path: "tokenizer.model"}
  insert_bos_before_voice: true
mimi:
  dtype: float32
  sample_rate: 24000
  channels: 1
  frame_rate: 12.5
  seanet:
    {dimension: 8, channels: 1, n_filters: 2, n_residual_layers: 1, ratios: [6, 5, 4],
     kernel_size: 3, residual_kernel_size: 3, last_kernel_size: 3, dilation_base: 2,
     pad_mode: constant, compress: 2}
  transformer:
    {d_model: 8, input_dimension: 8, output_dimensions: [8], num_heads: 2, num_layers: 1,
     layer_scale: 0.01, context: 10, dim_feedforward: 16}
  quantizer: {dimension: 4, output_dimension: 8}
  inner_dim: 4
  outer_dim: 8
replace_characters:
  "’": "'"
)";

// The text conditioner keeps its tokenizer but never calls it while loading.
class NoTokenizer final : public cortts::ConditionerTokenizer {
 public:
  // Every call to encode fails, so any use of this tokenizer during a build shows up as an error.
  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view) const override {
    return fail("no tokenizer while fabricating weights");
  }
  tensor::Result<std::string> decode(std::span<const std::uint32_t>) const override {
    return fail("no tokenizer while fabricating weights");
  }
};

// The 4000-piece char model as a tokenizer file of the JSON format, written
// once per process.
const std::filesystem::path& char_spm_json() {
  // The folder is a function-local static, so it and the file inside it last until the process
  // exits, and the file is made only on the first call.
  static const TempDir dir;
  static const std::filesystem::path path = [] {
    const std::filesystem::path out = dir.path() / "tokenizer.json";
    write_spm_tokenizer_json(char_spm_model(kShippedPieces), out);
    return out;
  }();
  return path;
}

cortts::TTSConfig model_config_of(const config::Config& config) {
  // The call passes 1 and the config's own default EOS threshold. On failure it records a
  // non-fatal test failure and returns a default-constructed TTSConfig, so the caller still gets a
  // value.
  auto model_config = config::tts_config_from_config(config, 1, config.default_eos_threshold);
  if (!model_config) ADD_FAILURE() << model_config.error().to_string();
  return model_config.value_or(cortts::TTSConfig{});
}

}  // namespace

config::Config tiny_config() {
  auto config = config::Config::from_yaml(kTinyYaml);
  if (!config) ADD_FAILURE() << config.error().to_string();
  auto valid = config::Config::validate(*config);
  if (!valid) ADD_FAILURE() << valid.error().to_string();
  // This runs after validation, so the check above has seen the placeholder path from the YAML,
  // not the generated model.
  config->flow_lm.lookup_table.tokenizer_path = char_spm_model(kShippedPieces).string();
  return std::move(*config);
}

config::SelectedConfig shipped_config(std::string_view language) {
  auto selected = config::Config::for_language(language);
  if (!selected) ADD_FAILURE() << selected.error().to_string();
  config::Config& config = selected->config;
  // A tokenizer of the JSON kind gets the JSON form of the same character model, and every other
  // kind gets the model file. Either way the shipped language keeps its tokenizer type but uses
  // the test model.
  config.flow_lm.lookup_table.tokenizer_path =
      tokenizer::tokenizer_kind(config.flow_lm.lookup_table.tokenizer,
                                config.flow_lm.lookup_table.tokenizer_path) ==
              tokenizer::TokenizerKind::Json
          ? char_spm_json().string()
          : char_spm_model(kShippedPieces).string();
  // The config names no weights path afterwards, with or without voice cloning.
  config.weights_path.reset();
  config.weights_path_without_voice_cloning.reset();
  return std::move(*selected);
}

void use_published_layout(FakeWeights& weights) { weights.omit("mimi.upsample.convtr.weight"); }

std::shared_ptr<FakeWeights> fake_model_weights(std::uint64_t seed) {
  auto weights = std::make_shared<FakeWeights>(seed, FAKE_MODEL_SCALE);
  use_published_layout(*weights);
  return weights;
}

std::vector<tensor::test::NamedTensor> fake_checkpoint(const config::Config& config,
                                                       std::uint64_t seed) {
  auto fake = fake_model_weights(seed);
  network_tensors(config, fake);
  // The encoder is loaded from the same FakeWeights as the network, so the returned tensors
  // reflect both loads.
  auto encoder = cortts::MimiEncoder::load(tensor::WeightSource(fake), model_config_of(config));
  if (!encoder) ADD_FAILURE() << encoder.error().to_string();
  return fake->tensors();
}

std::vector<tensor::test::NamedTensor> network_tensors(
    const config::Config& config, const std::shared_ptr<tensor::test::FakeWeights>& weights) {
  use_published_layout(*weights);
  // NoTokenizer stands in because building reads only weights, and any tokenizer call would fail.
  auto network = model::TTSModel::build(tensor::WeightSource(weights),
                                        std::make_shared<NoTokenizer>(), model_config_of(config),
                                        {});
  if (!network) ADD_FAILURE() << network.error().to_string();
  return weights->tensors();
}

model::TTSModel build_fake_model(config::Config config, config::ModelOrigin origin,
                                 std::uint64_t seed, const model::GenerationParams& params) {
  const config::LookupTable& table = config.flow_lm.lookup_table;
  auto tok = tokenizer::load_tokenizer(table.tokenizer, table.tokenizer_path, table.n_bins);
  // Any failure here panics rather than being recorded, since the caller expects a finished model.
  if (!tok) panic("build_fake_model: " + tok.error().to_string());
  auto model_config = model::model_config_with(config, params);
  if (!model_config) panic("build_fake_model: " + model_config.error().to_string());
  auto model = model::TTSModel::assemble(
      std::move(config), std::move(origin), std::move(*tok), *model_config,
      tensor::WeightSource(fake_model_weights(seed)), params,
      /*voice_cloning_weights=*/true);
  if (!model) panic("build_fake_model: " + model.error().to_string());
  return std::move(*model);
}

model::TTSModel build_fake_model(std::string_view language, std::uint64_t seed,
                                 const model::GenerationParams& params) {
  config::SelectedConfig selected = shipped_config(language);
  return build_fake_model(std::move(selected.config), std::move(selected.origin), seed, params);
}

}  // namespace tavi_voice::test
