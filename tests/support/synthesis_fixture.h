// Fixtures for the synthesis engine's tests: a tiny model over fabricated
// weights whose end-of-speech logit the test pins, voices for it, and an
// audio callback that records what it is handed.
//
// The model is tiny_config() (tests/support/fake_model.h), or an embedded
// language's geometry, at FAKE_MODEL_SCALE. Pinning flow_lm.out_eos.bias far above (+50) or below
// (-50) the threshold decides every step's end of speech, whatever the
// network computes: +50 ends the speech at the first step that counts, -50
// never.
//
// Plain functions; PcmRecorder's callback may run on any thread.
//
//   model::TTSModel model = synthesis_model({.eos_bias = 50.0f});
//   PcmRecorder pcm;
//   ASSERT_TRUE(model.synthesize(make_voice(model, {4, 4}), "Hello.", no_cancel(), pcm.callback()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/model/synthesis_types.h"
#include "src/model/tts_model.h"
#include "tensor/dtype.h"

namespace tavi_voice::test {

struct SynthesisModelSpec {
  // An embedded language (its shipped geometry, shipped_config()); empty:
  // tiny_config().
  std::string language{};
  // Pins flow_lm.out_eos.bias; none leaves it fabricated.
  std::optional<float> eos_bias{};
  // The configuration's model_recommended_frames_after_eos.
  std::optional<std::uint64_t> frames_after_eos{};
  // Adds the transcript_in_segment prefix sink (with its dropped form) to the
  // model configuration, which the shipped conversion never asks for.
  bool transcript_sink = false;
  // Seed of the fabricated weights (the sampler's comes from CORVEL_TTS_SEED).
  std::uint64_t weight_seed = 7;
  // The dtype the fabricated weights are stored in: F16 or BF16 rounds every
  // value to it, and the model keeps its linear layers in that form, or with
  // `widened_weights` holds them as f32, as the F32 file of the same values
  // would give them.
  tensor::DType weights_dtype = tensor::DType::F32;
  bool widened_weights = false;
  // Whether the weights hold the Mimi encoder (voice cloning); the service
  // loads the weights without it.
  bool mimi_encoder = false;
  // The model's tokenizer; none: the 4000-piece SentencePiece fixture.
  std::shared_ptr<const tokenizer::TextTokenizer> tokenizer{};
};

// Audio samples per latent frame of the tiny model: 24000 / 12.5.
inline constexpr std::size_t kTinyFrameSamples = 1920;

model::TTSModel synthesis_model(const SynthesisModelSpec& spec);

// A voice for `model`: layer i a preallocated cache holding filled[i]
// positions of seeded values (filled.size() layers).
model::VoiceState make_voice(const model::TTSModel& model, const std::vector<std::size_t>& filled,
                             std::uint64_t seed = 3);

// A flag that nobody sets.
model::CancelFlag no_cancel();

// Records every block it is handed, in order.
class PcmRecorder {
 public:
  model::AudioCallback callback();
  std::vector<std::vector<float>> blocks() const;
  // All samples, blocks joined.
  std::vector<float> samples() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<float>> blocks_;
};

}  // namespace tavi_voice::test
