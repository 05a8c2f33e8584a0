// The job runner: where the work that blocks runs (loading a voice,
// generating speech, checking a voice file), never on a server worker thread.
//
// Every such job runs under the generation lock, one at a time, so the runner
// has exactly one thread of its own: it is the generation lock's holder. A
// job waiting for its turn is an entry in a FIFO queue (arrival order), not a
// blocked thread; when the running job ends the thread takes the next one. So
// a storm of requests costs queue entries, never threads.
//
// A waiting job may be withdrawn: it says so through `withdrawn()` (its
// request was superseded, its client has gone), and whoever makes that true
// calls review() afterwards (through a Reviewer). The runner then drops it at
// once, on the reviewer's thread, without its ever taking the lock.
//
// Jobs are numbered from 1 in the order they are submitted. How a job ends
// without a result, with the texts its reply carries:
// - Panicked: run() threw; "task {n} panicked with message {quoted what()}",
//   or "task {n} panicked" for an exception that is not a std::exception.
// - Withdrawn: dropped from the queue; "task {n} was cancelled".
// - Refused: the queue was full (kMaxWaiting) or the runner is shutting down;
//   "task {n} was cancelled". The runner logs these itself as "request
//   failed: task {n} was cancelled", at most kLogBurst lines a second; the
//   number of lines left out is logged with the next line that passes (or at
//   shutdown), so a storm cannot flood the log.
//
// Ownership: AppState owns the runner; the runner owns the queued jobs and the
// running one, and destroys each after it ended (after failed(), if any).
// shutdown() (also run by the destructor) refuses the waiting jobs, lets the
// running one end and joins the thread; on the runner's own thread (the last
// owner let go inside a job) it detaches instead, and the thread ends by
// itself once that job is done.
// Thread-safety: every method may be called from any thread. run() runs on
// the runner's thread; failed() on the runner's thread (Panicked) or on the
// thread that withdrew or submitted the job; withdrawn() under the runner's
// mutex, so it must only read an atomic.
//
//   JobRunner runner;
//   runner.submit(std::make_unique<MyJob>(...));   // MyJob : LockedJob
//   JobRunner::Reviewer review = runner.reviewer();
//   flag->store(true); review();                   // MyJob::withdrawn() reads flag
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavi_voice::server {

struct JobFailure {
  enum class Kind { Panicked, Withdrawn, Refused };
  Kind kind;
  std::string text;
};

// A job that runs under the generation lock.
class LockedJob {
 public:
  virtual ~LockedJob() = default;

  // The work, holding the generation lock. May throw: the job then ends
  // Panicked.
  virtual void run() = 0;

  // The job ended without a result (see the kinds above). Must not block.
  virtual void failed(JobFailure failure) = 0;

  // True once the job no longer wants to run. Read under the runner's mutex:
  // an atomic load, nothing more. Must only ever go from false to true.
  virtual bool withdrawn() const { return false; }
};

class JobRunner {
 public:
  struct State;

  // Jobs that may wait at once; beyond, a job is refused.
  static constexpr std::size_t kMaxWaiting = 1024;
  // Refusals logged per second at most.
  static constexpr std::size_t kLogBurst = 10;

  // Starts the runner's thread; throws std::system_error when it cannot.
  explicit JobRunner(std::size_t max_waiting = kMaxWaiting);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Queues `job` behind the ones waiting. A job already withdrawn, or one the
  // runner refuses, ends here, on this thread, before submit returns.
  void submit(std::unique_ptr<LockedJob> job);

  // Drops every waiting job that is withdrawn now.
  void review();

  // A handle that reviews the queue; it does not keep the runner alive.
  class Reviewer {
   public:
    Reviewer() = default;  // reviews nothing
    void operator()() const;

   private:
    friend class JobRunner;
    explicit Reviewer(std::weak_ptr<State> runner) : runner_(std::move(runner)) {}
    std::weak_ptr<State> runner_;
  };
  Reviewer reviewer() const;

  // Blocks until no job waits or runs (and what the last one held is
  // released): true; false once `limit` has passed first.
  bool wait_idle(std::chrono::milliseconds limit);

  // Jobs waiting for the lock right now.
  std::size_t waiting() const;
  // Jobs not yet ended: those waiting, the running one, and those out of the
  // queue whose end (failed(), then their destruction) is not complete.
  std::size_t unfinished() const;

  // Refuses every waiting and later job, waits for the running one to end
  // and joins the thread. Idempotent.
  void shutdown();

  // The runner's threads: always 1 (see above).
  static constexpr std::size_t threads() { return 1; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavi_voice::server
