// The Mimi decoder over fabricated weights: the shipped geometries, streaming
// against one pass, the weight names it reads and the order it reads them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cortts/src/mimi/codec_settings.h"
#include "cortts/src/mimi/decoder.h"
#include "tensor/ops.h"
#include "tests/support/fake_weights.h"
#include "tests/support/shipped_models.h"

namespace cortts {
namespace {

using tensor::Shape;
using tensor::test::FakeWeights;
using tensor::test::random_tensor;
using tavi_voice::test::shipped_languages;
using tavi_voice::test::shipped_model;

// Fabricated weights scaled by their fan-in, so that activations keep their
// size through the deep stacks instead of growing layer after layer.
class ScaledWeights final : public tensor::WeightProvider {
 public:
  // Holds the inner source as a shared pointer, so a test keeps its own handle to inspect what was
  // read.
  explicit ScaledWeights(std::shared_ptr<FakeWeights> inner) : inner_(std::move(inner)) {}

  tensor::Result<Tensor> get(const std::string& name, const Shape& shape) const override {
    Tensor t = TRY(inner_->get(name, shape));
    // Tensors of rank below 2, a zero leading size or no elements pass unchanged. This also keeps
    // the division below from dividing by zero.
    if (shape.size() < 2 || shape[0] == 0 || t.numel() == 0) return t;
    // Fan-in is the number of elements per output row: a [16, 8, 3] weight has 24, giving a scale
    // of 2 * sqrt(3 / 24), about 0.71.
    const double fan_in = double(t.numel()) / double(shape[0]);
    // Uniform in [-0.5, 0.5] becomes uniform with variance 1 / fan_in.
    return tensor::scale(t, float(2.0 * std::sqrt(3.0 / fan_in)));
  }
  // Presence checks go straight to the inner source, so omitted names stay absent.
  bool contains(const std::string& name) const override { return inner_->contains(name); }

 private:
  std::shared_ptr<FakeWeights> inner_;
};

// A small codec for the load tests: ratios [3, 2], two residual units per
// stage, 300 Hz audio at 12.5 frames per second (hop 6, upsampling by 4).
MimiConfig small_codec() {
  MimiConfig c;
  c.channels = 1;
  c.sample_rate = 300;
  c.frame_rate = 12.5;
  c.dimension = 8;
  c.quantizer_dimension = 3;
  // quantizer_dimension is the projection's input width, so its weight is [8, 3, 1].
  c.quantizer_output_dimension = 8;
  c.n_filters = 2;
  c.n_residual_layers = 2;
  // Two ratios with n_filters 2 give 8 channels after the input convolution, then 4 and 2 after
  // each upsampling stage, as ReadsItsWeightsInOrderUnderMimi checks.
  c.ratios = {3, 2};
  c.kernel_size = 3;
  c.last_kernel_size = 3;
  c.residual_kernel_size = 3;
  c.dilation_base = 2;
  // Compress 2 gives hidden widths of 2 and 1. The test with compress 5 shows the limit is the
  // first unit's 4 channels.
  c.compress = 2;
  c.transformer_d_model = 8;
  c.transformer_num_heads = 2;
  c.transformer_num_layers = 1;
  c.transformer_layer_scale = 0.01;
  c.transformer_context = 5;
  c.transformer_max_period = 10000.0f;
  c.transformer_dim_feedforward = 16;
  c.inner_dim = 32;
  return c;
}

TTSConfig model_config(MimiConfig codec) {
  // Only the codec section is set. Every other field keeps TTSConfig's defaults.
  TTSConfig config;
  config.mimi = std::move(codec);
  return config;
}

float max_abs(const std::vector<float>& v) {
  // Gives zero for an empty vector.
  float m = 0.0f;
  for (float f : v) m = std::max(m, std::fabs(f));
  return m;
}

// ---- Codec settings ----

TEST(CodecSettings, GeluDefaultsFollowTheModelId) {
  // With no model id and no explicit form, the default is tanh.
  TTSConfig config = model_config(small_codec());
  EXPECT_EQ(resolve_config_defaults(config, config.mimi).gelu, GeluKind::tanh);
  // A model id alone switches the default to erf.
  config.model_id = ModelId{"abc", 3};
  EXPECT_EQ(resolve_config_defaults(config, config.mimi).gelu, GeluKind::erf);
  // An explicit form wins over the model id's default.
  config.mimi.gelu = GeluKind::tanh;
  EXPECT_EQ(resolve_config_defaults(config, config.mimi).gelu, GeluKind::tanh);
  config.model_id.reset();
  // It also wins over the default used without an id.
  config.mimi.gelu = GeluKind::erf;
  EXPECT_EQ(resolve_config_defaults(config, config.mimi).gelu, GeluKind::erf);
}

TEST(CodecSettings, Geometry) {
  struct Case {
    std::vector<std::size_t> ratios;
    std::size_t sample_rate;
    double frame_rate;
    std::size_t hop;
    bool resamples;
    std::size_t factor;
  };
  // hop is the product of the ratios: 6 * 5 * 4 = 120, and 1 for none. The SEANet rate, 24000 /
  // 120 = 200, is compared with the frame rate, and factor is their ratio: 200 / 12.5 = 16, or
  // 24000 / 12.5 = 1920 with no ratios. 200.005 counts as equal and 199.98 does not, resampling by
  // 1. NaN does not resample, a negative rate gives factor 0, and ratios whose product exceeds
  // size_t give a hop of SIZE_MAX.
  const Case cases[] = {
      {{6, 5, 4}, 24000, 12.5, 120, true, 16},
      {{}, 24000, 12.5, 1, true, 1920},
      {{6, 5, 4}, 24000, 200.005, 120, false, 0},
      {{6, 5, 4}, 24000, 199.98, 120, true, 1},
      {{6, 5, 4}, 24000, std::nan(""), 120, false, 0},
      {{6, 5, 4}, 24000, -12.5, 120, true, 0},
      {{1ull << 40, 1ull << 40}, 24000, 12.5, SIZE_MAX, true, 0},
  };
  for (const Case& c : cases) {
    MimiConfig codec = small_codec();
    codec.ratios = c.ratios;
    codec.sample_rate = c.sample_rate;
    codec.frame_rate = c.frame_rate;
    const CodecGeometry g = codec_geometry(codec);
    EXPECT_EQ(g.hop, c.hop);
    EXPECT_EQ(g.resamples, c.resamples) << c.frame_rate;
    // The factor is compared only when resampling, or when the case expects 0.
    if (c.resamples || c.factor == 0) {
      EXPECT_EQ(g.factor, c.factor) << c.frame_rate;
    }
  }
  MimiConfig codec = small_codec();
  codec.ratios = {6, 5, 4};
  codec.sample_rate = 24000;
  EXPECT_DOUBLE_EQ(codec_geometry(codec).seanet_rate, 200.0);  // 24000 / hop 120
}

// ---- The shipped geometries ----

TEST(MimiDecoderSlowTest, ShippedGeometriesStreamFrameByFrameAsInOnePass) {
  for (const std::string& language : shipped_languages()) {
    SCOPED_TRACE(language);
    const auto shipped = shipped_model(language);
    ASSERT_TRUE(shipped.has_value()) << shipped.error().to_string();
    const TTSConfig& config = *shipped;
    const MimiConfig& codec = config.mimi;
    auto fake = std::make_shared<FakeWeights>(17);
    // Scaled weights keep activations bounded through the deep shipped stacks, so the finiteness
    // and tolerance checks below mean something.
    const tensor::WeightSource root(std::make_shared<ScaledWeights>(fake));
    auto decoder = MimiDecoder::load(root, config);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
    ASSERT_TRUE(decoder->upsample.has_value());
    // Upsampling by 16 uses kernel 32, grouped per channel.
    EXPECT_EQ(decoder->upsample->kernel_size, 32u);
    EXPECT_EQ(decoder->upsample->stride, 16u);
    EXPECT_EQ(decoder->upsample->groups, codec.dimension);
    // The test expects 32 projection input channels for each shipped model.
    EXPECT_EQ(decoder->quantizer_output_proj.weight.shape(),
              (Shape{codec.quantizer_output_dimension, 32, 1}));
    // The input convolution widens dimension channels to 8 * n_filters.
    EXPECT_EQ(decoder->seanet.input_conv.weight.shape(),
              (Shape{8 * codec.n_filters, codec.dimension, codec.kernel_size}));
    ASSERT_EQ(decoder->seanet.blocks.size(), 3u);

    const std::size_t frames = 10;
    const Tensor x = random_tensor({1, codec.dimension, frames}, 99);

    auto whole_state = MimiDecoderState::make(*decoder, 1);
    ASSERT_TRUE(whole_state.has_value()) << whole_state.error().to_string();
    // One step over all ten frames is the reference. Each frame must give 1920 samples.
    auto whole = decoder->step(x, *whole_state);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    ASSERT_EQ(whole->shape(), (Shape{1, 1, frames * 1920}));

    auto state = MimiDecoderState::make(*decoder, 1);
    ASSERT_TRUE(state.has_value());
    std::vector<float> streamed;
    for (std::size_t f = 0; f < frames; ++f) {
      // One frame per step, from a separate state.
      auto y = decoder->step(x.narrow(2, f, 1).value(), *state);
      ASSERT_TRUE(y.has_value()) << y.error().to_string();
      ASSERT_EQ(y->shape(), (Shape{1, 1, 1920}));
      const std::vector<float> v = y->to_vec();
      streamed.insert(streamed.end(), v.begin(), v.end());
    }

    const std::vector<float> want = whole->to_vec();
    // The tolerance is 1e-4 relative to the largest sample, but never below 1e-4 absolute.
    const float scale = std::max(1.0f, max_abs(want));
    // An all-zero output would make the comparison vacuous.
    ASSERT_GT(max_abs(want), 0.0f);
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(std::isfinite(want[i])) << i;
      ASSERT_NEAR(streamed[i], want[i], 1e-4f * scale) << "sample " << i;
    }
  }
}

TEST(MimiDecoder, FreshStateIsSilenceOfTheRightSizes) {
  for (const std::string& language : shipped_languages()) {
    SCOPED_TRACE(language);
    const auto shipped = shipped_model(language);
    ASSERT_TRUE(shipped.has_value()) << shipped.error().to_string();
    const MimiConfig& codec = shipped->mimi;
    auto fake = std::make_shared<FakeWeights>(1);
    auto decoder = MimiDecoder::load(tensor::WeightSource(fake), *shipped);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
    auto state = MimiDecoderState::make(*decoder, 1);
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(state->upsample_tail.has_value());
    // Upsampling keeps 32 - 16 = 16 frames of overlap per channel.
    EXPECT_EQ(state->upsample_tail->shape(), (Shape{1, codec.dimension, 16}));
    // The input convolution has stride 1, so its history is kernel_size - 1.
    EXPECT_EQ(state->model0.frames().shape(), (Shape{1, codec.dimension, codec.kernel_size - 1}));
    EXPECT_EQ(state->last.frames().shape(),
              (Shape{1, codec.n_filters, codec.last_kernel_size - 1}));
    const std::size_t stages = codec.ratios.size();
    ASSERT_EQ(state->blocks.size(), stages);
    for (std::size_t b = 0; b < stages; ++b) {
      // Stage b upsamples by ratios[b] into n_filters * 2^(stages - 1 - b) channels.
      const std::size_t width = codec.n_filters << (stages - 1 - b);
      // Each stage's transposed kernel is twice its ratio (the small codec's [8, 4, 6] for ratio
      // 3), so its tail keeps ratios[b] frames.
      EXPECT_EQ(state->blocks[b].tail.shape(), (Shape{1, width, codec.ratios[b]}));
      ASSERT_EQ(state->blocks[b].units.size(), codec.n_residual_layers);
      ASSERT_EQ(state->blocks[b].units[0].size(), 2u);
      // The first unit uses dilation 1, so its first convolution keeps residual_kernel_size - 1
      // frames.
      EXPECT_EQ(state->blocks[b].units[0][0].frames().shape(),
                (Shape{1, width, codec.residual_kernel_size - 1}));
      // The second convolution is pointwise on the compressed width, so it keeps no history.
      EXPECT_EQ(state->blocks[b].units[0][1].frames().shape(),
                (Shape{1, width / codec.compress, 0}));
    }
    // One cache per transformer layer.
    EXPECT_EQ(state->caches.size(), codec.transformer_num_layers);
    EXPECT_EQ(max_abs(state->model0.frames().to_vec()), 0.0f);
    EXPECT_EQ(max_abs(state->upsample_tail->to_vec()), 0.0f);
  }
}

// ---- Loading ----

// Names read by the small codec's decoder, without the transformer's own.
std::vector<std::string> small_codec_names(bool with_bias) {
  // Index 0 is the input convolution. Each stage's transposed convolution follows at 2 and 6, with
  // its two units right after, and the output convolution is at 10. Indices 1, 5 and 9 read
  // nothing.
  std::vector<std::string> names = {"mimi.decoder.model.0.conv.weight", "mimi.decoder.model.0.conv.bias"};
  // A unit reads block.1, then block.3, each weight before its bias.
  auto unit = [&](int k) {
    for (const char* t : {"block.1.conv.weight", "block.1.conv.bias", "block.3.conv.weight",
                          "block.3.conv.bias"})
      names.push_back("mimi.decoder.model." + std::to_string(k) + "." + t);
  };
  for (int stage : {2, 6}) {
    names.push_back("mimi.decoder.model." + std::to_string(stage) + ".convtr.weight");
    names.push_back("mimi.decoder.model." + std::to_string(stage) + ".convtr.bias");
    unit(stage + 1);
    unit(stage + 2);
  }
  names.push_back("mimi.decoder.model.10.conv.weight");
  names.push_back("mimi.decoder.model.10.conv.bias");
  names.push_back("mimi.quantizer.output_proj.weight");
  // Only the projection bias is optional.
  if (with_bias) names.push_back("mimi.quantizer.output_proj.bias");
  return names;
}

std::vector<std::string> without_transformer(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (n.rfind("mimi.decoder_transformer.", 0) != 0) out.push_back(n);
  return out;
}

TEST(MimiDecoder, ReadsItsWeightsInOrderUnderMimi) {
  auto fake = std::make_shared<FakeWeights>(2);
  TTSConfig config = model_config(small_codec());
  // The encoder's codec section names another prefix; the decoder ignores it.
  config.speaker_mimi = SpeakerMimiConfig{"speaker", small_codec()};
  auto decoder = MimiDecoder::load(tensor::WeightSource(fake), config);
  ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();

  const std::vector<std::string> names = fake->names();
  std::vector<std::string> want = small_codec_names(true);
  // The upsampling weight comes last, and no bias is read for it.
  want.push_back("mimi.upsample.convtr.weight");
  EXPECT_EQ(without_transformer(names), want);
  // The transformer comes between the quantizer projection and the upsampling.
  const auto first_tr = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return n.rfind("mimi.decoder_transformer.transformer.layers.0.", 0) == 0;
  });
  ASSERT_NE(first_tr, names.end());
  EXPECT_EQ(*(first_tr - 1), "mimi.quantizer.output_proj.bias");
  EXPECT_EQ(names.back(), "mimi.upsample.convtr.weight");

  // Sizes: widths 8 -> 4 -> 2 channels, dilations 1 then dilation_base.
  EXPECT_EQ(decoder->seanet.input_conv.weight.shape(), (Shape{8, 8, 3}));
  EXPECT_EQ(decoder->seanet.blocks[0].convtr.weight.shape(), (Shape{8, 4, 6}));
  EXPECT_EQ(decoder->seanet.blocks[1].convtr.weight.shape(), (Shape{4, 2, 4}));
  // Stage 1's width of 2 over compress 2 leaves a hidden width of 1.
  EXPECT_EQ(decoder->seanet.blocks[1].residual_units[1].convs[0].weight.shape(), (Shape{1, 2, 3}));
  EXPECT_EQ(decoder->seanet.blocks[0].residual_units[0].convs[0].dilation, 1u);
  // The second unit's dilation is dilation_base to the first power, 2.
  EXPECT_EQ(decoder->seanet.blocks[0].residual_units[1].convs[0].dilation, 2u);
  EXPECT_EQ(decoder->seanet.output_conv.weight.shape(), (Shape{1, 2, 3}));
  // Upsampling by factor 4 uses kernel 8, with one input channel per group over 8 channels.
  EXPECT_EQ(decoder->upsample->weight.shape(), (Shape{8, 1, 8}));
  EXPECT_TRUE(decoder->quantizer_output_proj.bias.has_value());
  // With no model id, every layer uses tanh.
  for (const auto& layer : decoder->transformer.transformer.layers) EXPECT_EQ(layer.gelu, GeluKind::tanh);
}

TEST(MimiDecoder, GeluFormFollowsTheResolvedCodecSettings) {
  auto fake = std::make_shared<FakeWeights>(2);
  TTSConfig config = model_config(small_codec());
  // A model id switches every layer's default to erf.
  config.model_id = ModelId{"sig", 1};
  auto decoder = MimiDecoder::load(tensor::WeightSource(fake), config);
  ASSERT_TRUE(decoder.has_value());
  ASSERT_FALSE(decoder->transformer.transformer.layers.empty());
  for (const auto& layer : decoder->transformer.transformer.layers) EXPECT_EQ(layer.gelu, GeluKind::erf);
}

TEST(MimiDecoder, OptionalTensorsAndTheNestedUpsampleName) {
  // No quantizer bias: none is read and the projection has none.
  auto no_bias = std::make_shared<FakeWeights>(2);
  no_bias->omit("mimi.quantizer.output_proj.bias");
  auto decoder = MimiDecoder::load(tensor::WeightSource(no_bias), model_config(small_codec()));
  ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
  EXPECT_FALSE(decoder->quantizer_output_proj.bias.has_value());
  std::vector<std::string> want = small_codec_names(false);
  want.push_back("mimi.upsample.convtr.weight");
  EXPECT_EQ(without_transformer(no_bias->names()), want);

  // Only the nested upsampling name is stored: that one is read.
  auto nested = std::make_shared<FakeWeights>(2);
  nested->omit("mimi.upsample.convtr.weight");
  decoder = MimiDecoder::load(tensor::WeightSource(nested), model_config(small_codec()));
  ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
  // The fallback to the nested name is still the last read.
  EXPECT_EQ(nested->names().back(), "mimi.upsample.convtr.convtr.weight");
  ASSERT_TRUE(decoder->upsample.has_value());
  EXPECT_EQ(decoder->upsample->weight.shape(), (Shape{8, 1, 8}));
}

TEST(MimiDecoder, ReportsTheFirstMissingTensor) {
  // One name from each part of the load: the input convolution, a stage bias, a unit weight, the
  // output bias, the projection and the transformer. Each must be reported exactly.
  const char* missing[] = {
      "mimi.decoder.model.0.conv.weight",
      "mimi.decoder.model.6.convtr.bias",
      "mimi.decoder.model.8.block.3.conv.weight",
      "mimi.decoder.model.10.conv.bias",
      "mimi.quantizer.output_proj.weight",
      "mimi.decoder_transformer.transformer.layers.0.norm1.weight",
  };
  for (const char* name : missing) {
    auto fake = std::make_shared<FakeWeights>(2);
    fake->omit(name);
    auto r = MimiDecoder::load(tensor::WeightSource(fake), model_config(small_codec()));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), std::string("cannot find tensor ") + name);
  }

  // Neither upsampling name is stored: the first one is reported.
  auto fake = std::make_shared<FakeWeights>(2);
  fake->omit("mimi.upsample.convtr.weight");
  fake->omit("mimi.upsample.convtr.convtr.weight");
  auto r = MimiDecoder::load(tensor::WeightSource(fake), model_config(small_codec()));
  ASSERT_FALSE(r.has_value());
  // The plain name is reported when neither is stored.
  EXPECT_EQ(r.error().to_string(), "cannot find tensor mimi.upsample.convtr.weight");

  // A misshapen quantizer projection.
  auto wrong = std::make_shared<FakeWeights>(2);
  wrong->set("mimi.quantizer.output_proj.weight", random_tensor({8, 4, 1}, 1));
  r = MimiDecoder::load(tensor::WeightSource(wrong), model_config(small_codec()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "tensor 'mimi.quantizer.output_proj.weight' has wrong shape; expected [8, 3, 1], got [8, 4, 1]");
}

TEST(MimiDecoder, CompressOutOfRangeEndsTheLoadAtTheFirstUnit) {
  auto fake = std::make_shared<FakeWeights>(2);
  MimiConfig codec = small_codec();
  // The first unit sits in the 4-channel stage, so compress must be at most 4 there.
  codec.compress = 5;
  auto r = MimiDecoder::load(tensor::WeightSource(fake), model_config(codec));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "the config's SEANet compress is 5; it must be from 1 to 4");
  // Only the input convolution and the first transposed convolution were read before the check
  // failed.
  EXPECT_EQ(fake->names(), (std::vector<std::string>{
                               "mimi.decoder.model.0.conv.weight", "mimi.decoder.model.0.conv.bias",
                               "mimi.decoder.model.2.convtr.weight", "mimi.decoder.model.2.convtr.bias"}));
}

TEST(MimiDecoder, WithoutResamplingReadsNoUpsampleAndGivesHopSamplesPerFrame) {
  MimiConfig codec = small_codec();
  codec.sample_rate = 75;  // 75 / 6 = 12.5: the SEANet rate is the frame rate
  auto fake = std::make_shared<FakeWeights>(3);
  auto decoder = MimiDecoder::load(tensor::WeightSource(fake), model_config(codec));
  ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
  EXPECT_FALSE(decoder->upsample.has_value());
  for (const std::string& n : fake->names()) EXPECT_EQ(n.find("upsample"), std::string::npos) << n;

  auto state = MimiDecoderState::make(*decoder, 1);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->upsample_tail.has_value());
  // Three frames at hop 6 give 18 samples.
  auto y = decoder->step(random_tensor({1, 8, 3}, 5), *state);
  ASSERT_TRUE(y.has_value()) << y.error().to_string();
  EXPECT_EQ(y->shape(), (Shape{1, 1, 18}));
}

TEST(MimiDecoder, SmallCodecStreamsLikeOnePassWithBatchTwo) {
  auto fake = std::make_shared<FakeWeights>(4);
  // Scaled weights again keep the small stack's activations bounded.
  auto decoder = MimiDecoder::load(tensor::WeightSource(std::make_shared<ScaledWeights>(fake)),
                                   model_config(small_codec()));
  ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
  const Tensor x = random_tensor({2, 8, 7}, 6);
  auto whole_state = MimiDecoderState::make(*decoder, 2).value();
  auto whole = decoder->step(x, whole_state);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  // Each frame gives 24 samples: hop 6 times factor 4.
  ASSERT_EQ(whole->shape(), (Shape{2, 1, 7 * 24}));

  // Uneven batches of frames, as the engine passes whatever has arrived.
  auto state = MimiDecoderState::make(*decoder, 2).value();
  std::vector<Tensor> parts;
  std::size_t start = 0;
  // The pieces cover 1 + 3 + 2 + 1 = 7 frames, the whole input, through one state.
  for (std::size_t n : {1, 3, 2, 1}) {
    auto y = decoder->step(x.narrow(2, start, n).value(), state);
    ASSERT_TRUE(y.has_value()) << y.error().to_string();
    parts.push_back(*y);
    start += n;
  }
  const std::vector<float> got = tensor::cat(parts, 2).value().to_vec();
  const std::vector<float> want = whole->to_vec();
  const float scale = std::max(1.0f, max_abs(want));
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * scale) << i;
}

}  // namespace
}  // namespace cortts
