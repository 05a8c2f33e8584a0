// Models over fabricated weights, for the engine's tests: a tiny
// configuration of the shipped form, the shipped configurations, the tensors
// of a whole checkpoint for any configuration, and a ready TTSModel built
// from such tensors without any file.
//
// Weights are FakeWeights (tests/support/fake_weights.h) at scale 0.05:
// seeded by the seed and each tensor's name, so the same seed gives the same
// values in every call, whether through files or directly.
//
// Plain functions; call them from a test's main thread. build_fake_model
// reads CORVEL_TTS_SEED like a load does.
//
//   model::TTSModel model = build_fake_model("english_18m_2026-10", /*seed=*/7);
//   auto tensors = fake_checkpoint(tiny_config(), /*seed=*/7);
//   ASSERT_TRUE(tensor::test::write_safetensors(dir.file("w.safetensors"), tensors));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/config.h"
#include "src/config/language_configs.h"
#include "src/model/tts_model.h"
#include "tests/support/fake_weights.h"

namespace tavi_voice::test {

// The scale of fabricated model weights: small enough that activations stay
// bounded through the deep stacks.
inline constexpr float FAKE_MODEL_SCALE = 0.05f;

// A valid configuration of the shipped form with tiny widths (flow LM width
// 16, 2 layers of 2 heads; codec width 8 with ratios [6, 5, 4], so the
// decoder upsamples by 16; latent width 4; an lsd flow), whose weights load
// in milliseconds. Its tokenizer is the 4000-piece SentencePiece char model
// of tests/support/spm_fixture.h; it names no weight files (set weights_path
// before loading).
config::Config tiny_config();

// The embedded configuration of `language`, as start-up selects it, with no
// weight file named and its tokenizer path pointed at the 4000-piece char
// model: the SentencePiece file, or for a configuration of the JSON kind
// (english) the same model written as a tokenizer.json.
config::SelectedConfig shipped_config(std::string_view language);

// Fabricated model weights of `seed` at FAKE_MODEL_SCALE, laid out as the
// published checkpoints are: their decoder nests the upsampling layer once
// more (mimi.upsample.convtr.convtr.weight), so the shorter name is left out
// and loading reads the published one.
std::shared_ptr<tensor::test::FakeWeights> fake_model_weights(std::uint64_t seed);

// Leaves out the names that the published layout does not hold (see
// fake_model_weights). Call before a loader reads `weights`.
void use_published_layout(tensor::test::FakeWeights& weights);

// Every tensor a whole checkpoint of `config` holds (flow LM, prefix sinks,
// speaker projection, Mimi decoder and encoder), named as the network reads
// them, fabricated at FAKE_MODEL_SCALE. Write them with write_safetensors.
std::vector<tensor::test::NamedTensor> fake_checkpoint(const config::Config& config,
                                                       std::uint64_t seed);

// Every tensor the network of `config` reads (no Mimi encoder), drawn from
// `weights` as it records them, in the published layout: for checkpoints of
// its own pins and dtype.
std::vector<tensor::test::NamedTensor> network_tensors(
    const config::Config& config, const std::shared_ptr<tensor::test::FakeWeights>& weights);

// A loaded model of `config` over fabricated weights, through the same
// assembly as TTSModel::load but without weight files.
model::TTSModel build_fake_model(config::Config config, config::ModelOrigin origin,
                                 std::uint64_t seed,
                                 const model::GenerationParams& params = {});
// The same for an embedded language (its shipped_config).
model::TTSModel build_fake_model(std::string_view language, std::uint64_t seed,
                                 const model::GenerationParams& params = {});

}  // namespace tavi_voice::test
