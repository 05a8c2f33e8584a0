/*
 * Builds the engine tests' tiny model from a configuration and fabricated weights, adjusted as a
 * SynthesisModelSpec asks, and assembles it with TTSModel::assemble. make_voice fabricates KV
 * caches sized for such a model, and PcmRecorder keeps the audio blocks a synthesis hands its
 * callback. Every setup failure panics, so a test never runs against a half-built model.
 */
#include "tests/support/synthesis_fixture.h"

#include <atomic>
#include <memory>
#include <utility>

#include "src/tokenizer/load_tokenizer.h"
#include "tests/support/fake_model.h"
#include "tests/support/fake_weights.h"

namespace tavi_voice::test {

model::TTSModel synthesis_model(const SynthesisModelSpec& spec) {
  config::Config config = spec.language.empty() ? tiny_config() : shipped_config(spec.language).config;
  config.model_recommended_frames_after_eos = spec.frames_after_eos;
  // Default generation parameters; the same object is passed to assemble, so the model
  // configuration and the model agree.
  const model::GenerationParams params;
  auto model_config = model::model_config_with(config, params);
  if (!model_config) panic("synthesis_model: " + model_config.error().to_string());
  if (spec.transcript_sink) model_config->prefix_sinks["transcript_in_segment"].dropped_token = true;

  auto weights = fake_model_weights(spec.weight_seed);
  weights->store_as(spec.weights_dtype);
  // The weights go without the encoder by omitting this one tensor, and voice_cloning_weights
  // below gets the same flag.
  if (!spec.mimi_encoder) weights->omit("mimi.encoder.model.0.conv.weight");
  if (spec.eos_bias) {
    // A one-element tensor replaces the fabricated bias.
    auto bias = tensor::Tensor::full({1}, *spec.eos_bias);
    if (!bias) panic("synthesis_model: " + bias.error().to_string());
    weights->set("flow_lm.out_eos.bias", std::move(*bias));
  }

  std::shared_ptr<const tokenizer::TextTokenizer> tok = spec.tokenizer;
  if (!tok) {
    const config::LookupTable& table = config.flow_lm.lookup_table;
    // With no tokenizer in the spec, the one named by the configuration's lookup table is loaded
    // at its n_bins.
    auto loaded = tokenizer::load_tokenizer(table.tokenizer, table.tokenizer_path, table.n_bins);
    if (!loaded) panic("synthesis_model: " + loaded.error().to_string());
    tok = std::move(*loaded);
  }
  // Widened weights wrap the same fabricated set rather than a copy, so both forms carry the same
  // rounded values.
  auto model = model::TTSModel::assemble(
      std::move(config), config::ModelOrigin{config::ModelOrigin::Custom{"tiny.yaml"}}, std::move(tok),
      *model_config,
      spec.widened_weights
          ? tensor::WeightSource(std::make_shared<tensor::test::WidenedWeights>(weights))
          : tensor::WeightSource(weights),
      params, /*voice_cloning_weights=*/spec.mimi_encoder);
  if (!model) panic("synthesis_model: " + model.error().to_string());
  return std::move(*model);
}

model::VoiceState make_voice(const model::TTSModel& model, const std::vector<std::size_t>& filled,
                             std::uint64_t seed) {
  model::VoiceState voice;
  for (std::size_t i = 0; i < filled.size(); ++i) {
    // Layer i draws its keys from seed + 2i and its values from seed + 2i + 1, so no two tensors
    // share a seed; with seed 3, layer 1 uses 5 and 6.
    const tensor::Shape shape{1, filled[i], model.num_kv_heads, model.head_dim};
    auto cache = cortts::LayerKvCache::Preallocated::from_buffers(
        tensor::test::random_tensor(shape, seed + 2 * i, 0.5f),
        tensor::test::random_tensor(shape, seed + 2 * i + 1, 0.5f), filled[i]);
    if (!cache) panic("make_voice: " + cache.error().to_string());
    voice.emplace_back(std::move(*cache));
  }
  return voice;
}

model::CancelFlag no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

model::AudioCallback PcmRecorder::callback() {
  return [this](std::span<const float> block) -> Result<void> {
    // The lock lets the callback run on any thread while blocks() or samples() read.
    std::lock_guard lock(mutex_);
    blocks_.emplace_back(block.begin(), block.end());
    return {};
  };
}

std::vector<std::vector<float>> PcmRecorder::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

std::vector<float> PcmRecorder::samples() const {
  std::lock_guard lock(mutex_);
  std::vector<float> all;
  for (const auto& b : blocks_) all.insert(all.end(), b.begin(), b.end());
  return all;
}

}  // namespace tavi_voice::test
