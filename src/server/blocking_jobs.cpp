#include "src/server/blocking_jobs.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quoted.h"
#include "src/server/log_text.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";

std::atomic<std::uint64_t> next_task{1};

// The jobs started and not yet ended.
struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

Running& running() {
  static Running r;
  return r;
}

void job_started() {
  std::lock_guard lock(running().mutex);
  ++running().count;
}

void job_ended() {
  {
    std::lock_guard lock(running().mutex);
    --running().count;
  }
  running().idle.notify_all();
}

}  // namespace

namespace detail {

void start_job_thread(std::move_only_function<void(std::uint64_t task, bool started)> body) {
  const std::uint64_t task = next_task.fetch_add(1);
  // Shared so that the body survives a failed start and runs here instead.
  auto shared = std::make_shared<decltype(body)>(std::move(body));
  // What the job held is released (its body emptied) before it counts as
  // ended, on whichever thread runs it.
  auto run = [shared, task](bool started) {
    (*shared)(task, started);
    *shared = nullptr;
    job_ended();
  };
  job_started();
  try {
    std::thread([run] { run(true); }).detach();
  } catch (const std::system_error&) {
    run(false);
  }
}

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

void report_failure(const std::string& text) {
  try {
    log::error(kTarget, "{}", one_line(text));
  } catch (...) {
  }
}

}  // namespace detail

void run_blocking_job(std::move_only_function<void()> job) {
  detail::start_job_thread([job = std::move(job)](std::uint64_t task, bool started) mutable {
    if (!started) return detail::report_failure(detail::describe_cancel(task));
    try {
      job();
    } catch (...) {
      detail::report_failure(detail::describe_failure(task));
    }
  });
}

void wait_for_blocking_jobs() {
  std::unique_lock lock(running().mutex);
  running().idle.wait(lock, [] { return running().count == 0; });
}

}  // namespace tavi_voice::server
