// Voices cloned from audio prompts: the refusal without the encoder, the
// caches a prompt fills, and what is logged.
#include "src/model/audio_prompt.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/model/voice_catalog.h"
#include "src/model/voice_loading.h"
#include "tensor/ops.h"
#include "tests/support/capture_logger.h"
#include "tests/support/fake_model.h"
#include "tests/support/hub_sandbox.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace tavi_voice::model {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using test::TempDir;

// Fixed seed for build_fake_model, so every tiny_model() call in this file starts from the same
// fabricated weights.
constexpr std::uint64_t kSeed = 11;
constexpr std::size_t kFrameSize = 1920;  // samples per latent frame at 24 kHz, 12.5 Hz

// The tiny model: 2 flow-LM layers, a speaker_wavs sink, the Mimi encoder.
TTSModel tiny_model() {
  return test::build_fake_model(test::tiny_config(),
                                config::ModelOrigin{config::ModelOrigin::Language{"english"}},
                                kSeed);
}

// Every layer is preallocated, filled to its capacity, which is `positions`.
void expect_filled(const VoiceState& voice, std::size_t layers, std::size_t positions) {
  // An ASSERT failing here returns only from this helper, not from the calling test, which keeps
  // running its later checks.
  ASSERT_EQ(voice.size(), layers);
  for (const auto& cache : voice) {
    // A null result means the layer's cache is not in preallocated form; the ASSERT stops before
    // it is dereferenced.
    const auto* p = cache.preallocated();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->filled_len(), positions);
    EXPECT_EQ(p->capacity(), positions);
  }
}

// Resolver that takes the text as a local path unchanged, so load_audio_prompt reads the temp
// files directly without touching the hub.
AssetResolver plain_paths() {
  return [](std::string_view text) -> Result<std::filesystem::path> {
    return std::filesystem::path(text);
  };
}

// Cloning is turned off in two ways: the encoder is removed, or the weights flag is cleared.
// Either one must make voice_cloning false.
TEST(AudioPromptTest, WithoutTheEncoderAPromptIsRefusedBeforeAnythingIsFetched) {
  test::HubSandbox box;
  box.hub.add_hub_file("o/r", "main", "prompt.wav",
                       test::wav_bytes({.sample_rate = 24000}, test::tone_pcm16(1.0, 24000)));
  TTSModel without_encoder = tiny_model();
  without_encoder.mimi_encoder.reset();
  TTSModel without_weights = tiny_model();
  without_weights.voice_cloning_weights = false;
  for (const TTSModel* model : {&without_encoder, &without_weights}) {
    const VoiceSources sources = model_voice_sources(*model);
    EXPECT_FALSE(sources.voice_cloning);
    // The empty text is refused here too; with cloning on, it gets as far as opening a file (see
    // the last test).
    for (const char* text : {"hf://o/r/prompt.wav", ""}) {
      auto voice = load_voice_state(sources, text);
      ASSERT_FALSE(voice);
      EXPECT_EQ(voice.error().message(), format_voice_catalog());
      // A chain of one means the catalog message is returned without any context wrapped around
      // it.
      EXPECT_EQ(voice.error().chain().size(), 1u);
    }
  }
  // No hits across both models and both texts, so the refusal comes before any fetch.
  EXPECT_EQ(box.hub.total_hits(), 0u);
}

TEST(AudioPromptTest, AOneSecondPromptFillsTheSinkAndEveryFrame) {
  test::HubSandbox box;
  box.hub.add_hub_file("o/r", "main", "prompt.wav",
                       test::wav_bytes({.sample_rate = 24000}, test::tone_pcm16(1.0, 24000)));
  const TTSModel model = tiny_model();
  ASSERT_TRUE(model.can_clone_voices());
  ASSERT_TRUE(model.network.speaker_wavs_sink.has_value());

  test::CaptureLogger logs;
  auto voice = load_voice_state(model_voice_sources(model), "hf://o/r/prompt.wav");
  ASSERT_TRUE(voice) << voice.error().to_string();
  // The prompt is downloaded exactly once for one load.
  EXPECT_EQ(box.hub.hits(test::FakeHub::hub_path("o/r", "main", "prompt.wav")), 1u);

  // Trimmed: 24000 loud samples and 1920 of silence, so T = ceil(25920 / 1920).
  const std::size_t t = (24000 + 1920 + kFrameSize - 1) / kFrameSize;
  // One position for the sink prefix plus one per latent frame: 14 + 1 = 15.
  expect_filled(*voice, model.num_layers, t + 1);

  std::vector<std::string> model_lines;
  // Only this target's records are kept, so log lines from other components cannot break the exact
  // sequence below.
  for (const auto& r : logs.records()) {
    if (r.target == "tavi_voice::model") model_lines.push_back(r.message);
  }
  // The tiny model's state is far below a megabyte and rounds down to 0, as in
  // SizeLogIsInWholeMegabytes.
  EXPECT_THAT(model_lines, ElementsAre(MatchesRegex("Encoding audio prompt took [0-9]+ ms"),
                                       MatchesRegex("Prompting audio took [0-9]+ ms"),
                                       "Size of the model state for audio prompt: 0 MB"));
}

TEST(AudioPromptTest, PromptsAreResampledToTheModelRate) {
  TempDir dir;
  const std::string path = dir.file("prompt.wav");
  // Half a second at 16 kHz is the 8000 samples traced below.
  test::write_wav(path, {.sample_rate = 16000}, test::tone_pcm16(0.5, 16000));
  const TTSModel model = tiny_model();
  auto voice = load_audio_prompt(model, plain_paths(), path);
  ASSERT_TRUE(voice) << voice.error().to_string();
  // 8000 samples at 16 kHz come out as 8 resampler chunks of 1536 (12288
  // samples at 24 kHz); the trim keeps the 25 whole frames of tone and adds
  // 1920 of silence: 13920 samples, 8 latent frames, and the sink.
  ASSERT_FALSE(voice->empty());
  const auto* first = voice->front().preallocated();
  ASSERT_NE(first, nullptr);
  // 13920 / 1920 = 7.25, rounded up to 8 frames, plus the sink. The first layer's length is then
  // required of every layer.
  EXPECT_EQ(first->filled_len(), 8u + 1u);
  expect_filled(*voice, model.num_layers, first->filled_len());
}

TEST(AudioPromptTest, CapacityIsTheFramesAloneWithoutTheSink) {
  TempDir dir;
  const std::string path = dir.file("prompt.wav");
  test::write_wav(path, {.sample_rate = 24000}, test::tone_pcm16(1.0, 24000));
  TTSModel model = tiny_model();
  // With the sink gone, the capacity is ceil(25920 / 1920) = 14, with no extra position.
  model.network.speaker_wavs_sink.reset();
  auto voice = load_audio_prompt(model, plain_paths(), path);
  ASSERT_TRUE(voice) << voice.error().to_string();
  expect_filled(*voice, model.num_layers, (24000 + 1920 + kFrameSize - 1) / kFrameSize);
}

TEST(AudioPromptTest, SizeLogIsInWholeMegabytes) {
  // Each byte count is the product of the four arguments times 8. Dividing by 1000000 and
  // truncating gives 12 here, so megabytes are decimal and rounded down.
  EXPECT_EQ(voice_state_megabytes(6, 250, 16, 64), 12u);  // 12288000 bytes
  EXPECT_EQ(voice_state_megabytes(6, 2, 16, 64), 0u);     // 98304 bytes
  // Zero layers makes the product, and so the size, zero.
  EXPECT_EQ(voice_state_megabytes(0, 250, 16, 64), 0u);
  // 1 * 1 * 1 * 125000 * 8 is exactly 1000000 bytes, the smallest count that reports 1.
  EXPECT_EQ(voice_state_megabytes(1, 1, 1, 125000), 1u);
}

TEST(AudioPromptTest, TheDroppedSinkStandsInOnlyForAnEmptyPrompt) {
  TempDir dir;
  const std::string prompt = dir.file("prompt.wav");
  test::write_wav(prompt, {.sample_rate = 24000}, test::tone_pcm16(0.2, 24000));
  TTSModel model = tiny_model();
  auto plain = load_audio_prompt(model, plain_paths(), prompt);
  ASSERT_TRUE(plain) << plain.error().to_string();
  // Doubling makes the dropped variant's values differ from the sink's. scale returns a Result,
  // which is checked before use.
  auto doubled = tensor::scale(model.network.speaker_wavs_sink->sink, 2.0f);
  ASSERT_TRUE(doubled);
  model.network.speaker_wavs_sink->sink_dropped = *doubled;
  auto with_dropped = load_audio_prompt(model, plain_paths(), prompt);
  ASSERT_TRUE(with_dropped) << with_dropped.error().to_string();
  // Equal first-layer keys show that a non-empty prompt still uses the plain sink, even when a
  // dropped variant exists.
  EXPECT_EQ(plain->front().preallocated()->k().to_vec(),
            with_dropped->front().preallocated()->k().to_vec());
}

TEST(AudioPromptTest, AnEmptyPromptIsTheSinkAlone) {
  TempDir dir;
  const std::string path = dir.file("empty.wav");
  // An empty PCM body encodes to zero frames, so each cache holds only the sink position.
  test::write_wav(path, {.sample_rate = 24000}, "");
  TTSModel model = tiny_model();
  ASSERT_TRUE(model.network.speaker_wavs_sink.has_value());
  auto with_sink = load_audio_prompt(model, plain_paths(), path);
  ASSERT_TRUE(with_sink) << with_sink.error().to_string();
  expect_filled(*with_sink, model.num_layers, 1);

  // The dropped variant, when there is one, stands in for an empty prompt:
  // its keys differ from the plain sink's.
  PrefixSink& sink = *model.network.speaker_wavs_sink;
  auto doubled = tensor::scale(sink.sink, 2.0f);
  ASSERT_TRUE(doubled);
  sink.sink_dropped = *doubled;
  auto with_dropped = load_audio_prompt(model, plain_paths(), path);
  ASSERT_TRUE(with_dropped) << with_dropped.error().to_string();
  expect_filled(*with_dropped, model.num_layers, 1);
  // Different keys show that the dropped variant replaced the plain sink for the empty prompt.
  EXPECT_NE(with_sink->front().preallocated()->k().to_vec(),
            with_dropped->front().preallocated()->k().to_vec());

  model.network.speaker_wavs_sink.reset();
  auto without_sink = load_audio_prompt(model, plain_paths(), path);
  ASSERT_TRUE(without_sink) << without_sink.error().to_string();
  // With neither sink nor frames, there is still one cache per layer, each with capacity and
  // length 0.
  expect_filled(*without_sink, model.num_layers, 0);
}

TEST(AudioPromptTest, FailuresOfTheStepsBeforeEncodingComeBackUnchanged) {
  TempDir dir;
  const std::string path = dir.file("prompt.wav");
  test::write_wav(path, {.sample_rate = 24000}, test::tone_pcm16(0.1, 24000));
  TTSModel model = tiny_model();
  const VoiceSources sources = model_voice_sources(model);
  ASSERT_TRUE(sources.voice_cloning);

  // With voice cloning, the empty text resolves to the empty path.
  auto voice = load_voice_state(sources, "");
  ASSERT_FALSE(voice);
  // The message is "cannot open " followed by the path, which is empty here.
  EXPECT_EQ(voice.error().message(), "cannot open ");

  // A resolver error comes back as it is: to_string equals the resolver's own message, with no
  // context added.
  auto refused = load_audio_prompt(model, [](std::string_view) -> Result<std::filesystem::path> {
    return fail("cannot download x");
  }, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "cannot download x");

  // Resampler rates are 32-bit: a larger model rate is refused, not truncated.
  model.config.mimi.sample_rate = (std::uint64_t(1) << 32) + 24000;
  auto too_fast = load_audio_prompt(model, plain_paths(), path);
  ASSERT_FALSE(too_fast);
  EXPECT_EQ(too_fast.error().to_string(),
            "the model's sample rate 4294991296 Hz is beyond what the resampler takes");
}

}  // namespace
}  // namespace tavi_voice::model
