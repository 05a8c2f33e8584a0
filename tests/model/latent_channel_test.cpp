#include "src/model/latent_channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/model/chunk_scope.h"
#include "tests/support/fake_weights.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::model {
namespace {

tensor::Tensor frame(float v) { return tensor::test::iota({1, 1, 2}, v); }

TEST(LatentChannel, DeliversInOrderAndDrainsAfterTheSenderCloses) {
  auto [tx, rx] = make_latent_channel();
  ASSERT_TRUE(tx.send(LatentMessage::frame(frame(1))));
  ASSERT_TRUE(tx.send(LatentMessage::frame(frame(5))));
  ASSERT_TRUE(tx.send(LatentMessage::end()));
  tx.close();
  EXPECT_FALSE(tx.send(LatentMessage::end()));  // a closed end sends nothing

  auto a = rx.recv();
  ASSERT_TRUE(a && !a->is_end());
  EXPECT_EQ(a->latent.to_vec(), (std::vector<float>{1, 2}));
  auto b = rx.try_recv();
  ASSERT_TRUE(b && !b->is_end());
  EXPECT_EQ(b->latent.to_vec(), (std::vector<float>{5, 6}));
  auto c = rx.recv();
  ASSERT_TRUE(c && c->is_end());
  EXPECT_FALSE(rx.recv());
  EXPECT_FALSE(rx.try_recv());
}

TEST(LatentChannel, TryRecvNeverWaits) {
  auto [tx, rx] = make_latent_channel();
  EXPECT_FALSE(rx.try_recv());
  ASSERT_TRUE(tx.send(LatentMessage::end()));
  EXPECT_TRUE(rx.try_recv());
}

TEST(LatentChannel, ADroppedReceiverFailsTheNextSend) {
  auto [tx, rx] = make_latent_channel();
  ASSERT_TRUE(tx.send(LatentMessage::frame(frame(0))));
  { LatentReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(LatentMessage::frame(frame(0))));
  EXPECT_FALSE(tx.send(LatentMessage::end()));
}

// A receiver waiting on another thread wakes when the sender goes away,
// with or without End.
TEST(LatentChannel, DroppingTheSenderWakesAWaitingReceiver) {
  for (bool with_end : {false, true}) {
    auto [tx, rx] = make_latent_channel();
    std::promise<int> got;
    std::thread waiter([&, r = std::move(rx)]() mutable {
      int messages = 0;
      while (auto m = r.recv()) {
        ++messages;
        if (m->is_end()) break;
      }
      got.set_value(messages);
    });
    // Dropping the sender below wakes the receiver whatever this finds.
    EXPECT_TRUE(test::wait_until([&] { return tx.receiver_waiting(); }, "the receiver to wait"));
    auto messages = got.get_future();
    {
      LatentSender dropped = std::move(tx);
      if (with_end) {
        EXPECT_TRUE(dropped.send(LatentMessage::end()));
      }
    }
    if (!test::ready(messages, "the receiver to wake")) test::stop_hung();
    waiter.join();
    EXPECT_EQ(messages.get(), with_end ? 1 : 0) << with_end;
  }
}

TEST(ChunkScope, JoinGivesTheBodysOutcome) {
  auto [tx, rx] = make_latent_channel();
  ChunkScope scope(std::move(tx));
  scope.spawn([r = std::move(rx)]() mutable -> WorkerOutcome {
    std::uint64_t frames = 0;
    while (auto m = r.recv()) frames += m->is_end() ? 0 : 1;
    return frames;
  });
  ASSERT_TRUE(scope.sender().send(LatentMessage::frame(frame(0))));
  ASSERT_TRUE(scope.sender().send(LatentMessage::frame(frame(0))));
  // join() closes the sender itself, so the body's loop ends.
  EXPECT_EQ(scope.join(), WorkerOutcome(2));
}

// Whatever the body throws, the outcome is "the decoder panicked" and
// nothing leaves the thread.
TEST(ChunkScope, AThrowingBodyIsTheDecoderPanicked) {
  const std::function<void()> throws[] = {
      [] { panic("broken"); },
      [] { throw std::runtime_error("runtime"); },
      [] { throw 7; },
  };
  for (const auto& thrower : throws) {
    auto [tx, rx] = make_latent_channel();
    ChunkScope scope(std::move(tx));
    scope.spawn([&thrower]() -> WorkerOutcome {
      thrower();
      return 0;
    });
    auto outcome = scope.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "the decoder panicked");
  }
}

// An exception leaving the scope's owner closes the sender before the join:
// a worker waiting for frames wakes and the unwinding goes on.
TEST(ChunkScope, UnwindingClosesTheSenderBeforeTheJoin) {
  std::atomic<bool> worker_returned{false};
  const auto breaks_while_the_worker_waits = [&] {
    auto [tx, rx] = make_latent_channel();
    ChunkScope scope(std::move(tx));
    scope.spawn([&, r = std::move(rx)]() mutable -> WorkerOutcome {
      while (r.recv()) {
      }
      worker_returned = true;
      return 0;
    });
    EXPECT_TRUE(scope.sender().send(LatentMessage::frame(frame(0))));
    panic("a step broke");
  };
  EXPECT_THROW(breaks_while_the_worker_waits(), Panic);
  EXPECT_TRUE(worker_returned);
}

}  // namespace
}  // namespace tavi_voice::model
