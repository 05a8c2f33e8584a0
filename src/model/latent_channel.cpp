/*
 * Both ends of the latent channel share one queue guarded by a mutex, with a condition variable
 * that wakes the receiver. A send pushes under the lock and notifies after releasing it. recv
 * sleeps until a message is queued or the sender has closed, and gives nullopt only when the queue
 * is empty and the sender is closed. Closing the receiver clears the queue so later sends fail.
 * Closing either end drops that end's share of the queue.
 */
#include "src/model/latent_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavi_voice::model {

namespace detail {

struct LatentQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<LatentMessage> queue;
  bool sender_open = true;
  bool receiver_open = true;
  bool receiver_waiting = false;  // recv() sleeps on `ready`
};

}  // namespace detail

// The overwritten channel is closed before the other's queue is taken, so its peer sees it closed.
// The moved-from end is left with a null queue, so its send fails and its close does nothing.
LatentSender& LatentSender::operator=(LatentSender&& other) noexcept {
  if (this != &other) {
    close();
    q_ = std::move(other.q_);
  }
  return *this;
}

bool LatentSender::send(LatentMessage message) {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mutex);
    if (!q_->receiver_open) return false;
    q_->queue.push_back(std::move(message));
  }
  // The notify comes after the lock is released, so the woken receiver does not at once block on
  // the mutex.
  q_->ready.notify_one();
  return true;
}

bool LatentSender::receiver_waiting() const {
  if (!q_) return false;
  std::lock_guard lock(q_->mutex);
  return q_->receiver_waiting;
}

void LatentSender::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex);
    q_->sender_open = false;
  }
  q_->ready.notify_all();
  q_.reset();
}

LatentReceiver& LatentReceiver::operator=(LatentReceiver&& other) noexcept {
  if (this != &other) {
    close();
    q_ = std::move(other.q_);
  }
  return *this;
}

std::optional<LatentMessage> LatentReceiver::recv() {
  if (!q_) return std::nullopt;
  std::unique_lock lock(q_->mutex);
  // The wait rechecks this predicate after every wakeup, so a spurious wakeup goes back to sleep.
  const auto has_news = [&] { return !q_->queue.empty() || !q_->sender_open; };
  if (!has_news()) {
    q_->receiver_waiting = true;
    q_->ready.wait(lock, has_news);
    q_->receiver_waiting = false;
  }
  // An empty queue is possible here only when the sender has closed.
  if (q_->queue.empty()) return std::nullopt;
  LatentMessage m = std::move(q_->queue.front());
  q_->queue.pop_front();
  return m;
}

std::optional<LatentMessage> LatentReceiver::try_recv() {
  if (!q_) return std::nullopt;
  std::lock_guard lock(q_->mutex);
  if (q_->queue.empty()) return std::nullopt;
  LatentMessage m = std::move(q_->queue.front());
  q_->queue.pop_front();
  return m;
}

void LatentReceiver::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex);
    q_->receiver_open = false;
    // Queued frames are dropped with the flag set under the same lock, so no send can slip in
    // after the clear.
    q_->queue.clear();
  }
  q_.reset();
}

std::pair<LatentSender, LatentReceiver> make_latent_channel() {
  auto q = std::make_shared<detail::LatentQueue>();
  return {LatentSender(q), LatentReceiver(q)};
}

}  // namespace tavi_voice::model
