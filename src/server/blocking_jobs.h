// Where the work that blocks runs: waiting for the generation lock, loading a
// voice, generating speech. Never on a server worker thread.
//
// Each job gets a thread of its own, started at once. A job waiting for the
// generation lock must never keep a newer request's job from starting: the
// newer job has to register itself to supersede the waiting one, and a fixed
// pool full of waiting jobs would stall it behind them.
//
// Jobs are numbered from 1 in the order they are started. A job that ends by
// an exception ends only itself; the failure becomes the text "task {n}
// panicked with message {quoted what()}" (or "task {n} panicked" for an
// exception that is not a std::exception), and a job whose thread cannot be
// started "task {n} was cancelled". Who receives that text: `done`, or, for a
// job started without one, the log (error level).
//
// Thread-safety: any thread. `done` runs on the job's thread (on the caller's
// when no thread could be started), once.
//
//   run_blocking_job([job = std::move(job)]() mutable { run_synthesis_job(std::move(job)); });
//   run_blocking_job<Result<void>>([=] { return check(path); },
//                                  [respond](JobOutcome<Result<void>> outcome) { ... });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

namespace tavi_voice::server {

// How a job ended without a result: the texts above.
struct JobFailure {
  std::string text;
};

template <typename T>
using JobOutcome = std::expected<T, JobFailure>;

namespace detail {

// Runs `body(task, true)` on a new thread, or `body(task, false)` on this one
// when the thread cannot be started. `body` must not throw.
void start_job_thread(std::move_only_function<void(std::uint64_t task, bool started)> body);

// The text of the exception being handled, for task `task`.
// REQUIRES: called inside a catch block.
std::string describe_failure(std::uint64_t task);
std::string describe_cancel(std::uint64_t task);

// Reports a failure nobody receives.
void report_failure(const std::string& text);

}  // namespace detail

// Runs `job`; its failure, if any, is logged.
void run_blocking_job(std::move_only_function<void()> job);

// Runs `job`, then hands `done` what it returned or how it failed.
template <typename T>
void run_blocking_job(std::move_only_function<T()> job, std::move_only_function<void(JobOutcome<T>)> done) {
  detail::start_job_thread([job = std::move(job), done = std::move(done)](std::uint64_t task, bool started) mutable {
    JobOutcome<T> outcome = std::unexpected(JobFailure{detail::describe_cancel(task)});
    if (started) {
      try {
        outcome = job();
      } catch (...) {
        outcome = std::unexpected(JobFailure{detail::describe_failure(task)});
      }
    }
    try {
      done(std::move(outcome));
    } catch (...) {
      detail::report_failure(detail::describe_failure(task));
    }
  });
}

// Blocks until every job started so far has ended and released what it held
// (tests use it to end cleanly).
void wait_for_blocking_jobs();

}  // namespace tavi_voice::server
