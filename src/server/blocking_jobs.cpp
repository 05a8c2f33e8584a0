#include "src/server/blocking_jobs.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quoted.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";
constexpr auto kLogWindow = std::chrono::seconds(1);

// The text of the exception being handled, for task `task`.
// REQUIRES: called inside a catch block.
std::string describe_failure(std::uint64_t task) {
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {}", task, quote(e.what()));
  } catch (...) {
    return fmt::format("task {} panicked", task);
  }
}

std::string describe_cancel(std::uint64_t task) { return fmt::format("task {} was cancelled", task); }

// Error lines, at most JobRunner::kLogBurst per second; the number left out
// goes out with the next line that passes, or on flush().
class LogThrottle {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kLogWindow) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= JobRunner::kLogBurst) {
      ++left_out_;
      return;
    }
    ++in_window_;
    report_left_out();
    try {
      log::error(kTarget, "{}", text);
    } catch (...) {
    }
  }

  void flush() {
    std::lock_guard lock(mutex_);
    report_left_out();
  }

 private:
  void report_left_out() {
    if (left_out_ == 0) return;
    try {
      log::error(kTarget, "{} more job failures were left out of the log", left_out_);
    } catch (...) {
    }
    left_out_ = 0;
  }

  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::size_t left_out_ = 0;
};

struct Waiter {
  std::uint64_t task = 0;
  std::unique_ptr<LockedJob> job;
};

}  // namespace

struct JobRunner::State {
  explicit State(std::size_t max) : max_waiting(max) {}

  const std::size_t max_waiting;
  LogThrottle refusals;

  mutable std::mutex mutex;
  std::condition_variable wake;  // the thread: a job waits, or shutdown
  std::condition_variable idle;  // wait_idle()
  std::deque<Waiter> queue;
  std::size_t active = 0;  // jobs out of the queue whose end is not complete
  std::uint64_t next_task = 1;
  bool stopping = false;

  std::mutex thread_mutex;  // for joining or detaching once
  std::thread thread;

  // Ends `waiter`, which was counted in `active`: failed() with `kind`, then
  // its destruction. Outside the mutex.
  void end_unrun(Waiter waiter, JobFailure::Kind kind) {
    const std::string text = describe_cancel(waiter.task);
    if (kind == JobFailure::Kind::Refused) refusals.line("request failed: " + text);
    try {
      waiter.job->failed(JobFailure{kind, text});
    } catch (...) {
      refusals.line(describe_failure(waiter.task));
    }
    waiter.job.reset();
    ended();
  }

  void ended() {
    std::lock_guard lock(mutex);
    --active;
    if (queue.empty() && active == 0) idle.notify_all();
  }

  void review() {
    std::vector<Waiter> withdrawn;
    {
      std::lock_guard lock(mutex);
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->job->withdrawn()) {
          withdrawn.push_back(std::move(*it));
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
      active += withdrawn.size();
    }
    for (auto& w : withdrawn) end_unrun(std::move(w), JobFailure::Kind::Withdrawn);
  }

  // The runner's thread: the holder of the generation lock, one job at a time.
  static void work(std::shared_ptr<State> self) {
    State& s = *self;
    for (;;) {
      Waiter next;
      {
        std::unique_lock lock(s.mutex);
        s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        if (s.stopping) return;  // shutdown() ends the waiting jobs itself
        next = std::move(s.queue.front());
        s.queue.pop_front();
        ++s.active;
      }
      std::optional<std::string> failure;
      try {
        next.job->run();
      } catch (...) {
        failure = describe_failure(next.task);
      }
      if (failure) {
        try {
          next.job->failed(JobFailure{JobFailure::Kind::Panicked, *failure});
        } catch (...) {
          s.refusals.line(describe_failure(next.task));
        }
      }
      // What the job held goes before the next one starts. This may drop the
      // last owner of the runner: `self` keeps the state alive meanwhile.
      next.job.reset();
      s.ended();
    }
  }
};

JobRunner::JobRunner(std::size_t max_waiting) : state_(std::make_shared<State>(max_waiting)) {
  state_->thread = std::thread(&State::work, state_);
}

JobRunner::~JobRunner() { shutdown(); }

void JobRunner::submit(std::unique_ptr<LockedJob> job) {
  State& s = *state_;
  Waiter waiter;
  JobFailure::Kind kind;
  {
    std::lock_guard lock(s.mutex);
    waiter = Waiter{s.next_task++, std::move(job)};
    if (s.stopping || s.queue.size() >= s.max_waiting) {
      kind = JobFailure::Kind::Refused;
    } else if (waiter.job->withdrawn()) {
      kind = JobFailure::Kind::Withdrawn;
    } else {
      s.queue.push_back(std::move(waiter));
      s.wake.notify_one();
      return;
    }
    ++s.active;
  }
  s.end_unrun(std::move(waiter), kind);
}

void JobRunner::review() { state_->review(); }

void JobRunner::Reviewer::operator()() const {
  if (auto runner = runner_.lock()) runner->review();
}

JobRunner::Reviewer JobRunner::reviewer() const { return Reviewer(state_); }

bool JobRunner::wait_idle(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.idle.wait_for(lock, limit, [&] { return s.queue.empty() && s.active == 0; });
}

std::size_t JobRunner::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t JobRunner::unfinished() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size() + state_->active;
}

void JobRunner::shutdown() {
  State& s = *state_;
  std::deque<Waiter> refused;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    refused.swap(s.queue);
    s.active += refused.size();
    s.wake.notify_all();
  }
  for (auto& w : refused) s.end_unrun(std::move(w), JobFailure::Kind::Refused);
  {
    std::lock_guard lock(s.thread_mutex);
    if (s.thread.joinable()) {
      // On its own thread (inside a job's end) the runner cannot wait for
      // itself: that thread ends once the job is done.
      if (s.thread.get_id() == std::this_thread::get_id()) {
        s.thread.detach();
      } else {
        s.thread.join();
      }
    }
  }
  s.refusals.flush();
}

}  // namespace tavi_voice::server
