// The bounded channel between a producer thread and a streamed reply body.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/server/chunk_channel.h"
#include "tests/server/chunk_channel_probe.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::server {
namespace {

using testing::take_now;
using testing::wait_until_a_send_waits;

TEST(ChunkChannel, HoldsAtMostItsCapacityAndWakesTheSenderWhenOneIsTaken) {
  auto [tx, rx] = make_chunk_channel(2);
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  std::promise<bool> third_sent;
  auto third = third_sent.get_future();
  std::thread producer([&, tx = tx] { third_sent.set_value(tx.send("c")); });
  const bool waits = wait_until_a_send_waits(tx);
  // The third send waits for room: nothing is taken yet.
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(std::get<std::string>(*take_now(*rx)), "a");
  const bool woken = test::ready(third, "the third send to go on");
  if (!woken) rx.reset();  // fails the send, so that the producer ends
  producer.join();
  ASSERT_TRUE(waits && woken);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(std::get<std::string>(*take_now(*rx)), "b");
  EXPECT_EQ(std::get<std::string>(*take_now(*rx)), "c");
}

TEST(ChunkChannel, ReleasingTheReceiverFailsWaitingAndLaterSends) {
  auto [tx, rx] = make_chunk_channel(1);
  ASSERT_TRUE(tx.send("a"));
  auto waiting = std::async(std::launch::async, [tx = tx] { return tx.send("b"); });
  // Released during the wait, not before it: the waiting send must be woken.
  ASSERT_TRUE(wait_until_a_send_waits(tx));
  rx.reset();
  if (!test::ready(waiting, "the waiting send to fail")) test::stop_hung();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(tx.send("c"));
  EXPECT_TRUE(tx.receiver_gone());
}

TEST(ChunkChannel, EndsAfterTheQueuedChunksCompleteOrAborted) {
  for (StreamEnd end : {StreamEnd::Complete, StreamEnd::Aborted}) {
    auto [tx, rx] = make_chunk_channel(4);
    {
      ChunkSender sender = std::move(tx);
      ASSERT_TRUE(sender.send("a"));
      ASSERT_TRUE(sender.send("b"));
      if (end == StreamEnd::Aborted) sender.abort();
    }  // the last sender goes
    EXPECT_EQ(std::get<std::string>(*take_now(*rx)), "a");
    EXPECT_EQ(std::get<std::string>(*take_now(*rx)), "b");
    EXPECT_EQ(std::get<StreamEnd>(*take_now(*rx)), end);
  }
}

TEST(ChunkChannel, AWaitingReaderGetsTheNextChunkOrTheEnd) {
  auto [tx, rx] = make_chunk_channel(1);
  std::optional<StreamItem> got;
  rx->next([&](StreamItem item) { got = std::move(item); });
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<std::string>(*got), "a");
  // The handed-over chunk took no place: the channel still has room for one.
  ASSERT_TRUE(tx.send("b"));

  got.reset();
  EXPECT_EQ(std::get<std::string>(*take_now(*rx)), "b");
  rx->next([&](StreamItem item) { got = std::move(item); });
  { ChunkSender last = std::move(tx); }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<StreamEnd>(*got), StreamEnd::Complete);
}

}  // namespace
}  // namespace tavi_voice::server
