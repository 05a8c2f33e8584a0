// Internal: the compute thread pool that splits one big product over cores.
//
// A job is a count of independent tasks; the calling thread and the pool's
// workers claim tasks until none is left, and the call returns once every
// task has run. The pool serves one job at a time: a caller that finds it
// busy (another thread's job, or a task that itself asks for a job) runs its
// tasks alone, so concurrent callers never wait for each other and never
// deadlock. Workers spin briefly after a job, as the next product usually
// follows at once, then sleep until the next job.
//
// Ownership: one pool per process, sized by set_pool_threads (the caller
// counts as one thread). Thread-safety: run_tasks may be called from any
// number of threads at once. An exception thrown by a task is caught on the
// thread that ran it; the other tasks still run, and the first exception is
// rethrown to the caller of run_tasks once all have.
//
//   detail::parallel_tasks(chunks, [&](std::size_t i) {
//     kernel(rows_begin(i), rows_end(i));
//   });
#pragma once

#include <cstddef>

namespace tensor::detail {

using TaskFn = void (*)(const void* context, std::size_t task);

// Runs fn(context, i) for every i < count, on the pool when it is free.
void run_tasks(std::size_t count, TaskFn fn, const void* context);

template <class F>
void parallel_tasks(std::size_t count, const F& f) {
  run_tasks(
      count, [](const void* c, std::size_t i) { (*static_cast<const F*>(c))(i); }, &f);
}

// True when a job that streams `bytes` of memory gains from the pool: below
// that, waking other threads costs about as much as the work itself.
bool worth_sharing(std::size_t bytes);

// Threads that work on one job, the caller included; at least 1.
int pool_threads();
// REQUIRES: n >= 1 (smaller values count as 1). Waits for a running job.
void set_pool_threads(int n);

}  // namespace tensor::detail
