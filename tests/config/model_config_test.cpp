// The conversion of configuration documents into the model configuration.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/language_configs.h"
#include "src/config/model_config.h"
#include "tests/config/config_test_util.h"

namespace tavi_voice::config {
namespace {

using testing::load;

cortts::TTSConfig convert(const Config& config, std::uint64_t steps, float threshold) {
  auto model = tts_config_from_config(config, steps, threshold);
  EXPECT_TRUE(model) << (model ? "" : model.error().to_string());
  return model ? *model : cortts::TTSConfig{};
}

// What every conversion gives, whatever the document.
void expect_fixed_settings(const cortts::TTSConfig& model) {
  EXPECT_EQ(model.model_id, std::nullopt);
  EXPECT_EQ(model.flow_lm.gelu, std::nullopt);
  EXPECT_EQ(model.mimi.gelu, std::nullopt);
  EXPECT_EQ(model.flow_lm.time_rms_norm, cortts::RmsNormKind::rms_var);
  EXPECT_FALSE(model.mimi.downsample_channel_wise);
  EXPECT_EQ(model.audio_prompt_min_duration, 10.0f);
  EXPECT_EQ(model.audio_prompt_max_duration, 10.0f);
  EXPECT_FALSE(model.cfg_null_text_empty);
  EXPECT_EQ(model.fuser, std::nullopt);
  EXPECT_TRUE(model.conditioners.empty());
  EXPECT_TRUE(model.voices.empty());
  EXPECT_TRUE(model.languages.empty());
  EXPECT_EQ(model.embeddings_ext, std::nullopt);
  if (model.speaker_mimi) {
    EXPECT_EQ(model.speaker_mimi->mimi.gelu, std::nullopt);
    EXPECT_FALSE(model.speaker_mimi->mimi.downsample_channel_wise);
  }
}

TEST(ModelConfigTest, SmallEnglishModel) {
  const Config config = load("english_18m_2026-10");
  const cortts::TTSConfig model = convert(config, 1, -1.0f);
  expect_fixed_settings(model);
  EXPECT_EQ(model.lsd_decode_steps, 1u);
  EXPECT_EQ(model.eos_threshold, -1.0f);

  const cortts::FlowLMConfig& flow = model.flow_lm;
  EXPECT_EQ(flow.d_model, 512u);
  EXPECT_EQ(flow.num_heads, 8u);
  EXPECT_EQ(flow.num_layers, 8u);
  EXPECT_EQ(flow.dim_feedforward, 512u);  // 512 x hidden_scale 1
  EXPECT_EQ(flow.max_period, 10000.0f);
  EXPECT_EQ(flow.n_bins, 4000u);
  EXPECT_EQ(flow.lut_dim, 512u);
  EXPECT_EQ(flow.flow_dim, 192u);
  EXPECT_EQ(flow.flow_depth, 4u);
  EXPECT_EQ(flow.ldim, 32u);
  EXPECT_EQ(flow.flow_type, cortts::FlowType::drifting);
  EXPECT_EQ(flow.z_dim, 64u);
  EXPECT_EQ(flow.attn_dim, std::nullopt);
  EXPECT_EQ(flow.num_kv_heads, std::nullopt);
  EXPECT_EQ(flow.lut_rank, std::nullopt);

  // The decoder's sections.
  const cortts::MimiConfig& mimi = model.mimi;
  EXPECT_EQ(mimi.channels, 1u);
  EXPECT_EQ(mimi.sample_rate, 24000u);
  EXPECT_EQ(mimi.frame_rate, 12.5);
  EXPECT_EQ(mimi.dimension, 128u);
  EXPECT_EQ(mimi.quantizer_dimension, 32u);
  EXPECT_EQ(mimi.quantizer_output_dimension, 128u);
  EXPECT_EQ(mimi.n_filters, 32u);
  EXPECT_EQ(mimi.n_residual_layers, 1u);
  EXPECT_EQ(mimi.ratios, (std::vector<std::size_t>{6, 5, 4}));
  EXPECT_EQ(mimi.kernel_size, 3u);
  EXPECT_EQ(mimi.last_kernel_size, 3u);
  EXPECT_EQ(mimi.residual_kernel_size, 3u);
  EXPECT_EQ(mimi.dilation_base, 2u);
  EXPECT_EQ(mimi.compress, 2u);
  EXPECT_EQ(mimi.transformer_d_model, 128u);
  EXPECT_EQ(mimi.transformer_num_heads, 4u);
  EXPECT_EQ(mimi.transformer_num_layers, 12u);
  EXPECT_EQ(mimi.transformer_layer_scale, 0.01);
  EXPECT_EQ(mimi.transformer_context, 49u);
  EXPECT_EQ(mimi.transformer_max_period, 10000.0f);
  EXPECT_EQ(mimi.transformer_dim_feedforward, 384u);
  EXPECT_EQ(mimi.inner_dim, 32u);

  // The encoder's sections, for audio prompts.
  ASSERT_TRUE(model.speaker_mimi);
  EXPECT_EQ(model.speaker_mimi->prefix, "mimi");
  const cortts::MimiConfig& speaker = model.speaker_mimi->mimi;
  EXPECT_EQ(speaker.dimension, 512u);
  EXPECT_EQ(speaker.n_filters, 64u);
  EXPECT_EQ(speaker.kernel_size, 7u);
  EXPECT_EQ(speaker.transformer_d_model, 512u);
  EXPECT_EQ(speaker.transformer_num_heads, 8u);
  EXPECT_EQ(speaker.transformer_num_layers, 2u);
  EXPECT_EQ(speaker.transformer_context, 249u);
  EXPECT_EQ(speaker.transformer_dim_feedforward, 2048u);
  EXPECT_EQ(speaker.quantizer_output_dimension, 128u);

  ASSERT_EQ(model.prefix_sinks.size(), 1u);
  EXPECT_EQ(model.prefix_sinks.begin()->first, "speaker_wavs");
  EXPECT_FALSE(model.prefix_sinks.begin()->second.dropped_token);
  EXPECT_TRUE(model.cfg_null_audio_empty);
}

TEST(ModelConfigTest, DefaultEnglishModel) {
  const cortts::TTSConfig model = convert(load("english"), 1, -4.0f);
  expect_fixed_settings(model);
  EXPECT_EQ(model.eos_threshold, -4.0f);
  EXPECT_EQ(model.flow_lm.dim_feedforward, 4096u);  // 1024 x 4
  EXPECT_EQ(model.flow_lm.flow_type, cortts::FlowType::lsd);
  EXPECT_EQ(model.flow_lm.z_dim, std::nullopt);
  EXPECT_EQ(model.speaker_mimi, std::nullopt);
  EXPECT_EQ(model.mimi.dimension, 512u);
  EXPECT_EQ(model.mimi.transformer_context, 249u);
  EXPECT_EQ(model.mimi.quantizer_output_dimension, 512u);
  EXPECT_EQ(model.mimi.inner_dim, 32u);
  EXPECT_EQ(model.prefix_sinks.count("speaker_wavs"), 1u);
  EXPECT_TRUE(model.cfg_null_audio_empty);
}

TEST(ModelConfigTest, DocumentChanges) {
  const Config english = load("english");
  const Config small = load("english_18m_2026-10");

  for (const auto& [context, expected] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 0}, {1, 0}, {2, 1}, {250, 249}}) {
    Config config = english;
    config.mimi.transformer.context = context;
    EXPECT_EQ(convert(config, 1, -4.0f).mimi.transformer_context, expected) << context;
  }

  Config only_decoder_transformer = english;
  only_decoder_transformer.mimi.decoder_transformer = small.mimi.decoder_transformer;
  cortts::TTSConfig model = convert(only_decoder_transformer, 1, -4.0f);
  EXPECT_EQ(model.mimi.dimension, 512u);  // the encoder's SEANet ...
  EXPECT_EQ(model.mimi.n_filters, 64u);
  EXPECT_EQ(model.mimi.transformer_d_model, 128u);  // ... with the decoder's transformer
  EXPECT_EQ(model.mimi.transformer_context, 49u);
  ASSERT_TRUE(model.speaker_mimi);
  EXPECT_EQ(model.speaker_mimi->mimi.dimension, 512u);
  EXPECT_EQ(model.speaker_mimi->mimi.transformer_d_model, 512u);

  Config only_decoder_seanet = english;
  only_decoder_seanet.mimi.decoder_seanet = small.mimi.decoder_seanet;
  model = convert(only_decoder_seanet, 1, -4.0f);
  EXPECT_EQ(model.mimi.dimension, 128u);
  EXPECT_EQ(model.mimi.transformer_d_model, 512u);
  ASSERT_TRUE(model.speaker_mimi);
  EXPECT_EQ(model.speaker_mimi->mimi.dimension, 512u);

  Config without_bos = small;
  without_bos.flow_lm.insert_bos_before_voice = false;
  model = convert(without_bos, 1, -1.0f);
  EXPECT_TRUE(model.prefix_sinks.empty());
  EXPECT_FALSE(model.cfg_null_audio_empty);

  Config given = small;
  given.flow_lm.transformer.dim_feedforward = 1536;
  given.flow_lm.transformer.attn_dim = 256;
  given.flow_lm.transformer.num_kv_heads = 2;
  given.flow_lm.lookup_table.rank = 16;
  given.flow_lm.flow.type = cortts::FlowType::pointwise;
  given.mimi.inner_dim.reset();
  model = convert(given, 7, 0.5f);
  EXPECT_EQ(model.lsd_decode_steps, 7u);
  EXPECT_EQ(model.eos_threshold, 0.5f);
  EXPECT_EQ(model.flow_lm.dim_feedforward, 1536u);
  EXPECT_EQ(model.flow_lm.attn_dim, 256u);
  EXPECT_EQ(model.flow_lm.num_kv_heads, 2u);
  EXPECT_EQ(model.flow_lm.lut_rank, 16u);
  EXPECT_EQ(model.flow_lm.flow_type, cortts::FlowType::pointwise);
  EXPECT_EQ(model.mimi.inner_dim, std::nullopt);
  EXPECT_EQ(model.speaker_mimi->mimi.inner_dim, std::nullopt);
}

TEST(ModelConfigTest, FeedForwardWidthOverflowIsAnError) {
  Config config = load("english");
  config.flow_lm.transformer.d_model = std::uint64_t{1} << 63;
  config.flow_lm.transformer.hidden_scale = 2;
  auto model = tts_config_from_config(config, 1, -4.0f);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(),
            "flow_lm.transformer.d_model 9223372036854775808 times hidden_scale 2 does not fit "
            "in 64 bits");
  // A given width needs no product.
  config.flow_lm.transformer.dim_feedforward = 64;
  EXPECT_TRUE(tts_config_from_config(config, 1, -4.0f));
}

TEST(ModelConfigTest, NonFiniteValuesFailInReadingOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string f32 = "invalid type: null, expected f32";
  const std::string f64 = "invalid type: null, expected f64";
  struct Case {
    const char* what;
    float threshold;
    std::function<void(Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NaN threshold", std::nanf(""), [](Config&) {}, f32},
      {"infinite threshold", -std::numeric_limits<float>::infinity(), [](Config&) {}, f32},
      {"NaN threshold before a bad frame rate", std::nanf(""),
       [&](Config& c) { c.mimi.frame_rate = inf; }, f32},
      {"infinite flow max_period", -1.0f,
       [&](Config& c) { c.flow_lm.transformer.max_period = inf; }, f32},
      {"flow max_period before the codec", -1.0f,
       [&](Config& c) {
         c.flow_lm.transformer.max_period = -inf;
         c.mimi.frame_rate = nan;
       },
       f32},
      {"frame_rate before the codec transformer", -1.0f,
       [&](Config& c) {
         c.mimi.frame_rate = inf;
         c.mimi.decoder_transformer->max_period = inf;
       },
       f64},
      {"decoder layer_scale", -1.0f, [&](Config& c) { c.mimi.decoder_transformer->layer_scale = nan; },
       f64},
      {"decoder max_period before the speaker codec's layer_scale", -1.0f,
       [&](Config& c) {
         c.mimi.decoder_transformer->max_period = inf;
         c.mimi.transformer.layer_scale = nan;
       },
       f32},
      {"speaker codec layer_scale", -1.0f, [&](Config& c) { c.mimi.transformer.layer_scale = nan; },
       f64},
      {"speaker codec max_period", -1.0f, [&](Config& c) { c.mimi.transformer.max_period = inf; },
       f32},
  };
  const Config small = load("english_18m_2026-10");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = small;
    c.change(config);
    auto model = tts_config_from_config(config, 1, c.threshold);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().to_string(), c.error);
  }
}

TEST(ModelConfigTest, CodecObject) {
  const Config small = load("english_18m_2026-10");
  Config config = small;
  config.mimi.frame_rate = std::numeric_limits<double>::infinity();
  const nlohmann::json codec =
      to_model_json(config.mimi, *config.mimi.decoder_seanet, *config.mimi.decoder_transformer);
  EXPECT_EQ(codec.size(), 23u);
  EXPECT_TRUE(codec["frame_rate"].is_null());
  EXPECT_EQ(codec["ratios"], nlohmann::json::array({6, 5, 4}));
  EXPECT_EQ(codec["downsample_channel_wise"], false);
  EXPECT_FALSE(codec.contains("gelu"));
}

}  // namespace
}  // namespace tavi_voice::config
