#include "src/model/decoder_worker.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_weights.h"
#include "tests/support/synthesis_fixture.h"

namespace tavi_voice::model {
namespace {

using test::kTinyFrameSamples;
using test::PcmRecorder;

TEST(FadeIn, GainsOfTheFirstSamples) {
  struct Case {
    std::uint64_t rate;
    std::size_t length;
    std::vector<std::pair<std::size_t, float>> gains;  // sample -> gain, for a block of ones
  };
  const Case cases[] = {
      // The shipped rate: 120 samples from 0 to 1 in steps of 1/119, then untouched.
      {24000, 300, {{0, 0.0f}, {1, 0.00840336f}, {60, 0.504202f}, {118, 0.991597f}, {119, 1.0f},
                    {120, 1.0f}, {299, 1.0f}}},
      // A short block: faded over its own length, never reaching 1.
      {24000, 50, {{0, 0.0f}, {1, 0.00840336f}, {49, 0.411765f}}},
      {400, 10, {{0, 0.0f}, {1, 1.0f}, {2, 1.0f}}},  // 2 samples: gains 0 and 1
      {399, 10, {{0, 0.0f}, {1, 1.0f}}},             // 1 sample: no ramp, gain 0
      {0, 10, {{0, 1.0f}, {9, 1.0f}}},               // nothing to fade
      {24000, 0, {}},                                 // an empty block
  };
  for (const Case& c : cases) {
    std::vector<float> block(c.length, 1.0f);
    fade_in(block, c.rate);
    for (const auto& [i, gain] : c.gains) {
      ASSERT_LT(i, block.size());
      EXPECT_NEAR(block[i], gain, 1e-6f) << "rate " << c.rate << " sample " << i;
    }
  }
}

class DecoderWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = new TTSModel(test::synthesis_model({})); }
  static void TearDownTestSuite() { delete model_; }

  static tensor::Tensor latent(std::uint64_t seed) {
    return tensor::test::random_tensor({1, 1, model_->network.flow_lm.ldim}, seed);
  }

  // Queues the messages, closes the sender unless told not to, runs the
  // worker on this thread.
  static Result<std::uint64_t> run(std::vector<LatentMessage> messages, const AudioCallback& cb) {
    auto [tx, rx] = make_latent_channel();
    for (auto& m : messages) EXPECT_TRUE(tx.send(std::move(m)));
    tx.close();
    return run_decoder_worker(std::move(rx), *model_, cb);
  }

  static TTSModel* model_;
};

TTSModel* DecoderWorkerTest::model_ = nullptr;

TEST_F(DecoderWorkerTest, EndBeforeAnyFrameDeliversNothing) {
  PcmRecorder pcm;
  EXPECT_EQ(run({LatentMessage::end(), LatentMessage::frame(latent(1))}, pcm.callback()), Result<std::uint64_t>(0));
  EXPECT_TRUE(pcm.blocks().empty());
}

// Everything queued is one batch; End among the queued frames ends it, and
// what follows End is never decoded.
TEST_F(DecoderWorkerTest, QueuedFramesAreOneBlock) {
  PcmRecorder pcm;
  auto total = run({LatentMessage::frame(latent(1)), LatentMessage::frame(latent(2)),
                    LatentMessage::frame(latent(3)), LatentMessage::end(),
                    LatentMessage::frame(latent(4))},
                   pcm.callback());
  ASSERT_TRUE(total) << total.error().to_string();
  ASSERT_EQ(pcm.blocks().size(), 1u);
  EXPECT_EQ(pcm.blocks()[0].size(), 3 * kTinyFrameSamples);
  EXPECT_EQ(*total, 3 * kTinyFrameSamples);
}

TEST_F(DecoderWorkerTest, ASenderGoneWithoutEndStillDeliversItsFrames) {
  PcmRecorder pcm;
  auto total = run({LatentMessage::frame(latent(1)), LatentMessage::frame(latent(2))}, pcm.callback());
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, 2 * kTinyFrameSamples);
  EXPECT_EQ(pcm.samples().size(), 2 * kTinyFrameSamples);
}

TEST_F(DecoderWorkerTest, ACallbackErrorComesBackAtOnce) {
  int calls = 0;
  auto total = run({LatentMessage::frame(latent(1))},
                   [&](std::span<const float>) -> Result<void> {
                     ++calls;
                     return fail("the listener has gone");
                   });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().to_string(), "the listener has gone");
  EXPECT_EQ(calls, 1);
}

// The first block is the decoder's output with the first 120 samples scaled
// by i / 119; the next block, decoded on from the same state, is not faded.
TEST_F(DecoderWorkerTest, OnlyTheFirstBlockFadesIn) {
  const tensor::Tensor frames[] = {latent(1), latent(2)};
  auto state = cortts::MimiDecoderState::make(model_->network.mimi_decoder, 1);
  ASSERT_TRUE(state);
  std::vector<float> raw1_samples, raw2_samples;
  ASSERT_TRUE(decode_latent_frames(*model_, std::span(frames, 1), *state, raw1_samples));
  ASSERT_TRUE(decode_latent_frames(*model_, std::span(frames + 1, 1), *state, raw2_samples));
  const std::vector<float>* raw1 = &raw1_samples;
  const std::vector<float>* raw2 = &raw2_samples;

  // The worker takes the frames one at a time when each is sent alone.
  auto [tx, rx] = make_latent_channel();
  std::vector<std::vector<float>> blocks;
  ASSERT_TRUE(tx.send(LatentMessage::frame(frames[0])));
  auto cb = [&](std::span<const float> b) -> Result<void> {
    blocks.emplace_back(b.begin(), b.end());
    if (blocks.size() == 1) {
      EXPECT_TRUE(tx.send(LatentMessage::frame(frames[1])));
      tx.close();
    }
    return {};
  };
  auto total = run_decoder_worker(std::move(rx), *model_, cb);
  ASSERT_TRUE(total) << total.error().to_string();
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].size(), raw1->size());
  for (std::size_t i = 0; i < blocks[0].size(); ++i) {
    const float gain = i < 120 ? float(i) / 119.0f : 1.0f;
    ASSERT_EQ(blocks[0][i], i < 120 ? (*raw1)[i] * gain : (*raw1)[i]) << i;
  }
  EXPECT_EQ(blocks[0][0], 0.0f);
  EXPECT_EQ(blocks[1], *raw2);
  EXPECT_EQ(*total, raw1->size() + raw2->size());
}

// However the frames arrive (all queued at once, or one per block), the
// samples are the same to the bit: the output never depends on thread timing.
TEST_F(DecoderWorkerTest, BatchingNeverChangesTheSamples) {
  std::vector<LatentMessage> all;
  for (std::uint64_t i = 0; i < 24; ++i) all.push_back(LatentMessage::frame(latent(100 + i)));
  std::vector<tensor::Tensor> frames;
  for (const auto& m : all) frames.push_back(m.latent);

  PcmRecorder batched;
  ASSERT_TRUE(run(std::move(all), batched.callback()));
  ASSERT_EQ(batched.blocks().size(), 1u);

  auto [tx, rx] = make_latent_channel();
  std::size_t next = 0;
  ASSERT_TRUE(tx.send(LatentMessage::frame(frames[next++])));
  std::vector<float> single;
  auto cb = [&](std::span<const float> b) -> Result<void> {
    single.insert(single.end(), b.begin(), b.end());
    if (next < frames.size()) EXPECT_TRUE(tx.send(LatentMessage::frame(frames[next++])));
    else tx.close();
    return {};
  };
  ASSERT_TRUE(run_decoder_worker(std::move(rx), *model_, cb));
  EXPECT_EQ(batched.samples(), single);
}

}  // namespace
}  // namespace tavi_voice::model
