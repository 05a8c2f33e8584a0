// The thread scope of one text chunk: the sending end of the chunk's latent
// channel and the chunk's decoder thread, ended together.
//
// The generation loop sends frames through sender(), starts the decoder
// worker with spawn() and, on its normal way out, sends End and calls
// join(), which closes the sender and gives the worker's outcome. On any
// other way out (an exception unwinding through the loop) the destructor
// closes the sender first, so a worker waiting for frames wakes, and then
// joins: the thread never outlives the scope and the join never waits on a
// frame that cannot come.
//
// Nothing escapes the thread: a Panic or any other exception thrown by the
// body ends the thread and join() gives "the decoder panicked" (the
// exception itself is dropped).
//
// Ownership: the scope owns the sender and the thread. Thread-safety: use a
// scope from the thread that made it; the body runs on the scope's thread.
//
//   auto [sender, receiver] = make_latent_channel();
//   ChunkScope scope(std::move(sender));
//   scope.spawn([rx = std::move(receiver)]() mutable -> WorkerOutcome { return 0; });
//   WorkerOutcome outcome = scope.join();
#pragma once

#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "common/error.h"
#include "src/model/latent_channel.h"

namespace tavi_voice::model {

// What a decoder worker gives: the number of samples it delivered, or its error.
using WorkerOutcome = Result<std::uint64_t>;

// "the decoder panicked": the outcome of a decoder thread ended by an exception.
Error decoder_panicked_error();

class ChunkScope {
 public:
  explicit ChunkScope(LatentSender sender) : sender_(std::move(sender)) {}
  ChunkScope(const ChunkScope&) = delete;
  ChunkScope& operator=(const ChunkScope&) = delete;
  // Closes the sender, then joins a thread that join() has not joined; its
  // outcome is dropped (an exception is already on its way out then).
  ~ChunkScope();

  LatentSender& sender() { return sender_; }

  // Runs `body` (a callable giving a WorkerOutcome) on a new thread of
  // default stack size. A thread that cannot be made throws std::system_error.
  // REQUIRES: no thread started in this scope yet.
  template <class Body>
  void spawn(Body body) {
    ensure(!started_, "a chunk scope runs one decoder thread");
    started_ = true;
    thread_ = std::thread([this, body = std::move(body)]() mutable noexcept {
      try {
        outcome_.emplace(body());
      } catch (...) {
        outcome_.reset();
      }
    });
  }

  // Closes the sender, waits for the thread to end and gives its outcome:
  // the body's result, or decoder_panicked_error() when it threw.
  // REQUIRES: spawn() was called, and join() was not.
  WorkerOutcome join();

 private:
  LatentSender sender_;
  std::thread thread_;
  bool started_ = false;
  // Written by the thread, read after the join; empty when the body threw.
  std::optional<WorkerOutcome> outcome_;
};

}  // namespace tavi_voice::model
