// A bounded channel of body chunks from producer threads to a streamed reply.
//
// The sending side waits while `capacity` chunks are queued, so a slow
// listener slows the producer down instead of growing memory. The receiving
// side is the reply's ChunkSource; the session takes a chunk only when the
// connection can send it. The body ends complete when the last sender copy is
// released, aborted on abort(); queued chunks go out first either way.
// Destroying the receiving side (the reply was dropped or the client left)
// makes every waiting and later send fail at once. A send may also carry a
// stop flag: a producer that is cancelled while the listener is not reading
// then gives up instead of waiting for room that may never come.
//
// Ownership: the two sides share the channel; each may outlive the other.
// Thread-safety: senders may be copied and used from any number of plain
// threads. A send blocks: never call it on a server worker thread.
//
//   auto [tx, rx] = make_chunk_channel(16);
//   respond(Reply::streamed(200, {{"content-type", "application/octet-stream"}}, std::move(rx)));
//   if (!tx.send(std::move(bytes))) cancel->store(true);  // the listener is gone
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "src/server/exchange.h"

namespace tavi_voice::server {

class ChunkChannelState;

enum class SendOutcome {
  Sent,
  ReceiverGone,  // the chunk was dropped: nobody will read it
  Stopped,       // the channel was full and the stop flag was set: dropped
};

// Wakes the sends waiting for room so that they look at their stop flag
// again. It is not a sender: holding one never keeps the channel open.
// Copyable; usable from any thread, also after the channel is gone.
class SendWaker {
 public:
  SendWaker() = default;  // wakes nothing
  void wake() const;

 private:
  friend class ChunkSender;
  explicit SendWaker(std::weak_ptr<ChunkChannelState> channel) : channel_(std::move(channel)) {}
  std::weak_ptr<ChunkChannelState> channel_;
};

class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkChannelState> channel);

  // Queues `chunk`, waiting while the channel is full. False when the
  // receiving side is gone (before or during the wait): the chunk is dropped.
  [[nodiscard]] bool send(std::string chunk) const;

  // As send, but also gives up while waiting for room once `stop` reads true.
  // Whoever sets `stop` calls waker().wake() afterwards, so that a waiting
  // send notices. A send that finds room goes through whatever `stop` says.
  [[nodiscard]] SendOutcome send(std::string chunk, const std::atomic<bool>& stop) const;

  SendWaker waker() const;

  // Ends the body as aborted once the queued chunks are out.
  void abort() const;

  // Whether the receiving side is gone.
  bool receiver_gone() const;

  // How many sends are waiting for room right now (for tests that must know
  // a send is blocked).
  std::size_t waiting_sends() const;

 private:
  // Shared by the copies of one sender; its end closes the channel.
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// REQUIRES: capacity >= 1.
std::pair<ChunkSender, std::unique_ptr<ChunkSource>> make_chunk_channel(std::size_t capacity);

}  // namespace tavi_voice::server
