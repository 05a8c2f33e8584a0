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

  bool send(std::string chunk) {
    std::function<void(StreamItem)> ready;
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
      if (receiver_gone_) return false;
      if (waiting_) {
        // The reader is already waiting (so nothing is queued): hand it over.
        ready = std::exchange(waiting_, nullptr);
      } else {
        queue_.push_back(std::move(chunk));
        return true;
      }
    }
    ready(std::move(chunk));
    return true;
  }

  void close(StreamEnd end) {
    std::function<void(StreamItem)> ready;
    {
      std::lock_guard lock(mutex_);
      if (end_) return;
      end_ = end;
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
    space_.notify_one();
    ready(std::move(item));
  }

  void release_receiver() {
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

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  std::function<void(StreamItem)> waiting_;  // the reader's outstanding ask
  std::optional<StreamEnd> end_;
  bool receiver_gone_ = false;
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
  ~Handle() { channel->close(StreamEnd::Complete); }
  std::shared_ptr<ChunkChannelState> channel;
};

ChunkSender::ChunkSender(std::shared_ptr<ChunkChannelState> channel)
    : handle_(std::make_shared<Handle>(std::move(channel))) {}

bool ChunkSender::send(std::string chunk) const { return handle_->channel->send(std::move(chunk)); }

void ChunkSender::abort() const { handle_->channel->close(StreamEnd::Aborted); }

bool ChunkSender::receiver_gone() const { return handle_->channel->receiver_gone(); }

std::pair<ChunkSender, std::unique_ptr<ChunkSource>> make_chunk_channel(std::size_t capacity) {
  ensure(capacity >= 1, "a chunk channel needs room for one chunk");
  auto channel = std::make_shared<ChunkChannelState>(capacity);
  return {ChunkSender(channel), std::make_unique<ChunkReceiver>(channel)};
}

}  // namespace tavi_voice::server
