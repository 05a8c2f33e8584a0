// The PCM conversion and the sink's sends: the chunk bytes, the listener
// hanging up, and a cancelled job whose listener stopped reading.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "src/server/pcm_stream_sink.h"
#include "tests/server/chunk_channel_probe.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::server {
namespace {

using testing::take_now;
using testing::wait_until_a_send_waits;

// Each value becomes one char, so 0xff wraps to a negative char but still holds the byte 0xff.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The flag starts false and is paired with the sender's waker, so that cancelling can wake a send
// that is blocked on a full channel.
JobCancel fresh_cancel(const ChunkSender& tx) {
  return JobCancel(std::make_shared<std::atomic<bool>>(false), tx.waker());
}

// The expected bytes follow one rule: clamp to [-1, 1] (NaN gives 0), scale by 32767, and round
// half away from zero. For example, 1/32767 scales to 1, which is bytes 01 00.
TEST(Pcm16, ConvertsEachSampleToLittleEndianBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float sample;
    std::string expected;
  };
  const Case cases[] = {
      {0.0f, bytes({0x00, 0x00})},
      {1.0f, bytes({0xff, 0x7f})},        // 32767
      {-1.0f, bytes({0x01, 0x80})},       // -32767, never -32768
      {2.5f, bytes({0xff, 0x7f})},        // clamped first
      {-7.0f, bytes({0x01, 0x80})},
      {0.5f, bytes({0x00, 0x40})},        // 16383.5 rounds away from zero: 16384
      {-0.5f, bytes({0x00, 0xc0})},       // -16384
      {std::nanf(""), bytes({0x00, 0x00})},
      {inf, bytes({0xff, 0x7f})},
      {-inf, bytes({0x01, 0x80})},
      {-0.0f, bytes({0x00, 0x00})},
      {1.0f / 32767.0f, bytes({0x01, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    // A one-sample block keeps each case to exactly two bytes.
    const float one[] = {c.sample};
    EXPECT_EQ(pcm16_le(one), c.expected);
  }
}

TEST(PcmStreamSink, SendsOneChunkPerBlockAndNothingForAnEmptyBlock) {
  auto [tx, rx] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
  const JobCancel cancel = fresh_cancel(tx);
  const PcmStreamSink sink(tx, cancel);
  const float block[] = {1.0f, -0.5f, 0.0f};
  // An empty write succeeds. That it queued nothing is checked after the full block's chunk is
  // taken.
  ASSERT_TRUE(sink.write({}));
  // Three samples make one six-byte chunk: 1.0 gives ff 7f, -0.5 gives 00 c0, and 0.0 gives 00 00.
  ASSERT_TRUE(sink.callback()(block));
  EXPECT_EQ(std::get<std::string>(*take_now(*rx)), bytes({0xff, 0x7f, 0x00, 0xc0, 0x00, 0x00}));
  EXPECT_FALSE(take_now(*rx).has_value());  // the empty block sent nothing
  EXPECT_FALSE(cancel.cancelled());
}

TEST(PcmStreamSink, AGoneListenerSetsTheFlagAndFailsEveryCall) {
  auto [tx, rx] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
  const JobCancel cancel = fresh_cancel(tx);
  const PcmStreamSink sink(tx, cancel);
  rx.reset();
  const float block[] = {0.25f};
  // The second call shows that the failure repeats once the flag is already set.
  for (int call = 0; call < 2; ++call) {
    auto r = sink.write(block);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the listener hung up");
    EXPECT_TRUE(cancel.cancelled());
  }
}

TEST(PcmStreamSink, AWaitingSendWakesWhenTheReceiverGoesOrTheJobIsCancelled) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "receiver gone");
    auto [tx, rx] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
    const JobCancel cancel = fresh_cancel(tx);
    const PcmStreamSink sink(tx, cancel);
    const float block[] = {0.25f};
    // These writes fill the channel to capacity, so the next write has to wait.
    for (std::size_t i = 0; i < PCM_CHANNEL_CAPACITY; ++i) ASSERT_TRUE(sink.write(block));
    // The 17th waits: nobody reads.
    auto waiting = std::async(std::launch::async, [&] { return sink.write(block); });
    // The test acts only once the send is really blocked, so it checks a wake-up and not a send
    // that never waited.
    ASSERT_TRUE(wait_until_a_send_waits(tx));
    if (cancelled) {
      cancel.cancel();
    } else {
      rx.reset();
    }
    // The future's destructor joins the async thread. In the receiver-gone case nothing could free
    // the send, so the test stops as hung. In the cancelled case, dropping the receiver lets the
    // thread end.
    if (!test::ready(waiting, "the waiting send to wake")) {
      if (!cancelled) test::stop_hung();  // nothing else frees the send
      rx.reset();  // frees the send, so that the test can end
      FAIL();
    }
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), cancelled ? "the job was cancelled while its listener was not reading"
                                               : "the listener hung up");
    EXPECT_TRUE(cancel.cancelled());
    if (cancelled) {
      // The dropped chunk was not queued: 16 chunks, then (the last sender
      // gone) the end.
      for (std::size_t i = 0; i < PCM_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(std::holds_alternative<std::string>(*take_now(*rx)));
      { ChunkSender last = std::move(tx); }
      // Moving the sender into a scoped local drops the last sender, which ends the stream as
      // Complete.
      EXPECT_EQ(std::get<StreamEnd>(*take_now(*rx)), StreamEnd::Complete);
    }
  }
}

// Cancelling alone does not fail a write. Only a send that must wait is dropped once the job is
// cancelled.
TEST(PcmStreamSink, ACancelledJobStillSendsWhileThereIsRoom) {
  auto [tx, rx] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
  const JobCancel cancel = fresh_cancel(tx);
  cancel.cancel();
  const float block[] = {0.25f};
  ASSERT_TRUE(PcmStreamSink(tx, cancel).write(block));
  EXPECT_TRUE(std::holds_alternative<std::string>(*take_now(*rx)));
}

TEST(PcmStreamSink, AWaitingSendGoesOnWhenTheReaderTakesAChunk) {
  auto [tx, rx] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
  const JobCancel cancel = fresh_cancel(tx);
  const PcmStreamSink sink(tx, cancel);
  const float block[] = {0.25f};
  for (std::size_t i = 0; i < PCM_CHANNEL_CAPACITY; ++i) ASSERT_TRUE(sink.write(block));
  auto waiting = std::async(std::launch::async, [&] { return sink.write(block); });
  ASSERT_TRUE(wait_until_a_send_waits(tx));
  // Taking one chunk frees a slot, which should let the blocked send finish.
  ASSERT_TRUE(std::holds_alternative<std::string>(*take_now(*rx)));
  const bool woken = test::ready(waiting, "the waiting send to go on");
  // Dropping the receiver makes a still-blocked send fail, so the future can be joined.
  if (!woken) rx.reset();  // fails the send, so that the test can end
  ASSERT_TRUE(woken);
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(cancel.cancelled());
}

}  // namespace
}  // namespace tavi_voice::server
