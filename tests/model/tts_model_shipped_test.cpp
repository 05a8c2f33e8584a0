// Loading each shipped configuration at its full geometry from a written
// checkpoint of fabricated weights (stored as F16). Slow: the english model
// has about a hundred million weights.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "src/model/tts_model.h"
#include "tests/support/fake_model.h"
#include "tests/support/fake_weights.h"

namespace tavi_voice::model {
namespace {

// Expected values for one shipped language, checked against what TTSModel::load derives from that
// language's shipped configuration and a checkpoint written to match it.
struct Shipped {
  const char* language;
  std::size_t layers, kv_heads, head_dim;
  float eos_threshold;
  cortts::FlowType flow;
};

// An ASSERT failure inside this void helper returns only from the helper. The calling test is
// still marked failed, but none of the checks after that assertion run.
void load_shipped(const Shipped& s) {
  test::TempDir dir;
  config::SelectedConfig selected = test::shipped_config(s.language);
  const std::string path = dir.file("model.safetensors");
  // The fabricated checkpoint is built from the shipped config itself, so every tensor has the
  // shape the loader expects. F16 stores two bytes per weight, half of F32, which matters for a
  // model of about a hundred million weights.
  ASSERT_TRUE(tensor::test::write_safetensors(path, test::fake_checkpoint(selected.config, 3),
                                              tensor::DType::F16));
  selected.config.weights_path = path;
  // The copy is taken after weights_path is set and before the move below. The later equality
  // check therefore expects load to keep the config as given, path included.
  const config::Config expected_config = selected.config;

  // selected.config is moved into load, so only the earlier copy can be compared afterwards.
  auto model = TTSModel::load(std::move(selected.config), selected.origin, GenerationParams{});
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->origin, (config::ModelOrigin{config::ModelOrigin::Language{s.language}}));
  EXPECT_EQ(model->config, expected_config);
  EXPECT_EQ(model->num_layers, s.layers);
  EXPECT_EQ(model->num_kv_heads, s.kv_heads);
  EXPECT_EQ(model->head_dim, s.head_dim);
  EXPECT_EQ(model->network.flow_lm.transformer.layers.size(), s.layers);
  EXPECT_EQ(model->network.flow_lm.flow_type, s.flow);
  EXPECT_EQ(model->network.lsd_decode_steps, 1u);
  EXPECT_EQ(model->network.eos_threshold, s.eos_threshold);
  // Both languages share these rates: 24000 samples per second over 12.5 frames per second gives
  // 1920 samples per frame.
  EXPECT_EQ(model->sample_rate(), 24000u);
  EXPECT_EQ(model->frame_rate(), 12.5);
  EXPECT_TRUE(model->network.speaker_wavs_sink);
  EXPECT_FALSE(model->network.transcript_in_segment_sink);
  EXPECT_TRUE(model->network.mimi_decoder.upsample);
  EXPECT_TRUE(model->mimi_encoder);
  EXPECT_TRUE(model->voice_cloning_weights);
  EXPECT_FALSE(model->text_settings.replace_characters.empty());
}

TEST(ShippedModelSlowTest, English) {
  load_shipped({"english", 6, 16, 64, -4.0f, cortts::FlowType::lsd});
}

TEST(ShippedModelSlowTest, English18m) {
  load_shipped({"english_18m_2026-10", 8, 8, 64, -1.0f, cortts::FlowType::drifting});
}

// The test helper's models at the shipped geometries, without files.
TEST(ShippedModelSlowTest, FakeModels) {
  // No checkpoint is written here. The layer and kv-head counts repeat the Shipped rows above, and
  // head_dim is 64 for both languages.
  for (const auto& [language, layers, kv_heads] :
       {std::tuple{"english", 6u, 16u}, std::tuple{"english_18m_2026-10", 8u, 8u}}) {
    SCOPED_TRACE(language);
    TTSModel model = test::build_fake_model(language, 3);
    EXPECT_EQ(model.voice_geometry(), (VoiceGeometry{layers, kv_heads, 64}));
    EXPECT_TRUE(model.can_clone_voices());
    EXPECT_EQ(model.origin, (config::ModelOrigin{config::ModelOrigin::Language{language}}));
  }
}

}  // namespace
}  // namespace tavi_voice::model
