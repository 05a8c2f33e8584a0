#include "src/model/generation_loop.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "src/model/latent_channel.h"
#include "src/model/synthesis.h"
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

TEST(EndOfSpeech, TheFirstLogitStrictlyAboveTheThreshold) {
  const float nan = std::nanf("");
  const struct {
    std::vector<float> logits;
    bool ends;
  } cases[] = {
      {{}, false},         {{-3.9f}, true},  {{-4.0f}, false}, {{-4.1f}, false},
      {{nan}, false},      {{-5.0f, 9.0f}, false},             {{9.0f, -5.0f}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detects_end_of_speech(c.logits, -4.0f), c.ends) << ::testing::PrintToString(c.logits);
  EXPECT_FALSE(detects_end_of_speech(std::vector<float>{0.0f}, nan));
}

TEST(EndOfSpeech, OnlyExactlyOneRequestsTheError) {
  const std::string name = "KCORVEL_TTS_ERROR_WITHOUT_EOS";
  const struct {
    const char* value;
    bool error;
  } cases[] = {{"1", true}, {"1 ", false}, {" 1", false}, {"true", false},
               {"0", false}, {"", false},   {"\xff", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) ::setenv(name.c_str(), c.value, 1);
    else ::unsetenv(name.c_str());
    EXPECT_EQ(error_without_eos_requested(), c.error) << (c.value ? c.value : "(unset)");
  }
  // The name without its leading K is not read.
  ::unsetenv(name.c_str());
  ::setenv("CORVEL_TTS_ERROR_WITHOUT_EOS", "1", 1);
  EXPECT_FALSE(error_without_eos_requested());
  ::unsetenv("CORVEL_TTS_ERROR_WITHOUT_EOS");
}

TEST(ChunkResult, TheGenerationErrorFirstThenTheWorkers) {
  EXPECT_EQ(chunk_result({fail("step"), fail("sink")}).error().to_string(), "step");
  EXPECT_EQ(chunk_result({fail("step"), WorkerOutcome(5)}).error().to_string(), "step");
  EXPECT_EQ(chunk_result({Result<void>(), fail("sink")}).error().to_string(), "sink");
  EXPECT_EQ(chunk_result({Result<void>(), WorkerOutcome(5)}), Result<std::uint64_t>(5));
}

class GenerationLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = new TTSModel(synthesis_model({.eos_bias = -50.0f})); }
  static void TearDownTestSuite() { delete model_; }

  // Runs the loop over caches of `voice_positions` + `room` positions.
  static GenerationOutcome run(TTSModel& model, std::size_t room, std::uint64_t max_frames,
                               const CancelFlag& cancel, const AudioCallback& cb) {
    const VoiceState voice = make_voice(model, std::vector<std::size_t>(model.num_layers, 4));
    auto caches = chunk_caches(voice, 4 + room);
    EXPECT_TRUE(caches);
    auto [tx, rx] = make_latent_channel();
    ChunkScope scope(std::move(tx));
    return model.generate(*caches, max_frames, 3, cancel, cb, std::move(rx), scope);
  }

  static TTSModel* model_;
};

TTSModel* GenerationLoopTest::model_ = nullptr;

// No step runs: the frame limit is handled at once (the warning, or the
// error), or the flag ends the loop quietly; the worker delivers nothing.
TEST_F(GenerationLoopTest, NoStepAtTheLimitOrWhenCancelled) {
  {
    CaptureLogger logger;
    PcmRecorder pcm;
    GenerationOutcome out = run(*model_, 10, 0, no_cancel(), pcm.callback());
    EXPECT_TRUE(out.generation);
    EXPECT_EQ(out.worker, WorkerOutcome(0));
    EXPECT_EQ(logger.messages(log::Level::Warn).size(), 1u);
    EXPECT_TRUE(logger.messages(log::Level::Info).empty());  // no step, no mean
  }
  {
    CaptureLogger logger;
    auto cancel = no_cancel();
    cancel->store(true);
    PcmRecorder pcm;
    GenerationOutcome out = run(*model_, 10, 5, cancel, pcm.callback());
    EXPECT_TRUE(out.generation);
    EXPECT_EQ(out.worker, WorkerOutcome(0));
    EXPECT_TRUE(logger.records().empty());
    EXPECT_TRUE(pcm.blocks().empty());
  }
}

// Caches with room for 3 positions: the fourth step fails. The three frames
// sent before are still decoded and delivered.
TEST_F(GenerationLoopTest, AStepErrorAfterSomeFramesStillDeliversThem) {
  CaptureLogger logger;
  PcmRecorder pcm;
  GenerationOutcome out = run(*model_, 3, 50, no_cancel(), pcm.callback());
  ASSERT_FALSE(out.generation);
  EXPECT_EQ(out.worker, WorkerOutcome(3 * kTinyFrameSamples));
  EXPECT_EQ(pcm.samples().size(), 3 * kTinyFrameSamples);
  EXPECT_TRUE(logger.messages(log::Level::Info).empty());  // no mean on an error
}

// A broken invariant inside a step (a transformer layer without heads)
// unwinds out of the loop; the scope still closes the channel and joins the
// worker, and the mutex is free again.
TEST_F(GenerationLoopTest, AThrowingStepJoinsTheWorker) {
  TTSModel broken = synthesis_model({});
  auto& attention = std::get<cortts::GroupedAttention>(broken.network.flow_lm.transformer.layers[1].self_attn);
  attention.heads = 0;
  int calls = 0;
  EXPECT_THROW(static_cast<void>(run(broken, 10, 20, no_cancel(),
                                     [&](std::span<const float>) -> Result<void> {
                                       ++calls;
                                       return {};
                                     })),
               Panic);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(broken.rng->mutex.try_lock());
  broken.rng->mutex.unlock();
}

// The end of speech is recorded at step 6, so with 3 trailing frames the loop
// would end quietly at step 9. A frame limit of 8 comes first: its warning (or
// its error, with the variable set to "1"), and the 8 frames are delivered. A
// limit past the trailing frames leaves the quiet end.
TEST_F(GenerationLoopTest, TheFrameLimitWinsOverTrailingFramesThatRunPastIt) {
  TTSModel speaking = synthesis_model({.eos_bias = 50.0f});
  const std::string name = "KCORVEL_TTS_ERROR_WITHOUT_EOS";
  {
    ::unsetenv(name.c_str());
    CaptureLogger logger;
    PcmRecorder pcm;
    GenerationOutcome out = run(speaking, 20, 8, no_cancel(), pcm.callback());
    EXPECT_TRUE(out.generation);
    EXPECT_EQ(out.worker, WorkerOutcome(8 * kTinyFrameSamples));
    EXPECT_EQ(logger.messages(log::Level::Warn),
              std::vector<std::string>{"Maximum generation length reached without EOS, this very "
                                       "often indicates an error."});
  }
  {
    ::setenv(name.c_str(), "1", 1);
    CaptureLogger logger;
    PcmRecorder pcm;
    GenerationOutcome out = run(speaking, 20, 8, no_cancel(), pcm.callback());
    ::unsetenv(name.c_str());
    ASSERT_FALSE(out.generation);
    EXPECT_EQ(out.generation.error().to_string(), "Generation reached maximum length without EOS!");
    EXPECT_EQ(out.worker, WorkerOutcome(8 * kTinyFrameSamples));
    EXPECT_TRUE(logger.messages(log::Level::Warn).empty());
  }
  {
    CaptureLogger logger;
    PcmRecorder pcm;
    GenerationOutcome out = run(speaking, 20, 10, no_cancel(), pcm.callback());
    EXPECT_TRUE(out.generation);
    EXPECT_EQ(out.worker, WorkerOutcome(9 * kTinyFrameSamples));
    EXPECT_TRUE(logger.messages(log::Level::Warn).empty());
  }
}

}  // namespace
}  // namespace tavi_voice::model
