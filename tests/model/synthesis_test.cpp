// Whole syntheses on a tiny model over fabricated weights, with the end of
// speech pinned by flow_lm.out_eos.bias: +50 ends the speech at the first
// step that counts, -50 never.
#include "src/model/synthesis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "src/model/generation_loop.h"
#include "src/text/chunking.h"
#include "src/text/text_prompt.h"
#include "src/tokenizer/json_tokenizer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/synthesis_fixture.h"

namespace tavi_voice::model {
namespace {

using test::CaptureLogger;
using test::kTinyFrameSamples;
using test::make_voice;
using test::no_cancel;
using test::PcmRecorder;
using test::synthesis_model;

constexpr float kEosAlways = 50.0f;
constexpr float kEosNever = -50.0f;

// Sets an environment variable for the scope, then removes it.
class ScopedEnv {
 public:
  // Overwrites any existing value. The destructor unsets the variable instead of restoring an
  // earlier value, and name_ keeps the pointer, so the string must outlive the object; the string
  // literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Message tails carry timings, so only prefixes are counted.
std::size_t count_with_prefix(const std::vector<std::string>& messages, std::string_view prefix) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
}

// Ids of a chunk as the driver encodes it: prepared again, padding included.
std::size_t chunk_ids(const TTSModel& model, std::string_view chunk) {
  // The id count of a chunk, which both max_generation_frames and the KV budget in the tests below
  // take as input.
  auto prepared = text::prepare_text_prompt(chunk, model.text_settings);
  EXPECT_TRUE(prepared);
  auto ids = model.tokenizer->encode(prepared->text);
  EXPECT_TRUE(ids);
  return ids->size();
}

// A rate that is zero, negative or NaN gives 0 frames. A product too large for 64 bits, infinity
// included, saturates at the maximum.
TEST(ChunkSettings, FrameLimit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::size_t ids;
    double rate;
    std::uint64_t frames;
  } cases[] = {
      {10, 12.5, 67},  // ceil(83.33...)
      {0, 12.5, 25},
      {3, 12.5, 38},   // 37.5 rounds up
      {6, 12.5, 50},   // exact: no rounding up
      {0, 0.0, 0},
      {10, -12.5, 0},
      {10, std::nan(""), 0},
      {10, 1e300, kMax},
      {10, std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(max_generation_frames(c.ids, c.rate), c.frames) << c.ids << " ids at " << c.rate;
}

TEST(ChunkSettings, FramesAfterEos) {
  // A configured value is returned as is, 0 included. Without one, the count follows the word
  // count: 1 word gives 3 and 3 words give 5.
  EXPECT_EQ(frames_after_eos(std::nullopt, 3), 5u);  // fewer than 5 words
  EXPECT_EQ(frames_after_eos(std::nullopt, 1), 3u);
  EXPECT_EQ(frames_after_eos(2, 3), 2u);
  EXPECT_EQ(frames_after_eos(0, 1), 0u);
}

class SynthesisTest : public ::testing::Test {
 protected:
  // The two models are built once for the whole suite. Their biases make speaking_ end at its
  // first counted step and rambling_ never end before the limit.
  static void SetUpTestSuite() {
    speaking_ = new TTSModel(synthesis_model({.eos_bias = kEosAlways}));
    rambling_ = new TTSModel(synthesis_model({.eos_bias = kEosNever}));
  }
  static void TearDownTestSuite() {
    delete speaking_;
    delete rambling_;
  }

  // A voice of 4 positions in each layer of the tiny model.
  static VoiceState voice(const TTSModel& model) {
    // The vector gives each layer 4 filled positions.
    return make_voice(model, std::vector<std::size_t>(model.num_layers, 4));
  }

  static TTSModel* speaking_;
  static TTSModel* rambling_;
};

TTSModel* SynthesisTest::speaking_ = nullptr;
TTSModel* SynthesisTest::rambling_ = nullptr;

TEST_F(SynthesisTest, KvBudget) {
  const VoiceState v = make_voice(*speaking_, {200, 300});
  // Worked case: 67 frames + 10 ids + 200 = 277. Only the first layer's 200 positions count, not
  // the 300 of the second, and the sink adds 1 to give 278.
  EXPECT_EQ(kv_budget(67, 10, false, v), Result<std::size_t>(277));
  EXPECT_EQ(kv_budget(67, 10, true, v), Result<std::size_t>(278));  // the prefix sink's position
  EXPECT_EQ(kv_budget(25, 0, false, {}), Result<std::size_t>(25));
  VoiceState windowed;
  windowed.emplace_back(cortts::LayerKvCache::Windowed(10));
  // A windowed layer adds nothing: 67 + 10 = 77.
  EXPECT_EQ(kv_budget(67, 10, false, windowed), Result<std::size_t>(77));

  // The sum overflows, and the message names the first layer's 200 positions.
  auto overflow = kv_budget(std::numeric_limits<std::uint64_t>::max(), 10, false, v);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(),
            "a chunk of 18446744073709551615 frames and 10 ids after 200 voice positions needs "
            "more KV positions than a 64-bit count holds");
}

// Each layer gets buffers of the whole budget holding the voice's filled
// positions; the voice keeps its own buffers untouched.
TEST_F(SynthesisTest, ChunkCachesCopyTheFilledPositions) {
  // Layers of 3 and 5 filled positions copied into caches of capacity 9.
  const VoiceState v = make_voice(*speaking_, {3, 5});
  auto caches = chunk_caches(v, 9);
  ASSERT_TRUE(caches) << caches.error().to_string();
  ASSERT_EQ(caches->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* src = v[i].preallocated();
    const auto* dst = (*caches)[i].preallocated();
    ASSERT_TRUE(dst);
    EXPECT_EQ(dst->capacity(), 9u);
    EXPECT_EQ(dst->filled_len(), src->filled_len());
    EXPECT_FALSE(dst->k().shares_storage(src->k()));
    const std::size_t f = src->filled_len();
    EXPECT_EQ(dst->k().narrow(1, 0, f)->to_vec(), src->k().narrow(1, 0, f)->to_vec());
    EXPECT_EQ(dst->v().narrow(1, 0, f)->to_vec(), src->v().narrow(1, 0, f)->to_vec());
    // make_voice sizes each buffer to its filled length exactly, and chunk_caches leaves it so.
    EXPECT_EQ(src->capacity(), f);
  }
}

// The second layer holds more than the budget, which the first layer sets.
TEST_F(SynthesisTest, AVoiceOverTheBudgetFailsBeforeAnyAudio) {
  // The budget is set by the first layer's 10 positions plus the frames and ids. The second
  // layer's 500 do not fit, so the call fails before any block is delivered.
  const VoiceState v = make_voice(*speaking_, {10, 500});
  const std::size_t budget = max_generation_frames(chunk_ids(*speaking_, "Hello."), 12.5) +
                             chunk_ids(*speaking_, "Hello.") + 10;
  PcmRecorder pcm;
  auto result = speaking_->synthesize(v, "Hello.", no_cancel(), pcm.callback());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            fmt::format("cannot fit 500 filled KV positions into a budget of {}", budget));
  EXPECT_TRUE(pcm.blocks().empty());
}

TEST_F(SynthesisTest, EndOfSpeechGivesSixPlusTheTrailingFrames) {
  CaptureLogger logger;
  PcmRecorder pcm;
  ASSERT_TRUE(speaking_->synthesize(voice(*speaking_), "Hello.", no_cancel(), pcm.callback()));
  // "Hello." is one word: 3 + 2 trailing frames after the end of speech at step 6.
  EXPECT_EQ(pcm.samples().size(), 11 * kTinyFrameSamples);

  const auto info = logger.messages(log::Level::Info);
  EXPECT_EQ(count_with_prefix(info, "Prompting text took "), 1u);
  EXPECT_EQ(count_with_prefix(info, "Average generation step time: "), 1u);
  // 11 frames of 80 ms each, which is 12.5 frames a second, give the 880 ms.
  EXPECT_EQ(count_with_prefix(info, "Generated: 880 ms of audio in "), 1u);
  EXPECT_TRUE(logger.messages(log::Level::Warn).empty());

  // With frames_after_eos set to 2, 8 frames = the 6 up to the end of speech + 2.
  TTSModel two = synthesis_model({.eos_bias = kEosAlways, .frames_after_eos = 2});
  PcmRecorder pcm2;
  ASSERT_TRUE(two.synthesize(voice(two), "Hello.", no_cancel(), pcm2.callback()));
  EXPECT_EQ(pcm2.samples().size(), 8 * kTinyFrameSamples);
}

TEST_F(SynthesisTest, NoEndOfSpeechRunsToTheFrameLimit) {
  const std::uint64_t limit = max_generation_frames(chunk_ids(*rambling_, "Hello."), 12.5);
  // Set but not exactly "1": a warning and success.
  for (const char* value : {static_cast<const char*>(nullptr), "1 ", "true", "0", ""}) {
    std::optional<ScopedEnv> env;
    if (value) env.emplace("KCORVEL_TTS_ERROR_WITHOUT_EOS", value);
    CaptureLogger logger;
    PcmRecorder pcm;
    auto result = rambling_->synthesize(voice(*rambling_), "Hello.", no_cancel(), pcm.callback());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(pcm.samples().size(), limit * kTinyFrameSamples);
    EXPECT_EQ(logger.messages(log::Level::Warn),
              std::vector<std::string>{"Maximum generation length reached without EOS, this very "
                                       "often indicates an error."});
    EXPECT_EQ(count_with_prefix(logger.messages(log::Level::Info), "Average generation step time: "), 1u);
  }

  // With "1", the same run fails. The frames are still delivered, but there is no warning and no
  // average step time line.
  ScopedEnv env("KCORVEL_TTS_ERROR_WITHOUT_EOS", "1");
  CaptureLogger logger;
  PcmRecorder pcm;
  auto result = rambling_->synthesize(voice(*rambling_), "Hello.", no_cancel(), pcm.callback());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Generation reached maximum length without EOS!");
  // The frames already sent are still delivered; no mean step time, no warning.
  EXPECT_EQ(pcm.samples().size(), limit * kTinyFrameSamples);
  EXPECT_TRUE(logger.messages(log::Level::Warn).empty());
  EXPECT_EQ(count_with_prefix(logger.messages(log::Level::Info), "Average generation step time: "), 0u);
}

// The transcript prefix sink takes one position more than the frames, ids
// and voice: a chunk that runs to its limit with it still fits its caches.
TEST_F(SynthesisTest, TheTranscriptSinkFitsAChunkAtItsLimit) {
  // The sink makes kv_budget count one extra position. Without it, a chunk that runs to its limit
  // would overflow its caches.
  TTSModel model = synthesis_model({.eos_bias = kEosNever, .transcript_sink = true});
  ASSERT_TRUE(model.network.transcript_in_segment_sink);
  PcmRecorder pcm;
  auto result = model.synthesize(voice(model), "Hello.", no_cancel(), pcm.callback());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(pcm.samples().size(),
            max_generation_frames(chunk_ids(model, "Hello."), 12.5) * kTinyFrameSamples);
}

// In front of a chunk with ids the prefix is the sink; in front of none, its
// dropped form.
TEST_F(SynthesisTest, ThePromptPutsTheSinkInFront) {
  // Compares prompt_chunk with the backbone run by hand on the expected conditioning: the sink
  // followed by the ids' embeddings, or the dropped sink alone when there are no ids.
  TTSModel model = synthesis_model({.transcript_sink = true});
  const PrefixSink& sink = *model.network.transcript_in_segment_sink;
  ASSERT_TRUE(sink.sink_dropped);
  const cortts::FlowLM& lm = model.network.flow_lm;
  const VoiceState v = voice(model);
  const std::vector<std::uint32_t> ids{40, 41, 42};
  auto no_latents = tensor::Tensor::zeros({1, 0, lm.ldim});
  ASSERT_TRUE(no_latents);

  const struct {
    std::vector<std::uint32_t> ids;
    tensor::Tensor cond;
  } cases[] = {
      {ids, *tensor::cat({sink.sink, *lm.conditioner.forward(ids)}, 1)},
      {{}, *sink.sink_dropped},
  };
  for (const auto& c : cases) {
    auto prompted = chunk_caches(v, 20);
    auto expected = chunk_caches(v, 20);
    ASSERT_TRUE(prompted && expected);
    ASSERT_TRUE(prompt_chunk(model, *prompted, c.ids));
    ASSERT_TRUE(lm.backbone(*expected, c.cond, *no_latents));
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto* got = (*prompted)[i].preallocated();
      // 4 voice positions, 1 for the sink or its dropped form, then one per id.
      EXPECT_EQ(got->filled_len(), 4 + 1 + c.ids.size());
      EXPECT_EQ(got->k().to_vec(), (*expected)[i].preallocated()->k().to_vec()) << c.ids.size();
    }
  }
}

// Two models built alike must give identical, finite samples for a text of two chunks.
TEST_F(SynthesisTest, OneSeedAndOneTextGiveTheSamePcmFromTwoBuilds) {
  TTSModel a = synthesis_model({});
  TTSModel b = synthesis_model({});
  PcmRecorder pa, pb;
  ASSERT_TRUE(a.synthesize(voice(a), "Hello there. How are you?", no_cancel(), pa.callback()));
  ASSERT_TRUE(b.synthesize(voice(b), "Hello there. How are you?", no_cancel(), pb.callback()));
  ASSERT_FALSE(pa.samples().empty());
  EXPECT_EQ(pa.samples(), pb.samples());
  EXPECT_TRUE(std::all_of(pa.samples().begin(), pa.samples().end(), [](float s) { return std::isfinite(s); }));
}

TEST_F(SynthesisTest, ACancelledCallNeverSpeaks) {
  CaptureLogger logger;
  auto cancel = no_cancel();
  // Set before the call: no block is delivered and no record at all is logged, timing lines
  // included.
  cancel->store(true);
  int calls = 0;
  auto result = speaking_->synthesize(voice(*speaking_), "Hello there.", cancel,
                                      [&](std::span<const float>) -> Result<void> {
                                        ++calls;
                                        return {};
                                      });
  EXPECT_TRUE(result);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(logger.records().empty());
}

// Three sentences of some 35 ids each: three chunks of 9 frames (5 words or
// more: 3 trailing frames). The flag set during the second chunk keeps the
// third from starting.
TEST_F(SynthesisTest, CancellingDuringTheSecondOfThreeChunks) {
  const std::string text =
      "The quick brown fox jumps over it. A lazy dog sleeps in the warm sun. "
      "Then the day ends and night falls.";
  auto chunks = text::split_text_into_chunks(text, *speaking_->tokenizer);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  // 6 frames up to the end of speech + 3 trailing frames = 9 frames per chunk.
  constexpr std::size_t kChunkSamples = 9 * kTinyFrameSamples;

  {
    CaptureLogger logger;
    PcmRecorder pcm;
    ASSERT_TRUE(speaking_->synthesize(voice(*speaking_), text, no_cancel(), pcm.callback()));
    EXPECT_EQ(pcm.samples().size(), 3 * kChunkSamples);
    EXPECT_EQ(count_with_prefix(logger.messages(log::Level::Info), "Prompting text took "), 3u);
  }

  CaptureLogger logger;
  auto cancel = no_cancel();
  std::size_t delivered = 0;
  auto result = speaking_->synthesize(voice(*speaking_), text, cancel,
                                      [&](std::span<const float> block) -> Result<void> {
                                        delivered += block.size();
                                        // The flag is set during the second chunk's blocks. The
                                        // third chunk is never prompted, so there are two
                                        // "Prompting text took" lines and no warning.
                                        if (delivered > kChunkSamples) cancel->store(true);
                                        return {};
                                      });
  EXPECT_TRUE(result);
  EXPECT_GT(delivered, kChunkSamples);
  EXPECT_LE(delivered, 2 * kChunkSamples);
  EXPECT_EQ(count_with_prefix(logger.messages(log::Level::Info), "Prompting text took "), 2u);
  EXPECT_TRUE(logger.messages(log::Level::Warn).empty());
}

TEST_F(SynthesisTest, ACallbackErrorOnTheFirstBlockComesBack) {
  // On both models, the first block's callback error is returned as is, and the callback is never
  // called again.
  for (TTSModel* model : {speaking_, rambling_}) {
    int calls = 0;
    auto result = model->synthesize(voice(*model), "Hello there. How are you today?", no_cancel(),
                                    [&](std::span<const float>) -> Result<void> {
                                      ++calls;
                                      return fail("the listener has gone");
                                    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "the listener has gone");
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(SynthesisTest, AThrowingDecoderThreadIsTheDecoderPanicked) {
  // The callback runs on the decoder thread. Its panic is turned into "the decoder panicked", as
  // in the ChunkScope tests.
  auto result = rambling_->synthesize(voice(*rambling_), "Hello.", no_cancel(),
                                      [](std::span<const float>) -> Result<void> { panic("sink broke"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "the decoder panicked");
}

// A tokenizer whose normaliser deletes every ".": the prepared text "." then
// encodes to nothing and gives no chunk.
TEST_F(SynthesisTest, ATextWithoutChunksSucceedsSilently) {
  auto json = tokenizer::JsonTokenizer::from_json(
      R"({"version":"1.0","added_tokens":[],)"
      R"("normalizer":{"type":"Replace","pattern":{"String":"."},"content":""},)"
      R"("model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["a",-1],[" ",-1]]}})");
  ASSERT_TRUE(json) << json.error().to_string();
  TTSModel model = synthesis_model(
      {.tokenizer = std::make_shared<const tokenizer::TextTokenizer>(std::move(*json))});
  CaptureLogger logger;
  PcmRecorder pcm;
  auto result = model.synthesize(voice(model), ".", no_cancel(), pcm.callback());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(pcm.blocks().empty());
  EXPECT_EQ(count_with_prefix(logger.messages(log::Level::Info), "Prompting text took "), 0u);
}

TEST_F(SynthesisTest, AnEmptyTextIsAnError) {
  PcmRecorder pcm;
  // Text of whitespace only is an error. The "." text above is not: it succeeds and delivers
  // nothing.
  auto result = speaking_->synthesize(voice(*speaking_), " \n ", no_cancel(), pcm.callback());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), text::kEmptyTextPrompt);
}

}  // namespace
}  // namespace tavi_voice::model
