// The latent channel of one text chunk: the generation loop sends latent
// frames, then End, to the chunk's decoder worker.
//
// Unbounded (a send never waits), one sender and one receiver, each
// move-only. Either end closes when it is closed explicitly or destroyed:
// - once the receiver is gone, every send fails (the worker has ended, so the
//   loop stops);
// - once the sender is gone, with End or without, the receiver still takes
//   every queued message and then sees the channel closed, so a waiting
//   worker always wakes.
//
// Ownership: the two ends share one queue, freed with the last end.
// Thread-safety: the sender on one thread and the receiver on another; each
// end is used by one thread at a time.
//
//   auto [sender, receiver] = make_latent_channel();
//   if (!sender.send(LatentMessage::frame(latent))) { /* the worker is gone */ }
//   std::optional<LatentMessage> m = receiver.recv();   // nullopt: closed and drained
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "tensor/tensor.h"

namespace tavi_voice::model {

struct LatentMessage {
  enum class Kind {
    Frame,  // one latent frame [1, 1, latent dimension] in `latent`
    End,    // no frame follows
  };
  Kind kind = Kind::End;
  tensor::Tensor latent;  // empty for End

  static LatentMessage frame(tensor::Tensor latent) { return {Kind::Frame, std::move(latent)}; }
  static LatentMessage end() { return {Kind::End, {}}; }
  bool is_end() const { return kind == Kind::End; }
};

namespace detail {
struct LatentQueue;
}

class LatentReceiver;

class LatentSender {
 public:
  LatentSender(LatentSender&&) noexcept = default;
  LatentSender& operator=(LatentSender&& other) noexcept;
  LatentSender(const LatentSender&) = delete;
  LatentSender& operator=(const LatentSender&) = delete;
  ~LatentSender() { close(); }

  // Queues `message`; false, with nothing queued, when the receiver is gone
  // or this end was closed.
  [[nodiscard]] bool send(LatentMessage message);
  // Closes this end (idempotent): the receiver drains the queue, then sees
  // the channel closed.
  void close();

  // Whether the receiver sleeps in recv() right now, waiting for a message:
  // for a test that must know a send wakes it.
  bool receiver_waiting() const;

 private:
  friend std::pair<LatentSender, LatentReceiver> make_latent_channel();
  explicit LatentSender(std::shared_ptr<detail::LatentQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::LatentQueue> q_;
};

class LatentReceiver {
 public:
  LatentReceiver(LatentReceiver&&) noexcept = default;
  LatentReceiver& operator=(LatentReceiver&& other) noexcept;
  LatentReceiver(const LatentReceiver&) = delete;
  LatentReceiver& operator=(const LatentReceiver&) = delete;
  ~LatentReceiver() { close(); }

  // The next message, waiting as long as it takes; nullopt once the sender
  // is gone and nothing is queued.
  std::optional<LatentMessage> recv();
  // The next message if one is queued; nullopt when the queue is empty or
  // the channel closed (never waits).
  std::optional<LatentMessage> try_recv();
  // Closes this end (idempotent): later sends fail, queued messages are
  // dropped.
  void close();

 private:
  friend std::pair<LatentSender, LatentReceiver> make_latent_channel();
  explicit LatentReceiver(std::shared_ptr<detail::LatentQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::LatentQueue> q_;
};

// A new open channel.
std::pair<LatentSender, LatentReceiver> make_latent_channel();

}  // namespace tavi_voice::model
