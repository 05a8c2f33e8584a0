// The stand-in model as the service meets it: its files served by a stand-in
// hub, the model loaded from the language's embedded document as start-up
// loads it, and every predefined voice fetched and read. Making, writing and
// loading even the default language's 18 million weights takes seconds (tens
// of them under the sanitizers), so those suites are slow.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "src/config/language_configs.h"
#include "src/model/audio_prompt.h"
#include "src/model/tts_model.h"
#include "src/model/voice_catalog.h"
#include "src/model/voice_loading.h"
#include "tests/support/capture_logger.h"
#include "tests/support/hub_sandbox.h"
#include "tests/support/standin_model.h"

namespace tavi_voice::model {
namespace {

namespace fs = std::filesystem;

// The language a service started without TAVI_TTS_LANGUAGE loads.
constexpr std::string_view kDefaultLanguage = "english_18m_2026-10";

// The document of `language` with start-up's choice of weights, loaded from
// whatever hub HF_ENDPOINT names.
Result<TTSModel> load_as_startup(std::string_view language) {
  config::SelectedConfig selected = TRY(config::Config::for_language(language));
  config::use_weights_without_voice_cloning(selected.config);
  return TTSModel::load(std::move(selected.config), std::move(selected.origin), GenerationParams{});
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hub's URL path of a file written below its root.
std::string url_path(const test::FakeHub& hub, const fs::path& file) {
  std::string path = "/";
  path += file.lexically_relative(hub.root()).generic_string();
  return path;
}

void expect_loaded_standin(const test::FakeHub& hub, const std::vector<test::StandinFile>& files,
                           const TTSModel& model) {
  // The weights and the tokenizer came from the hub, once each.
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(hub.hits(url_path(hub, files[0].path)), 1u) << files[0].asset_path;
  EXPECT_EQ(hub.hits(url_path(hub, files[1].path)), 1u) << files[1].asset_path;
  // The weights without voice cloning: nothing to encode an audio prompt with.
  EXPECT_FALSE(model.mimi_encoder);
  EXPECT_FALSE(model.can_clone_voices());
  const auto& eos = model.network.flow_lm.out_eos;
  ASSERT_TRUE(eos.bias);
  EXPECT_EQ(eos.bias->to_vec(), std::vector<float>{test::STANDIN_EOS_BIAS});
}

TEST(StandinModelSlowTest, DefaultLanguageLoadsSpeaksAndHasEveryVoice) {
  test::HubSandbox box;
  auto files = test::write_standin_model(kDefaultLanguage, box.hub.root(), 7, /*f16=*/true);
  ASSERT_TRUE(files) << files.error().to_string();
  ASSERT_EQ(files->size(), 2 + PREDEFINED_VOICES.size());

  auto model = load_as_startup(kDefaultLanguage);
  ASSERT_TRUE(model) << model.error().to_string();
  expect_loaded_standin(box.hub, *files, *model);

  const VoiceSources sources = model_voice_sources(*model);
  for (std::string_view name : PREDEFINED_VOICES) {
    SCOPED_TRACE(name);
    auto voice = load_voice_state(sources, name);
    ASSERT_TRUE(voice) << voice.error().to_string();
    ASSERT_EQ(voice->size(), model->num_layers);
    for (const cortts::LayerKvCache& layer : *voice) {
      ASSERT_TRUE(layer.preallocated());
      EXPECT_EQ(layer.preallocated()->filled_len(), test::STANDIN_VOICE_POSITIONS);
    }
  }

  // Start-up's warm-up, then a text: each chunk ends by its end of speech,
  // never by the frame limit.
  test::CaptureLogger logs;
  auto voice = load_voice_state(sources, DEFAULT_VOICE_NAME);
  ASSERT_TRUE(voice) << voice.error().to_string();
  const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto warm_up = model->synthesize(*voice, "Ready.", cancel,
                                   [](std::span<const float>) -> Result<void> { return {}; });
  ASSERT_TRUE(warm_up) << warm_up.error().to_string();
  std::vector<float> pcm;
  auto spoken = model->synthesize(*voice, "Hello.", cancel,
                                  [&](std::span<const float> block) -> Result<void> {
                                    pcm.insert(pcm.end(), block.begin(), block.end());
                                    return {};
                                  });
  ASSERT_TRUE(spoken) << spoken.error().to_string();
  EXPECT_FALSE(pcm.empty());
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty())
      << testing::PrintToString(logs.messages(log::Level::Warn));
}

TEST(StandinModelSlowTest, OneSeedWritesTheSameBytes) {
  test::TempDir first, second;
  auto a = test::write_standin_model(kDefaultLanguage, first.path(), 11, /*f16=*/false);
  auto b = test::write_standin_model(kDefaultLanguage, second.path(), 11, /*f16=*/false);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    SCOPED_TRACE((*a)[i].asset_path);
    EXPECT_EQ((*a)[i].asset_path, (*b)[i].asset_path);
    EXPECT_EQ((*a)[i].path.lexically_relative(first.path()),
              (*b)[i].path.lexically_relative(second.path()));
    EXPECT_TRUE(file_bytes((*a)[i].path) == file_bytes((*b)[i].path));
  }
}

TEST(StandinModelTest, HubFilesStayBelowTheRoot) {
  const fs::path root = "/srv/hub";
  auto file = test::standin_hub_file(root, "hf://o/r/languages/x/model.safetensors@abc");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, root / "o/r/resolve/abc/languages/x/model.safetensors");
  auto no_revision = test::standin_hub_file(root, "hf://o/r/tokenizer.model");
  ASSERT_TRUE(no_revision) << no_revision.error().to_string();
  EXPECT_EQ(*no_revision, root / "o/r/resolve/main/tokenizer.model");

  for (const char* refused : {"model.safetensors", "https://h/o/r/model.safetensors",
                              "hf://o/r/../../../etc/passwd", "hf://o/r/a/./b", "hf://o/r/a//b",
                              "hf://o/r/file@..", "hf://o/r/", "hf://o/r"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(test::standin_hub_file(root, refused));
  }
}

// The english model is about a hundred million weights: 200 MB at F16.
TEST(StandinModelSlowTest, EnglishLoads) {
  test::HubSandbox box;
  auto files = test::write_standin_model("english", box.hub.root(), 7, /*f16=*/true);
  ASSERT_TRUE(files) << files.error().to_string();
  auto model = load_as_startup("english");
  ASSERT_TRUE(model) << model.error().to_string();
  expect_loaded_standin(box.hub, *files, *model);
  auto voice = load_voice_state(model_voice_sources(*model), DEFAULT_VOICE_NAME);
  ASSERT_TRUE(voice) << voice.error().to_string();
  EXPECT_EQ(voice->size(), model->num_layers);
}

}  // namespace
}  // namespace tavi_voice::model
