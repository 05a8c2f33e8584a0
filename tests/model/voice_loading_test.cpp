// Voice routing: which kind of voice a text names, what is resolved, and
// what is refused before anything is fetched.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/voice_catalog.h"
#include "src/model/voice_loading.h"
#include "tests/support/fake_weights.h"
#include "tests/support/hub_sandbox.h"
#include "tests/support/temp_dir.h"
#include "tests/support/voice_files.h"

namespace tavi_voice::model {
namespace {

using tavi_voice::test::TempDir;

// Both constants use 2 layers, so the voice file written from kSpec fits kGeometry. Voice states
// loaded in these tests therefore have size 2.
constexpr VoiceGeometry kGeometry{.layers = 2, .kv_heads = 2, .head_dim = 4};
const tavi_voice::test::VoiceFileSpec kSpec{.layers = 2, .cached = 3};

struct KindCase {
  std::string text;
  std::string file_name_part;
  VoiceTextKind kind;
};

TEST(VoiceTextTest, TextsAreClassifiedByTheirFileNamePart) {
  using enum VoiceTextKind;
  const std::vector<KindCase> cases = {
      {"/v/voice.safetensors", "/v/voice.safetensors", StateFile},
      {"/v/my@voice.safetensors", "/v/my@voice.safetensors", StateFile},  // "@" only counts for hf://
      {"/v/voice.SAFETENSORS", "/v/voice.SAFETENSORS", AudioPrompt},
      {".safetensors", ".safetensors", StateFile},
      {"safetensors", "safetensors", AudioPrompt},
      {"https://h.example/v/a.safetensors?x=1#f", "v/a.safetensors", StateFile},
      {"http://h.example/a.safetensors#f?g", "a.safetensors", StateFile},
      {"https://h.example/a.wav?f=b.safetensors", "a.wav", AudioPrompt},
      {"https://h.example/a.wav", "a.wav", AudioPrompt},
      {"https://h.example", "", AudioPrompt},
      {"https://h.example/", "", AudioPrompt},
      {"https://h.example?x.safetensors", "", AudioPrompt},
      {"hf://o/r/v.safetensors@abc", "hf://o/r/v.safetensors", StateFile},
      {"hf://o/r/v.safetensors", "hf://o/r/v.safetensors", StateFile},
      {"hf://o/r/v.wav@abc", "hf://o/r/v.wav", AudioPrompt},
      {"hf://o/r/v.safetensors@a@b", "hf://o/r/v.safetensors@a", AudioPrompt},
      {"eleanor", "eleanor", Predefined},
      {"narrator_elise", "narrator_elise", Predefined},
      {"Eleanor", "Eleanor", AudioPrompt},
      {"eleanor ", "eleanor ", AudioPrompt},
      {"", "", AudioPrompt},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(voice_file_name_part(c.text), c.file_name_part);
    EXPECT_EQ(classify_voice_text(c.text), c.kind);
  }
}

// Sources whose resolver records every text and hands back `local`.
class VoiceLoadingTest : public ::testing::Test {
 protected:
  // Writes one valid voice file, then installs a resolver that records every text and returns that
  // file. Tests can then see what would have been fetched while every load reads the same local
  // data.
  VoiceLoadingTest() {
    EXPECT_TRUE(tensor::test::write_file(local_, tavi_voice::test::voice_file_bytes(kSpec)));
    sources_.origin = config::ModelOrigin{config::ModelOrigin::Language{"english"}};
    sources_.geometry = kGeometry;
    sources_.resolve = [this](std::string_view text) -> Result<std::filesystem::path> {
      resolved_.emplace_back(text);
      return std::filesystem::path(local_);
    };
  }

  TempDir dir_;
  // dir_ is declared before local_, so the temporary directory exists when file() is called.
  std::string local_ = dir_.file("local.safetensors");
  std::vector<std::string> resolved_;
  VoiceSources sources_;
};

TEST_F(VoiceLoadingTest, AStateFileTextIsResolvedWhole) {
  const std::string url = "https://h.example/v/a.safetensors?x=1#frag";
  // The resolver receives the full URL, query and fragment included. Trimming applies only to
  // classification.
  auto voice = load_voice_state(sources_, url);
  ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
  EXPECT_EQ(voice->size(), 2u);
  EXPECT_EQ(resolved_, std::vector<std::string>{url});
}

TEST_F(VoiceLoadingTest, APredefinedNameIsFetchedFromTheLanguagesRepository) {
  // A predefined name becomes the asset path for the origin's language, "english" here, before
  // being handed to the resolver.
  auto voice = load_voice_state(sources_, "hugo");
  ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
  EXPECT_EQ(resolved_, std::vector<std::string>{
                           "hf://corvel-tts/corvel-tts-without-voice-cloning/languages/english/"
                           "embeddings/hugo.safetensors@8b2e4d6f0a1c3e5b7d9f2a4c6e8b0d1f3a5c7e92"});
}

TEST_F(VoiceLoadingTest, AResolverErrorPassesUnchanged) {
  sources_.resolve = [](std::string_view text) -> Result<std::filesystem::path> {
    return failf("cannot download {}", text);
  };
  auto voice = load_voice_state(sources_, "hf://o/r/v.safetensors@x");
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().to_string(), "cannot download hf://o/r/v.safetensors@x");
}

TEST_F(VoiceLoadingTest, PredefinedVoicesNeedALanguageOrigin) {
  sources_.origin = config::ModelOrigin{config::ModelOrigin::Custom{"/models/mine.yaml"}};
  // A Custom origin has no language, so the refusal comes before any resolve call and resolved_
  // stays empty.
  auto voice = load_voice_state(sources_, "eleanor");
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().to_string(),
            "Cannot use predefined voices when the model is not loaded from a config associated "
            "with a language.Here the origin is /models/mine.yaml");
  EXPECT_TRUE(resolved_.empty());
}

// With voice_cloning unset, every audio-prompt text, including empty text and URLs, fails with the
// catalogue message. Neither the resolver nor audio_prompt is called.
TEST_F(VoiceLoadingTest, AudioPromptsWithoutVoiceCloningAreRefusedBeforeAnythingIsResolved) {
  bool prompted = false;
  sources_.audio_prompt = [&](std::string_view) -> Result<VoiceState> {
    prompted = true;
    return VoiceState{};
  };
  for (const char* text : {"", "prompt.wav", "hf://o/r/a.wav@main", "https://h.example/"}) {
    SCOPED_TRACE(text);
    auto voice = load_voice_state(sources_, text);
    ASSERT_FALSE(voice.has_value());
    EXPECT_EQ(voice.error().to_string(), format_voice_catalog());
  }
  EXPECT_TRUE(resolved_.empty());
  EXPECT_FALSE(prompted);
}

TEST_F(VoiceLoadingTest, AudioPromptsWithVoiceCloningGoToTheAudioPromptLoader) {
  std::vector<std::string> prompts;
  // With voice cloning enabled, the text reaches audio_prompt unchanged, and the resolver is
  // skipped.
  sources_.voice_cloning = true;
  sources_.audio_prompt = [&](std::string_view text) -> Result<VoiceState> {
    prompts.emplace_back(text);
    return VoiceState{};
  };
  ASSERT_TRUE(load_voice_state(sources_, "prompt.wav").has_value());
  EXPECT_EQ(prompts, std::vector<std::string>{"prompt.wav"});
  EXPECT_TRUE(resolved_.empty()) << "the audio-prompt loader resolves the text itself";
}

TEST_F(VoiceLoadingTest, TheCacheLoaderReadsACheckedPathAsItIs) {
  // For Path requests the cache loader skips classification and resolution and opens the text as a
  // local file, so a URL-like path fails with an OS error. Named requests still go through the
  // resolver.
  VoiceLoader loader = make_voice_loader(sources_);
  // A path that would be a URL as a voice text is a local file here.
  const std::string url_like = "https://h.example/v.safetensors";
  auto voice = loader(VoiceRequest::Path{url_like});
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().to_string(),
            "cannot open " + url_like + ": No such file or directory (os error 2)");
  ASSERT_TRUE(loader(VoiceRequest::Path{local_}).has_value());
  EXPECT_TRUE(resolved_.empty());

  ASSERT_TRUE(loader(VoiceRequest::Named{"iris"}).has_value());
  ASSERT_EQ(resolved_.size(), 1u);
  EXPECT_TRUE(resolved_[0].find("/embeddings/iris.safetensors@") != std::string::npos);
}

// The sandbox hub holds only the default voice's file, at the predefined repository and revision.
TEST(VoiceHubTest, APredefinedVoiceLoadsFromTheHub) {
  tavi_voice::test::HubSandbox box;
  const std::vector<std::byte> bytes = tavi_voice::test::voice_file_bytes(kSpec);
  box.hub.add_hub_file(PREDEFINED_VOICE_REPO.repo_id, PREDEFINED_VOICE_REPO.revision,
                       predefined_voice_file("english", "eleanor"),
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  VoiceSources sources{.origin = {config::ModelOrigin::Language{"english"}}, .geometry = kGeometry};
  VoiceCache cache(std::string(DEFAULT_VOICE_NAME), make_voice_loader(sources));

  // Default resolves to DEFAULT_VOICE_NAME and is fetched from the hub. The test then checks that
  // entry 1's key data equals the values the helper derives from kSpec.
  auto voice = cache.get_or_load(VoiceRequest::Default{});
  ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
  ASSERT_EQ((*voice)->size(), 2u);
  EXPECT_EQ((**voice)[1].preallocated()->k().to_vec(),
            tavi_voice::test::voice_half_values(kSpec, 1, 0));
  const std::size_t hits = box.hub.total_hits();
  // The named default voice shares the cache entry stored for Default, so the hub sees no new
  // requests.
  ASSERT_TRUE(cache.get_or_load(VoiceRequest::Named{"eleanor"}).has_value());
  EXPECT_EQ(box.hub.total_hits(), hits);

  // No file for this name was added to the sandbox hub, so the fetch fails and the download error
  // is returned.
  auto missing = cache.get_or_load(VoiceRequest::Named{"hugo"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("cannot download hf://"))
      << missing.error().to_string();
}

}  // namespace
}  // namespace tavi_voice::model
