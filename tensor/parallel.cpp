#include "tensor/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <cblas.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tensor::detail {
namespace {

// How long an idle worker keeps polling for the next job before it sleeps:
// the products of one generation step follow each other within microseconds,
// and waking a sleeping thread costs tens of them.
constexpr auto SPIN = std::chrono::microseconds(200);
// Smallest job worth sharing (see worth_sharing). Handing out a job costs
// about a microsecond while the workers poll (measured here with empty
// tasks); 256 KB take some 10 us to stream on one core, so sharing them
// already pays, while smaller jobs would gain little.
constexpr std::size_t PARALLEL_MIN_BYTES = std::size_t(256) << 10;
// The task index of a job that has ended: above every task of any job.
constexpr std::size_t kClosed = UINT32_MAX;

// One round of a polling loop. Now and then it yields the core: when the
// machine has more runnable threads than cores, the thread we wait for may
// be the one waiting for this core.
inline void pause(unsigned round) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
  if (round % 64 == 0) std::this_thread::yield();
}

class Pool {
 public:
  // The default size is OpenBLAS's, so that both pools agree until
  // set_num_threads picks a count.
  Pool() : threads_(std::max(openblas_get_num_threads(), 1)) {}
  ~Pool() { stop_workers(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int threads() const { return threads_.load(std::memory_order_relaxed); }

  void resize(int threads) {
    std::lock_guard busy(busy_);
    stop_workers();
    threads_.store(std::max(threads, 1), std::memory_order_relaxed);
  }

  void run(std::size_t count, TaskFn fn, const void* context) {
    std::unique_lock busy(busy_, std::defer_lock);
    if (count > 1 && count < kClosed && threads() > 1 && busy.try_lock()) start_workers();
    if (!busy.owns_lock() || workers_.empty()) {
      // As on the pool: every task runs, then the first exception is thrown.
      std::exception_ptr error;
      for (std::size_t i = 0; i < count; ++i) {
        try {
          fn(context, i);
        } catch (...) {
          if (!error) error = std::current_exception();
        }
      }
      if (error) std::rethrow_exception(error);
      return;
    }
    // Release: a worker that reads any of these and then finds the claim word
    // still that of the job before has seen it closed (below), so its claim fails.
    fn_.store(fn, std::memory_order_release);
    context_.store(context, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    done_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    const std::uint32_t job = ++job_;
    // Publishes the fields above; seq_cst pairs with a worker that registers
    // as a sleeper and then checks for a job (see wait_for_job).
    claim_.store(std::uint64_t(job) << 32, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard lock(sleep_mutex_);
      wake_.notify_all();
    }
    work_on(job);
    // Tasks read the caller's frame: wait for every one, even after a throw.
    for (unsigned n = 1; done_.load(std::memory_order_acquire) < count; ++n) pause(n);
    // Close the job before the next one rewrites the fields: a worker that saw
    // the word at its last task and reads the next job's count would otherwise
    // claim a task past the end, run it with the next job's (or this ended
    // job's) context and count it as done for the next job.
    claim_.store((std::uint64_t(job) << 32) | kClosed, std::memory_order_seq_cst);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  // REQUIRES: busy_ held.
  void start_workers() {
    const std::size_t want = std::size_t(threads() - 1);
    if (workers_.size() == want) return;
    stop_ = false;
    try {
      while (workers_.size() < want)
        workers_.emplace_back([this, seen = job_] { work_loop(seen); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for still compute every task.
    }
  }

  // REQUIRES: busy_ held, or the pool being destroyed.
  void stop_workers() {
    {
      std::lock_guard lock(sleep_mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void work_loop(std::uint32_t seen) {
    while (true) {
      const std::uint32_t job = wait_for_job(seen);
      if (stop_.load(std::memory_order_acquire)) return;
      work_on(job);
      seen = job;
    }
  }

  std::uint32_t current_job() const {
    return std::uint32_t(claim_.load(std::memory_order_seq_cst) >> 32);
  }

  // Returns the id of a job other than `seen`, or any id once stopping.
  std::uint32_t wait_for_job(std::uint32_t seen) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned n = 1;; ++n) {
      const std::uint32_t job = current_job();
      if (job != seen || stop_.load(std::memory_order_acquire)) return job;
      pause(n);
      if (n % 256 == 0 && std::chrono::steady_clock::now() - start > SPIN) break;
    }
    std::unique_lock lock(sleep_mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] { return current_job() != seen || stop_.load(std::memory_order_acquire); });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return current_job();
  }

  // Claims and runs tasks of `job` until none is left. The job id travels
  // with the task index in one word, so a thread that wakes late for a job
  // that has already finished can never claim a task of the next one.
  void work_on(std::uint32_t job) {
    std::uint64_t claim = claim_.load(std::memory_order_acquire);
    while (true) {
      if (std::uint32_t(claim >> 32) != job) return;
      const std::size_t task = std::uint32_t(claim);
      // These belong to `job` whenever the exchange below succeeds: the next
      // job rewrites them only after this one's word is closed.
      const TaskFn fn = fn_.load(std::memory_order_acquire);
      const void* context = context_.load(std::memory_order_acquire);
      if (task >= count_.load(std::memory_order_acquire)) return;
      if (!claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        continue;
      try {
        fn(context, task);
      } catch (...) {
        std::lock_guard lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
      }
      done_.fetch_add(1, std::memory_order_acq_rel);
      claim = claim_.load(std::memory_order_acquire);
    }
  }

  std::atomic<int> threads_;
  std::mutex busy_;  // held by the caller whose job the workers serve
  std::vector<std::thread> workers_;
  std::uint32_t job_ = 0;  // the last job's id; under busy_

  std::atomic<std::uint64_t> claim_{0};  // job id << 32 | next task
  std::atomic<TaskFn> fn_{nullptr};
  std::atomic<const void*> context_{nullptr};
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> done_{0};
  std::mutex error_mutex_;
  std::exception_ptr error_;  // the job's first exception

  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void run_tasks(std::size_t count, TaskFn fn, const void* context) {
  pool().run(count, fn, context);
}

bool worth_sharing(std::size_t bytes) {
  return bytes >= PARALLEL_MIN_BYTES && pool().threads() > 1;
}

int pool_threads() { return pool().threads(); }

void set_pool_threads(int n) { pool().resize(n); }

}  // namespace tensor::detail
