// A model loaded from F16 or BF16 weights keeps its linear layers in that
// form, and its network's outputs and its speech are bit for bit those of the
// model loaded from the F32 file of the same values, at every instruction-set
// level and at 1 and 4 compute threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/model/decoder_worker.h"
#include "src/model/generation_step.h"
#include "src/model/sampler_seed.h"
#include "src/model/tts_model.h"
#include "tensor/block_cache.h"
#include "tensor/cpu.h"
#include "tests/support/fake_model.h"
#include "tests/support/fake_weights.h"
#include "tests/support/hub_sandbox.h"
#include "tests/support/isa_levels.h"
#include "tests/support/synthesis_fixture.h"

namespace tavi_voice::model {
namespace {

using tensor::DType;

// The tiny model with a flow LM wide enough (d_model 256, feed-forward 1024)
// that its step's products are split over the compute pool; the end of speech
// comes at the first step that counts, then a few frames follow.
config::Config half_test_config() {
  config::Config config = test::tiny_config();
  config.flow_lm.transformer.d_model = 256;
  config.flow_lm.transformer.hidden_scale = 4;
  config.flow_lm.lookup_table.dim = 256;
  config.model_recommended_frames_after_eos = 3;
  return config;
}

// Every tensor the network reads, fabricated and rounded to `dtype`: the
// values both files hold.
std::vector<tensor::test::NamedTensor> rounded_checkpoint(const config::Config& config,
                                                          DType dtype) {
  auto fake = std::make_shared<tensor::test::FakeWeights>(7, test::FAKE_MODEL_SCALE);
  fake->store_as(dtype);
  fake->set("flow_lm.out_eos.bias", tensor::Tensor::full({1}, 50.0f).value());
  return test::network_tensors(config, fake);
}

TTSModel load_from(const config::Config& base, const std::string& path) {
  config::Config config = base;
  config.weights_path = path;
  auto model = TTSModel::load(std::move(config),
                              config::ModelOrigin{config::ModelOrigin::Language{"tiny"}}, {});
  if (!model) panic("load_from: " + model.error().to_string());
  return std::move(*model);
}

void append(std::vector<float>& out, const tensor::Tensor& t) {
  const std::vector<float> v = t.to_vec();
  out.insert(out.end(), v.begin(), v.end());
}

// The network's outputs over fixed inputs: a prompt of six positions through
// the flow LM's transformer, four generation steps (their latents and
// end-of-speech logits), and the decoder's audio for those latents.
std::vector<float> network_outputs(const TTSModel& model) {
  const cortts::FlowLM& lm = model.network.flow_lm;
  std::vector<float> out;
  auto caches = lm.transformer.make_caches(1, 16).value();
  const tensor::Tensor prompt = tensor::test::random_tensor({1, 6, lm.d_model}, 21);
  append(out, lm.transformer.forward(prompt, caches).value());
  rng::SamplerRng rng = rng::SamplerRng::make(42, 0.7f, std::nullopt).value();
  std::optional<tensor::Tensor> latent;
  std::vector<tensor::Tensor> frames;
  for (int i = 0; i < 4; ++i) {
    const rng::LatentSample s =
        generation_step(lm, caches, latent, model.network.lsd_decode_steps, rng).value();
    append(out, s.latent);
    append(out, s.eos_logits);
    latent = s.latent;
    frames.push_back(s.latent);
  }
  auto state = cortts::MimiDecoderState::make(model.network.mimi_decoder, 1).value();
  std::vector<float> samples;
  EXPECT_TRUE(decode_latent_frames(model, frames, state, samples));
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

// A whole synthesis's audio.
std::vector<float> speak(const TTSModel& model) {
  test::PcmRecorder pcm;
  auto done = model.synthesize(test::make_voice(model, {4, 4}), "Hello there.", test::no_cancel(),
                               pcm.callback());
  EXPECT_TRUE(done) << done.error().to_string();
  return pcm.samples();
}

class HalfWeights : public ::testing::TestWithParam<DType> {
 protected:
  HalfWeights() : threads_(tensor::num_threads()) { env_.unset(SEED_VARIABLE); }
  ~HalfWeights() override {
    tensor::detail::force_isa(tensor::detail::best_isa());
    tensor::set_num_threads(threads_);
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  int threads_;
};

TEST_P(HalfWeights, SpeakAsTheF32FileOfTheSameValues) {
  const DType dtype = GetParam();
  const config::Config config = half_test_config();
  const auto tensors = rounded_checkpoint(config, dtype);
  const std::string f32_path = dir_.file("f32.safetensors");
  const std::string half_path = dir_.file("half.safetensors");
  ASSERT_TRUE(tensor::test::write_safetensors(f32_path, tensors, DType::F32));
  ASSERT_TRUE(tensor::test::write_safetensors(half_path, tensors, dtype));
  const TTSModel f32 = load_from(config, f32_path);
  const TTSModel half = load_from(config, half_path);
  // Nothing that the load freed stays cached.
  EXPECT_EQ(tensor::detail::cached_bytes(), 0u);

  // The products' weights stay 16-bit; the rest is f32 either way.
  const cortts::FlowLM& lm = half.network.flow_lm;
  EXPECT_EQ(lm.transformer.layers[0].linear1.weight.dtype(), dtype);
  EXPECT_EQ(lm.input_linear.weight.dtype(), dtype);
  EXPECT_EQ(lm.out_eos.weight.dtype(), dtype);
  EXPECT_EQ(half.network.mimi_decoder.transformer.transformer.layers[0].linear2.weight.dtype(),
            dtype);
  EXPECT_EQ(f32.network.flow_lm.transformer.layers[0].linear1.weight.dtype(), DType::F32);
  EXPECT_EQ(lm.out_norm.weight.to_vec(), f32.network.flow_lm.out_norm.weight.to_vec());

  tensor::test::for_each_isa([&](tensor::detail::Isa) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      tensor::set_num_threads(threads);
      const std::vector<float> want = network_outputs(f32);
      ASSERT_EQ(tensor::test::bit_patterns(network_outputs(half)),
                tensor::test::bit_patterns(want));
      const std::vector<float> speech = speak(f32);
      ASSERT_FALSE(speech.empty());
      ASSERT_EQ(tensor::test::bit_patterns(speak(half)), tensor::test::bit_patterns(speech));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Dtypes, HalfWeights, ::testing::Values(DType::F16, DType::BF16),
                         [](const auto& info) {
                           return std::string(tensor::dtype_name(info.param));
                         });

}  // namespace
}  // namespace tavi_voice::model
