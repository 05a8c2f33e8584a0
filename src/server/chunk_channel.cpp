/*
 * Carries body chunks from producer threads to one reader through a mutex-guarded deque bounded by
 * capacity. A send waits until there is room, the receiver is gone or its stop flag is set, and
 * hands its chunk straight to the reader's parked callback when one is outstanding. The reader
 * takes queued chunks before the end marker and otherwise parks its callback. Callbacks run only
 * after the mutex is released.
 */
#include "src/server/chunk_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace tavi_voice::server {

class ChunkChannelState {
 public:
  explicit ChunkChannelState(std::size_t capacity) : capacity_(capacity) {}

  SendOutcome send(std::string chunk, const std::atomic<bool>* stop) {
    std::function<void(StreamItem)> ready;
    {
      std::unique_lock lock(mutex_);
      const auto has_room = [&] { return queue_.size() < capacity_; };
      const auto can_end = [&] { return receiver_gone_ || has_room() || (stop != nullptr && stop->load()); };
      if (!can_end()) {
        ++waiting_sends_;
        space_.wait(lock, can_end);
        --waiting_sends_;
      }
      if (receiver_gone_) return SendOutcome::ReceiverGone;
      // Woken without room while the receiver stays, only the stop flag can have ended the wait:
      // capacity 2, 2 queued, stop true gives Stopped.
      if (!has_room()) return SendOutcome::Stopped;
      if (waiting_) {
        // The reader is already waiting (so nothing is queued): hand it over.
        ready = std::exchange(waiting_, nullptr);
      } else {
        queue_.push_back(std::move(chunk));
        return SendOutcome::Sent;
      }
    }
    // Called after the lock is released, since the reader's callback may ask again through next,
    // which takes the same mutex.
    ready(std::move(chunk));
    return SendOutcome::Sent;
  }

  void wake_senders() {
    // Taking the mutex orders this wake after the stop flag's store and
    // against a sender between its test and its wait: no wake is lost.
    { std::lock_guard lock(mutex_); }
    space_.notify_all();
  }

  void close(StreamEnd end) {
    std::function<void(StreamItem)> ready;
    {
      std::lock_guard lock(mutex_);
      if (end_) return;
      end_ = end;
      // The first end wins, so an abort and the last sender's close never overwrite each other. A
      // parked ask means the queue is empty, so the end never overtakes chunks.
      if (!waiting_) return;
      ready = std::exchange(waiting_, nullptr);
    }
    ready(end);
  }

  void next(std::function<void(StreamItem)> ready) {
    StreamItem item;
    {
      std::lock_guard lock(mutex_);
      ensure(!waiting_, "a chunk source asked twice");
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
      } else if (end_) {
        item = *end_;
      } else {
        waiting_ = std::move(ready);
        return;
      }
    }
    // A chunk taken frees a slot for one waiting sender.
    space_.notify_one();
    ready(std::move(item));
  }

  void release_receiver() {
    // The dropped chunks and the parked callback move to locals so they are destroyed after the
    // mutex is released; the callback is never called, as the source is being destroyed.
    std::deque<std::string> dropped;
    std::function<void(StreamItem)> waiting;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(queue_);
      waiting = std::exchange(waiting_, nullptr);
    }
    space_.notify_all();
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  std::size_t waiting_sends() const {
    std::lock_guard lock(mutex_);
    return waiting_sends_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  std::function<void(StreamItem)> waiting_;  // the reader's outstanding ask
  std::optional<StreamEnd> end_;
  bool receiver_gone_ = false;
  std::size_t waiting_sends_ = 0;
};

namespace {

class ChunkReceiver final : public ChunkSource {
 public:
  explicit ChunkReceiver(std::shared_ptr<ChunkChannelState> channel) : channel_(std::move(channel)) {}
  ~ChunkReceiver() override { channel_->release_receiver(); }
  void next(std::function<void(StreamItem)> ready) override { channel_->next(std::move(ready)); }

 private:
  std::shared_ptr<ChunkChannelState> channel_;
};

}  // namespace

struct ChunkSender::Handle {
  explicit Handle(std::shared_ptr<ChunkChannelState> c) : channel(std::move(c)) {}
  // Runs when the last sender copy is released; after abort() the channel keeps its Aborted end.
  ~Handle() { channel->close(StreamEnd::Complete); }
  std::shared_ptr<ChunkChannelState> channel;
};

ChunkSender::ChunkSender(std::shared_ptr<ChunkChannelState> channel)
    : handle_(std::make_shared<Handle>(std::move(channel))) {}

bool ChunkSender::send(std::string chunk) const {
  // With no stop flag the outcome is Sent or ReceiverGone, so false means the receiver is gone.
  return handle_->channel->send(std::move(chunk), nullptr) == SendOutcome::Sent;
}

SendOutcome ChunkSender::send(std::string chunk, const std::atomic<bool>& stop) const {
  return handle_->channel->send(std::move(chunk), &stop);
}

// The waker holds the channel weakly, so a wake after both sides are gone does nothing.
SendWaker ChunkSender::waker() const { return SendWaker(handle_->channel); }

void SendWaker::wake() const {
  if (auto channel = channel_.lock()) channel->wake_senders();
}

void ChunkSender::abort() const { handle_->channel->close(StreamEnd::Aborted); }

bool ChunkSender::receiver_gone() const { return handle_->channel->receiver_gone(); }

std::size_t ChunkSender::waiting_sends() const { return handle_->channel->waiting_sends(); }

std::pair<ChunkSender, std::unique_ptr<ChunkSource>> make_chunk_channel(std::size_t capacity) {
  ensure(capacity >= 1, "a chunk channel needs room for one chunk");
  auto channel = std::make_shared<ChunkChannelState>(capacity);
  return {ChunkSender(channel), std::make_unique<ChunkReceiver>(channel)};
}

}  // namespace tavi_voice::server
