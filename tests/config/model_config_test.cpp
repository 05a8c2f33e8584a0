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

// Wraps tts_config_from_config so that a failed conversion counts as a test failure and prints its
// message while the test goes on. On failure it returns a default-constructed TTSConfig, so later
// expectations fail against default values rather than dereferencing an empty result.
cortts::TTSConfig convert(const Config& config, std::uint64_t steps, float threshold) {
  auto model = tts_config_from_config(config, steps, threshold);
  // The ternary calls error() only when the result holds an error, so a successful conversion
  // streams an empty message.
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
  // speaker_mimi is optional and appears only for documents with decoder sections, so its fixed
  // codec settings are checked only when it exists.
  if (model.speaker_mimi) {
    EXPECT_EQ(model.speaker_mimi->mimi.gelu, std::nullopt);
    EXPECT_FALSE(model.speaker_mimi->mimi.downsample_channel_wise);
  }
}

// One codec pair of the document as the model configuration holds it.
void expect_codec(const cortts::MimiConfig& got, const MimiConfig& mimi, const SEANetConfig& seanet,
                  const MimiTransformerConfig& transformer) {
  // mimi supplies the rates, channels, quantizer and inner dimension that both codec pairs share,
  // while seanet and transformer are the sections picked for this pair. That lets one checker
  // serve the decoder pair and the encoder pair alike.
  EXPECT_EQ(got.channels, mimi.channels);
  EXPECT_EQ(got.sample_rate, mimi.sample_rate);
  EXPECT_EQ(got.frame_rate, mimi.frame_rate);
  EXPECT_EQ(got.quantizer_dimension, mimi.quantizer.dimension);
  EXPECT_EQ(got.quantizer_output_dimension, mimi.quantizer.output_dimension);
  EXPECT_EQ(got.inner_dim, mimi.inner_dim);
  EXPECT_EQ(got.dimension, seanet.dimension);
  EXPECT_EQ(got.n_filters, seanet.n_filters);
  EXPECT_EQ(got.n_residual_layers, seanet.n_residual_layers);
  // The document's ratios are copied into a std::vector<std::size_t> before comparing, because the
  // model's element type differs from the document's.
  EXPECT_EQ(got.ratios, std::vector<std::size_t>(seanet.ratios.begin(), seanet.ratios.end()));
  EXPECT_EQ(got.kernel_size, seanet.kernel_size);
  EXPECT_EQ(got.last_kernel_size, seanet.last_kernel_size);
  EXPECT_EQ(got.residual_kernel_size, seanet.residual_kernel_size);
  EXPECT_EQ(got.dilation_base, seanet.dilation_base);
  EXPECT_EQ(got.compress, seanet.compress);
  EXPECT_EQ(got.transformer_d_model, transformer.d_model);
  EXPECT_EQ(got.transformer_num_heads, transformer.num_heads);
  EXPECT_EQ(got.transformer_num_layers, transformer.num_layers);
  EXPECT_EQ(got.transformer_layer_scale, transformer.layer_scale);
  // The model counts the positions before the current one.
  ASSERT_GT(transformer.context, 0u);
  // For example, a document context of 250 lands as 249. The ASSERT above stops the check before
  // an unsigned context of 0 would wrap around here.
  EXPECT_EQ(got.transformer_context, transformer.context - 1);
  // The document holds max_period as a double and the model holds a float, so the expected value
  // is narrowed the same way before comparing.
  EXPECT_EQ(got.transformer_max_period, float(transformer.max_period));
  EXPECT_EQ(got.transformer_dim_feedforward, transformer.dim_feedforward);
}

// Every embedded document, converted as start-up converts it. Its own values
// are pinned by language_configs_test.cpp; this checks where each one lands.
TEST(ModelConfigTest, EmbeddedDocuments) {
  // SCOPED_TRACE tags every failure in an iteration with the language's name, so one failing
  // document can be told from the rest. Steps of 1 and the document's own threshold match what
  // start-up passes.
  for (const LanguageConfig& language : LANGUAGE_CONFIGS) {
    SCOPED_TRACE(language.name);
    // The name is copied into a std::string so that load receives a null-terminated C string.
    const Config config = load(std::string(language.name).c_str());
    const cortts::TTSConfig model = convert(config, 1, config.default_eos_threshold);
    expect_fixed_settings(model);
    EXPECT_EQ(model.lsd_decode_steps, 1u);
    EXPECT_EQ(model.eos_threshold, config.default_eos_threshold);

    const FlowLMConfig& doc = config.flow_lm;
    const cortts::FlowLMConfig& flow = model.flow_lm;
    EXPECT_EQ(flow.d_model, doc.transformer.d_model);
    EXPECT_EQ(flow.num_heads, doc.transformer.num_heads);
    EXPECT_EQ(flow.num_layers, doc.transformer.num_layers);
    // An explicit dim_feedforward wins; otherwise the width is d_model times hidden_scale. For
    // example, d_model 512 with hidden_scale 1 gives 512.
    EXPECT_EQ(flow.dim_feedforward,
              doc.transformer.dim_feedforward.value_or(doc.transformer.d_model *
                                                       doc.transformer.hidden_scale));
    EXPECT_EQ(flow.max_period, float(doc.transformer.max_period));
    EXPECT_EQ(flow.attn_dim, doc.transformer.attn_dim);
    EXPECT_EQ(flow.num_kv_heads, doc.transformer.num_kv_heads);
    EXPECT_EQ(flow.n_bins, doc.lookup_table.n_bins);
    EXPECT_EQ(flow.lut_dim, doc.lookup_table.dim);
    EXPECT_EQ(flow.lut_rank, doc.lookup_table.rank);
    EXPECT_EQ(flow.flow_dim, doc.flow.dim);
    EXPECT_EQ(flow.flow_depth, doc.flow.depth);
    EXPECT_EQ(flow.flow_type, doc.flow.type);
    EXPECT_EQ(flow.z_dim, doc.z_dim);
    // The latent frames are the codec quantizer's.
    EXPECT_EQ(flow.ldim, config.mimi.quantizer.dimension);

    // The decoder's pair: its own sections where the document has them.
    const MimiConfig& mimi = config.mimi;
    {
      SCOPED_TRACE("decoder");
      // value_or chooses each section on its own, so a document with only one decoder section ends
      // up with a mixed pair; DocumentChanges checks both mixes.
      expect_codec(model.mimi, mimi, mimi.decoder_seanet.value_or(mimi.seanet),
                   mimi.decoder_transformer.value_or(mimi.transformer));
    }
    // The encoder's pair, for audio prompts, only beside decoder sections.
    if (mimi.decoder_seanet || mimi.decoder_transformer) {
      SCOPED_TRACE("encoder");
      // ASSERT returns from the whole test body, so a missing speaker codec for one language also
      // skips the languages after it.
      ASSERT_TRUE(model.speaker_mimi);
      EXPECT_EQ(model.speaker_mimi->prefix, "mimi");
      expect_codec(model.speaker_mimi->mimi, mimi, mimi.seanet, mimi.transformer);
    } else {
      EXPECT_EQ(model.speaker_mimi, std::nullopt);
    }

    // One flag drives two settings. With it set, exactly one prefix sink keyed "speaker_wavs" is
    // expected, with dropped_token false.
    EXPECT_EQ(model.cfg_null_audio_empty, doc.insert_bos_before_voice);
    if (doc.insert_bos_before_voice) {
      ASSERT_EQ(model.prefix_sinks.size(), 1u);
      EXPECT_EQ(model.prefix_sinks.begin()->first, "speaker_wavs");
      EXPECT_FALSE(model.prefix_sinks.begin()->second.dropped_token);
    } else {
      EXPECT_TRUE(model.prefix_sinks.empty());
    }
  }
}

TEST(ModelConfigTest, DocumentChanges) {
  const Config english = load("english");
  const Config small = load("english_18m_2026-10");

  // The pairs are context and expected transformer_context. Both 0 and 1 map to 0, so the
  // conversion clamps at zero instead of wrapping; 2 gives 1 and 250 gives 249.
  for (const auto& [context, expected] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 0}, {1, 0}, {2, 1}, {250, 249}}) {
    // Each iteration starts from a fresh copy of english, so one context change cannot leak into
    // the next case.
    Config config = english;
    config.mimi.transformer.context = context;
    EXPECT_EQ(convert(config, 1, -4.0f).mimi.transformer_context, expected) << context;
  }

  // The decoder sections of one document beside the sections of the other,
  // which must differ for the test to tell them apart.
  ASSERT_TRUE(small.mimi.decoder_seanet && small.mimi.decoder_transformer);
  const SEANetConfig& decoder_seanet = *small.mimi.decoder_seanet;
  const MimiTransformerConfig& decoder_transformer = *small.mimi.decoder_transformer;
  const SEANetConfig& seanet = english.mimi.seanet;
  const MimiTransformerConfig& transformer = english.mimi.transformer;
  ASSERT_NE(decoder_seanet.dimension, seanet.dimension);
  ASSERT_NE(decoder_transformer.d_model, transformer.d_model);

  // One decoder section on its own is enough to make speaker_mimi appear; the encoder pair keeps
  // the document's plain sections.
  Config only_decoder_transformer = english;
  only_decoder_transformer.mimi.decoder_transformer = decoder_transformer;
  cortts::TTSConfig model = convert(only_decoder_transformer, 1, -4.0f);
  // The encoder's SEANet with the decoder's transformer.
  EXPECT_EQ(model.mimi.dimension, seanet.dimension);
  EXPECT_EQ(model.mimi.n_filters, seanet.n_filters);
  EXPECT_EQ(model.mimi.transformer_d_model, decoder_transformer.d_model);
  EXPECT_EQ(model.mimi.transformer_context, decoder_transformer.context - 1);
  ASSERT_TRUE(model.speaker_mimi);
  EXPECT_EQ(model.speaker_mimi->mimi.dimension, seanet.dimension);
  EXPECT_EQ(model.speaker_mimi->mimi.transformer_d_model, transformer.d_model);

  // This is the mirror case: the decoder SEANet together with the plain transformer, while the
  // speaker codec keeps the plain SEANet.
  Config only_decoder_seanet = english;
  only_decoder_seanet.mimi.decoder_seanet = decoder_seanet;
  model = convert(only_decoder_seanet, 1, -4.0f);
  EXPECT_EQ(model.mimi.dimension, decoder_seanet.dimension);
  EXPECT_EQ(model.mimi.transformer_d_model, transformer.d_model);
  ASSERT_TRUE(model.speaker_mimi);
  EXPECT_EQ(model.speaker_mimi->mimi.dimension, seanet.dimension);

  // Clearing insert_bos_before_voice removes the prefix sink and also turns off
  // cfg_null_audio_empty.
  Config without_bos = small;
  without_bos.flow_lm.insert_bos_before_voice = false;
  model = convert(without_bos, 1, -1.0f);
  EXPECT_TRUE(model.prefix_sinks.empty());
  EXPECT_FALSE(model.cfg_null_audio_empty);

  // Every optional value that the document gives is carried over unchanged, and a reset inner_dim
  // stays absent in both codec pairs. The 7 steps and the 0.5 threshold pass straight through to
  // the model.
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
  // speaker_mimi exists here because the small document has both decoder sections, as asserted
  // above.
  EXPECT_EQ(model.speaker_mimi->mimi.inner_dim, std::nullopt);
}

// 2^63 times 2 is 2^64, one more than the largest uint64 value. The conversion therefore has to
// fail with a message naming both factors instead of wrapping around to 0.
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
  // With dim_feedforward set to 64, the overflowing product is never computed, so the same huge
  // d_model converts.
  EXPECT_TRUE(tts_config_from_config(config, 1, -4.0f));
}

// Each case puts one or two non-finite values into the small document and expects only the first
// one in conversion order to be reported. As CodecObject shows, a non-finite value is written as
// null, hence the null messages. The f32 or f64 in a message shows which field failed: the
// threshold and the max_period fields report f32, while frame_rate and layer_scale report f64.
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
  // The order of the cases traces the reading order: the threshold first, then the flow
  // max_period, frame_rate, the decoder transformer, and last the speaker codec's transformer.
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
    // Each case edits its own copy, so the small document stays unchanged for the next case.
    Config config = small;
    c.change(config);
    auto model = tts_config_from_config(config, 1, c.threshold);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().to_string(), c.error);
  }
}

// frame_rate is made infinite to show that the codec object holds null for a non-finite number. 23
// is the object's total key count, and no gelu key is written, matching the gelu of nullopt that
// expect_fixed_settings checks.
TEST(ModelConfigTest, CodecObject) {
  const Config small = load("english_18m_2026-10");
  Config config = small;
  config.mimi.frame_rate = std::numeric_limits<double>::infinity();
  const nlohmann::json codec =
      to_model_json(config.mimi, *config.mimi.decoder_seanet, *config.mimi.decoder_transformer);
  EXPECT_EQ(codec.size(), 23u);
  EXPECT_TRUE(codec["frame_rate"].is_null());
  EXPECT_EQ(codec["ratios"], nlohmann::json(config.mimi.decoder_seanet->ratios));
  EXPECT_EQ(codec["downsample_channel_wise"], false);
  EXPECT_FALSE(codec.contains("gelu"));
}

}  // namespace
}  // namespace tavi_voice::config
