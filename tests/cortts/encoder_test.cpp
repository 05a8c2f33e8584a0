/*
 * Tests the Mimi speaker encoder, which turns a prompt waveform into latent frames. A suite-wide
 * fixture loads one encoder on fake weights at the sizes of a shipped model's speaker codec. Its
 * tests check the assembled layers, the tensor names the loader read, frame counting, silence
 * padding, chunked streaming through step and downsample_latents, and the downsampling history.
 * The other tests build a small codec with small_codec, small_model and load_small, and check the
 * loader's refusals and messages, the empty prompt, the downsampling variants, and which codec and
 * weight prefix are used.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cortts/src/mimi/encoder.h"
#include "tensor/ops.h"
#include "tests/support/fake_weights.h"
#include "tests/support/shipped_models.h"

namespace cortts {
namespace {

using ::testing::Contains;
using ::testing::Not;
using tensor::test::FakeWeights;
using tavi_voice::test::shipped_model;

// A codec small enough to load many times: hop 6, 100 SEANet frames per
// second, resampled by 8 to 12.5 latent frames per second (48 samples each).
MimiConfig small_codec() {
  MimiConfig c;
  c.channels = 1;
  c.sample_rate = 600;
  c.frame_rate = 12.5;
  c.dimension = 16;
  c.quantizer_dimension = 4;
  c.quantizer_output_dimension = 16;
  c.n_filters = 4;
  c.n_residual_layers = 2;
  // The ratios multiply to the hop of 6, so 600 samples per second give 100 SEANet frames per
  // second.
  c.ratios = {2, 3};
  c.kernel_size = 5;
  c.last_kernel_size = 3;
  c.residual_kernel_size = 3;
  c.dilation_base = 2;
  c.compress = 2;
  c.transformer_d_model = 16;
  c.transformer_num_heads = 2;
  c.transformer_num_layers = 1;
  c.transformer_layer_scale = 0.01;
  c.transformer_context = 10;
  c.transformer_max_period = 10000.0f;
  c.transformer_dim_feedforward = 32;
  // inner_dim 4 is the latent width when the codec resamples. The encoder output and the second
  // dimension of the speaker projection are then 4 wide, not dimension 16, as the empty-prompt and
  // misshapen-weight tests check.
  c.inner_dim = 4;
  return c;
}

// flow_lm d_model 24 sets the first dimension of the speaker projection, so a well-formed
// speaker_proj_weight for this model is [24, 4].
TTSConfig small_model() {
  TTSConfig config;
  config.flow_lm.d_model = 24;
  config.mimi = small_codec();
  return config;
}

// Returns one batch of one channel with n samples; the fixed seed makes each test's input
// repeatable.
Tensor random_audio(std::size_t n, std::uint64_t seed) {
  return tensor::test::random_tensor({1, 1, n}, seed, 0.5f);
}

// Largest elementwise gap, compared in double. It walks a's elements, so both tensors are expected
// to hold the same count.
double max_abs_diff(const Tensor& a, const Tensor& b) {
  const std::vector<float> x = a.to_vec(), y = b.to_vec();
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(double(x[i]) - double(y[i])));
  return worst;
}

// Largest magnitude of a tensor; the tests use it as a finiteness probe and to scale tolerances to
// the output.
double max_abs(const Tensor& a) {
  double worst = 0.0;
  for (float v : a.to_vec()) worst = std::max(worst, std::abs(double(v)));
  return worst;
}

class EnglishEncoder : public ::testing::Test {
 protected:
  // Runs once for the suite, so every EnglishEncoder test shares one full-size encoder instead of
  // loading it per test. The FakeWeights object is kept in fake_ so tests can read back the names
  // the loader requested.
  static void SetUpTestSuite() {
    // The sizes below are those of this model's speaker codec.
    const auto model = shipped_model("english_18m_2026-10");
    ASSERT_TRUE(model) << model.error().to_string();
    ASSERT_TRUE(model->speaker_mimi.has_value());
    fake_ = std::make_shared<FakeWeights>(11, 0.05f);
    auto loaded = MimiEncoder::load(tensor::WeightSource(fake_), *model);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    encoder_ = std::make_unique<MimiEncoder>(std::move(*loaded));
  }
  // Drops the shared encoder and weights when the suite ends, before static destruction.
  static void TearDownTestSuite() {
    encoder_.reset();
    fake_.reset();
  }
  static inline std::shared_ptr<FakeWeights> fake_;
  static inline std::unique_ptr<MimiEncoder> encoder_;
};

TEST_F(EnglishEncoder, AssemblesTheReversedStagesAndTheDownsampling) {
  const MimiEncoder& enc = *encoder_;
  // 1920 samples per latent frame equals the SEANet strides 4·5·6 = 120 times the downsampling
  // stride of 16.
  EXPECT_EQ(enc.frame_size, 1920u);
  EXPECT_EQ(enc.latent_dim(), 32u);
  ASSERT_EQ(enc.seanet.blocks.size(), 3u);
  const std::size_t strides[] = {4, 5, 6};
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(enc.seanet.blocks[b].conv.stride, strides[b]);
    // Each stage's conv kernel is twice its stride, e.g. kernel 8 for stride 4.
    EXPECT_EQ(enc.seanet.blocks[b].conv.kernel_size, 2 * strides[b]);
    EXPECT_EQ(enc.seanet.blocks[b].units.size(), 1u);
  }
  ASSERT_TRUE(enc.downsample.has_value());
  // The downsampling maps 512 channels to the 32 latent channels with kernel 32, twice its stride
  // of 16, and has no bias; its padding replicates edge frames.
  EXPECT_EQ(enc.downsample->weight.shape(), (tensor::Shape{32, 512, 32}));
  EXPECT_EQ(enc.downsample->stride, 16u);
  EXPECT_EQ(enc.downsample->pad_mode, PadMode::Replicate);
  EXPECT_FALSE(enc.downsample->bias.has_value());
  EXPECT_EQ(enc.speaker_proj.weight.shape(), (tensor::Shape{512, 32}));
  EXPECT_EQ(enc.encoder_transformer.transformer.layers.size(), 2u);
  for (const auto& layer : enc.encoder_transformer.transformer.layers) EXPECT_EQ(layer.gelu, GeluKind::tanh);

  // The fake records every name the loader requests, so these checks prove which checkpoint
  // indices hold convolutions, that index 10 is never read, and that no downsampling bias is read.
  const std::vector<std::string> names = fake_->names();
  for (const char* name : {"mimi.encoder.model.0.conv.weight", "mimi.encoder.model.1.block.1.conv.weight",
                           "mimi.encoder.model.3.conv.weight", "mimi.encoder.model.6.conv.bias",
                           "mimi.encoder.model.7.block.3.conv.weight", "mimi.encoder.model.9.conv.weight",
                           "mimi.encoder.model.11.conv.weight", "mimi.downsample.conv.weight",
                           "flow_lm.speaker_proj_weight"}) {
    EXPECT_THAT(names, Contains(std::string(name)));
  }
  EXPECT_THAT(names, Not(Contains(std::string("mimi.encoder.model.10.conv.weight"))));
  EXPECT_THAT(names, Not(Contains(std::string("mimi.downsample.conv.bias"))));
}

TEST_F(EnglishEncoder, EncodesOneFramePer1920SamplesRoundedUp) {
  struct {
    std::size_t samples, frames;
  } const cases[] = {{100, 1}, {3841, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto latents = encoder_->encode(random_audio(c.samples, 5));
    ASSERT_TRUE(latents) << latents.error().to_string();
    EXPECT_EQ(latents->shape(), (tensor::Shape{1, 32, c.frames}));
    // isfinite on the largest magnitude catches any inf or NaN anywhere in the latents.
    EXPECT_TRUE(std::isfinite(max_abs(*latents)));
  }
}

TEST_F(EnglishEncoder, PadsThePromptWithSilenceToWholeFrames) {
  const Tensor audio = random_audio(2000, 8);
  // 3840 is two whole frames, so 1840 zeros extend the 2000-sample prompt to the length encode
  // pads to by itself; exact equality shows that this padding is zeros.
  const Tensor silence = *Tensor::zeros({1, 1, 3840 - 2000});
  const Tensor parts[] = {audio, silence};
  const Tensor padded = *tensor::cat(parts, 2);
  auto a = encoder_->encode(audio);
  auto b = encoder_->encode(padded);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->to_vec(), b->to_vec());
}

// A prompt longer than the transformer's window, streamed in uneven chunks
// (each a whole number of SEANet frames), gives what one pass gives.
TEST_F(EnglishEncoder, ChunkedStreamingEqualsOnePass) {
  const std::size_t frames = 17;  // 272 SEANet frames, past the window of 249
  // 17 · 1920 = 32640 samples.
  const Tensor audio = random_audio(frames * 1920, 21);
  auto whole = encoder_->encode(audio);
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_EQ(whole->shape(), (tensor::Shape{1, 32, frames}));

  auto state = MimiEncoderState::make(*encoder_, 1);
  ASSERT_TRUE(state);
  // Every chunk is a multiple of the 120-sample SEANet hop, and the chunks sum to 120 + 5760 + 840
  // + 17280 + 8640 = 32640, the whole prompt. The 120 and 840 chunks end partway through a
  // 1920-sample latent frame.
  const std::size_t chunks[] = {120, 1920 * 3, 120 * 7, 1920 * 9, 1920 * 5 - 120 * 8};
  std::vector<Tensor> parts;
  std::size_t pos = 0;
  for (std::size_t len : chunks) {
    auto chunk = audio.narrow(2, pos, len);
    ASSERT_TRUE(chunk);
    auto h = encoder_->step(*chunk, *state);
    ASSERT_TRUE(h) << h.error().to_string();
    // step returns 512-channel features, one frame per 120 samples and not yet downsampled; for
    // example, 840 samples give 7 frames.
    EXPECT_EQ(h->shape(), (tensor::Shape{1, 512, len / 120}));
    parts.push_back(*h);
    pos += len;
  }
  ASSERT_EQ(pos, audio.shape()[2]);
  auto joined = tensor::cat(parts, 2);
  ASSERT_TRUE(joined);
  // Downsampling runs once over the joined features, so the comparison with the single pass tests
  // only what the state carries between step calls.
  auto streamed = encoder_->downsample_latents(*joined);
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->shape(), whole->shape());
  // The tolerance is 1e-4 times the largest latent, and never below 1e-4 absolute.
  EXPECT_LT(max_abs_diff(*streamed, *whole), 1e-4 * std::max(1.0, max_abs(*whole)));
}

// The downsampling history is copies of the first frame: a constant input
// gives a constant output from the very first frame.
TEST_F(EnglishEncoder, DownsamplingStartsFromTheFirstFrame) {
  std::vector<float> column(512);
  // Channel values step by 0.01 through 17 levels from -0.08 to 0.08, so the input is nonzero and
  // channels differ.
  for (std::size_t c = 0; c < column.size(); ++c) column[c] = 0.01f * float(c % 17) - 0.08f;
  std::vector<float> values;
  // Each channel's value repeats over 64 time steps, laid out channel-major to match [1, 512, 64];
  // 64 frames at stride 16 give 4 latent frames.
  for (std::size_t c = 0; c < 512; ++c) values.insert(values.end(), 64, column[c]);
  const Tensor h = *Tensor::from_vec(values, {1, 512, 64});
  auto out = encoder_->downsample_latents(h);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->shape(), (tensor::Shape{1, 32, 4}));
  const std::vector<float> v = out->to_vec();
  double worst = 0.0, scale = 0.0;
  for (std::size_t c = 0; c < 32; ++c) {
    // Compares frames 1 to 3 of each channel with frame 0. v is channel-major, with 4 frames per
    // channel.
    for (std::size_t t = 1; t < 4; ++t) worst = std::max(worst, std::abs(double(v[c * 4 + t]) - v[c * 4]));
    scale = std::max(scale, std::abs(double(v[c * 4])));
  }
  // A nonzero scale stops an all-zero output from passing the constancy check trivially.
  EXPECT_GT(scale, 0.0);
  EXPECT_LT(worst, 1e-5 * scale);
}

// With no fake given, each call gets fresh weights; pass one in to omit tensors or to inspect what
// was read.
Result<MimiEncoder> load_small(const TTSConfig& config, std::shared_ptr<FakeWeights> fake = nullptr) {
  if (!fake) fake = std::make_shared<FakeWeights>(3, 0.1f);
  return MimiEncoder::load(tensor::WeightSource(fake), config);
}

TEST(MimiEncoderLoad, RefusesCodecsItCannotBuild) {
  struct Case {
    const char* name;
    void (*edit)(TTSConfig&);
    const char* message;
  };
  // Each case edits the small model into a codec the loader must reject, and pins the exact
  // message.
  const Case cases[] = {
      {"channel-wise downsampling to fewer channels",
       [](TTSConfig& c) { c.mimi.downsample_channel_wise = true; },
       "a channel-wise downsampling keeps its 16 channels"},
      {"inner_dim without resampling",
       [](TTSConfig& c) { c.mimi.frame_rate = 100.005; },
       "a Mimi inner_dim needs a downsampling, which this frame rate does not have"},
      {"compress 0", [](TTSConfig& c) { c.mimi.compress = 0; },
       "the config's SEANet compress is 0; it must be from 1 to 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTSConfig config = small_model();
    c.edit(config);
    auto enc = load_small(config);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().to_string(), c.message);
  }
}

TEST(MimiEncoderLoad, MissingSpeakerProjectionNamesTheCodecPrefix) {
  // With "mimi" the encoder comes from the main codec. Otherwise speaker_mimi is set, and its
  // prefix must appear in the message.
  for (const char* prefix : {"mimi", "speaker_codec"}) {
    SCOPED_TRACE(prefix);
    TTSConfig config = small_model();
    if (std::string(prefix) != "mimi") config.speaker_mimi = SpeakerMimiConfig{prefix, small_codec()};
    auto fake = std::make_shared<FakeWeights>(3, 0.1f);
    // With only the projection omitted, the load still fails even though every encoder tensor is
    // present.
    fake->omit("flow_lm.speaker_proj_weight");
    auto enc = load_small(config, fake);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().to_string(),
              fmt::format("checkpoint has a speaker encoder under `{}` but no speaker projection "
                          "(`flow_lm.speaker_proj_weight`), which voice cloning needs. A GGUF written "
                          "by an older `quantize --no-mimi-encoder` dropped it: regenerate the GGUF "
                          "from the safetensors checkpoint.",
                          prefix));
  }
}

TEST(MimiEncoderLoad, MissingOrMisshapenTensorsEndTheLoad) {
  auto fake = std::make_shared<FakeWeights>(3, 0.1f);
  // The name of a missing tensor appears in the error. The case below instead gives a 16-wide
  // projection where the 4-wide latent is expected.
  fake->omit("mimi.encoder.model.4.conv.weight");
  auto missing = load_small(small_model(), fake);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), ::testing::HasSubstr("mimi.encoder.model.4.conv.weight"));

  auto wrong = std::make_shared<FakeWeights>(3, 0.1f);
  wrong->set("flow_lm.speaker_proj_weight", tensor::test::random_tensor({24, 16}, 1));
  auto misshapen = load_small(small_model(), wrong);
  ASSERT_FALSE(misshapen);
  EXPECT_EQ(misshapen.error().to_string(),
            "tensor 'flow_lm.speaker_proj_weight' has wrong shape; expected [24, 4], got [24, 16]");
}

// Nothing to replicate and nothing to encode: no frames, not an error.
TEST(MimiEncoderEncode, EmptyPromptGivesNoFrames) {
  // With resampling the latents are inner_dim 4 wide. With frame_rate 100, equal to the SEANet
  // rate, and no inner_dim, there is no downsampling and they keep dimension 16.
  for (const bool resamples : {true, false}) {
    SCOPED_TRACE(resamples);
    TTSConfig config = small_model();
    if (!resamples) {
      config.mimi.frame_rate = 100.0;
      config.mimi.inner_dim.reset();
    }
    auto enc = load_small(config);
    ASSERT_TRUE(enc) << enc.error().to_string();
    auto latents = enc->encode(*Tensor::zeros({1, 1, 0}));
    ASSERT_TRUE(latents) << latents.error().to_string();
    EXPECT_EQ(latents->shape(), (tensor::Shape{1, resamples ? 4u : 16u, 0}));
  }
}

TEST(MimiEncoderLoad, DownsamplingFollowsTheCodec) {
  {
    SCOPED_TRACE("channel-wise, no inner_dim: depthwise");
    TTSConfig config = small_model();
    // Channel-wise downsampling with inner_dim cleared keeps 16 channels. The loader builds it
    // depthwise: 16 groups with one input channel each, and kernel 16, twice the stride of 8.
    config.mimi.downsample_channel_wise = true;
    config.mimi.inner_dim.reset();
    auto enc = load_small(config);
    ASSERT_TRUE(enc) << enc.error().to_string();
    ASSERT_TRUE(enc->downsample);
    EXPECT_EQ(enc->downsample->groups, 16u);
    EXPECT_EQ(enc->downsample->weight.shape(), (tensor::Shape{16, 1, 16}));
    EXPECT_EQ(enc->latent_dim(), 16u);
  }
  {
    SCOPED_TRACE("no resampling, inner_dim equal to dimension");
    TTSConfig config = small_model();
    // Without resampling a latent frame is one 6-sample hop. No downsample tensor is read, because
    // inner_dim equals dimension.
    config.mimi.frame_rate = 100.0;
    config.mimi.inner_dim = 16;
    auto fake = std::make_shared<FakeWeights>(3, 0.1f);
    auto enc = load_small(config, fake);
    ASSERT_TRUE(enc) << enc.error().to_string();
    EXPECT_FALSE(enc->downsample);
    EXPECT_EQ(enc->frame_size, 6u);
    for (const std::string& name : fake->names()) EXPECT_EQ(name.find("downsample"), std::string::npos);
    auto latents = enc->encode(random_audio(20, 2));
    ASSERT_TRUE(latents) << latents.error().to_string();
    // 20 samples round up to ceil(20 / 6) = 4 frames.
    EXPECT_EQ(latents->shape(), (tensor::Shape{1, 16, 4}));
  }
}

TEST(MimiEncoderLoad, CodecAndPrefixComeFromTheSpeakerCodecWhenThereIsOne) {
  TTSConfig config = small_model();
  config.mimi.n_filters = 999;  // would not load: the speaker codec is used instead
  config.speaker_mimi = SpeakerMimiConfig{"speaker_codec", small_codec()};
  config.model_id = ModelId{"sig", 1};
  auto fake = std::make_shared<FakeWeights>(3, 0.1f);
  auto enc = load_small(config, fake);
  ASSERT_TRUE(enc) << enc.error().to_string();
  // Every tensor read must come from the speaker codec's prefix, except the shared speaker
  // projection.
  for (const std::string& name : fake->names()) {
    EXPECT_TRUE(name.starts_with("speaker_codec.") || name == "flow_lm.speaker_proj_weight") << name;
  }
  // No gelu in the codec and a model_id: the exact form.
  for (const auto& layer : enc->encoder_transformer.transformer.layers) EXPECT_EQ(layer.gelu, GeluKind::erf);

  auto latents = enc->encode(random_audio(100, 4));
  ASSERT_TRUE(latents) << latents.error().to_string();
  // 100 samples at 48 per latent frame round up to 3 frames, each inner_dim 4 wide.
  EXPECT_EQ(latents->shape(), (tensor::Shape{1, 4, 3}));
}

}  // namespace
}  // namespace cortts
