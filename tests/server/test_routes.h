// Routes for server tests beside the service's own: a streamed body fed by
// the test, and handlers that break their contract.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "src/server/chunk_channel.h"
#include "src/server/routes.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::server::testing {

// The producer side of each streamed reply the /stream route has answered, in
// arrival order.
class StreamFeed {
 public:
  explicit StreamFeed(std::size_t capacity = 4) : capacity_(capacity) {}

  // The next stream's sender, once its request has arrived. Should none
  // arrive by the hang guard, the test fails and gets a sender whose sends
  // all fail.
  ChunkSender next_sender() {
    std::unique_lock lock(mutex_);
    if (!test::wait_until(cv_, lock, [&] { return !senders_.empty(); }, "a request on /stream"))
      return make_chunk_channel(1).first;
    ChunkSender tx = std::move(senders_.front());
    senders_.erase(senders_.begin());
    return tx;
  }

  Handler handler() {
    return [this](std::shared_ptr<const ServerState>, Request, Responder respond) {
      auto [tx, rx] = make_chunk_channel(capacity_);
      {
        std::lock_guard lock(mutex_);
        senders_.push_back(std::move(tx));
      }
      cv_.notify_all();
      respond(Reply::streamed(200, {{"content-type", "application/octet-stream"}}, std::move(rx)));
    };
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ChunkSender> senders_;
};

// The service's routes plus /stream (fed by `feed`), /panic (throws), /lost
// (drops its responder) and /withdrawn (withdraws at once).
inline Router test_router(StreamFeed& feed) {
  Router router = service_router();
  router.add("/stream", {"GET"}, Body::Ignored, feed.handler())
      .add("/panic", {"GET"}, Body::Ignored, [](auto, auto, Responder) { panic("index 7 out of range"); })
      .add("/lost", {"GET"}, Body::Ignored, [](auto, auto, Responder) {})
      .add("/withdrawn", {"GET"}, Body::Ignored, [](auto, auto, Responder respond) { respond.withdraw(); });
  return router;
}

}  // namespace tavi_voice::server::testing
