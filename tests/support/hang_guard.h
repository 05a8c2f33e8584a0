// Waits that end. A test that waits for something bound to happen soon gives
// up after a guard of seconds and fails, so that a fault shows as a failed
// test within seconds, never as a hang until ctest's time limit. The guard
// lies far beyond any such wait on a loaded machine: a slow machine makes a
// test slower, never wrong.
//
// Each helper records the failure itself, naming what it waited for, and
// returns false; any thread may call them. On the test's own thread, end the
// test on false (ASSERT_TRUE): what comes after would only wait again.
//
//   ASSERT_TRUE(test::wait_until([&] { return runner.waiting() == 1; }, "a job waiting"));
//   ASSERT_TRUE(test::ready(reply, "the first reply"));  // a std::future
//   auto r = reply.get();
//   EXPECT_EQ(test::get_within(ended.get_future(), "the job's end"), "stopped");
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace tavi_voice::test {

// How long a wait for something bound to happen soon may last before the
// test counts as hung.
inline constexpr std::chrono::seconds kHangGuard{20};
// How long a job or a request the test holds back may wait while the test's
// own steps run: beyond their guard, so that the step that hangs is the one
// reported.
inline constexpr std::chrono::seconds kHoldGuard = 2 * kHangGuard;

namespace detail {
inline void gave_up(std::string_view what, std::chrono::milliseconds guard) {
  ADD_FAILURE() << "hung: waited " << guard.count() << " ms for " << what;
}
}  // namespace detail

// Polls `done` until it holds (true) or `guard` has passed (false).
template <typename Done>
bool wait_until(Done done, std::string_view what, std::chrono::milliseconds guard = kHangGuard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      detail::gave_up(what, guard);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits on `cv`, `lock` held, until `done` holds (true) or `guard` has
// passed (false).
template <typename Done>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done, std::string_view what,
                std::chrono::milliseconds guard = kHangGuard) {
  if (cv.wait_for(lock, guard, done)) return true;
  detail::gave_up(what, guard);
  return false;
}

// Whether `future` is ready (true) before `guard` has passed (false).
template <typename Future>
bool ready(const Future& future, std::string_view what, std::chrono::milliseconds guard = kHangGuard) {
  if (future.wait_for(guard) == std::future_status::ready) return true;
  detail::gave_up(what, guard);
  return false;
}

// The future's value once it is ready; nothing when `guard` passes first.
// (The future stays with the caller: one of std::async waits in its
// destructor.)
template <typename Future>
auto get_within(Future&& future, std::string_view what, std::chrono::milliseconds guard = kHangGuard)
    -> std::optional<decltype(future.get())> {
  if (!ready(future, what, guard)) return std::nullopt;
  return future.get();
}

// For a waiter nothing can free any more (a thread blocked in the code under
// test, which the test can neither join nor leave behind): after a failed
// wait the test program stops here, failed, rather than hang.
[[noreturn]] inline void stop_hung() {
  std::fflush(stdout);
  std::abort();
}

// Whether `fd` has input, or its peer has closed it, before `guard` has
// passed: for a read that would wait.
inline bool readable(int fd, std::string_view what, std::chrono::milliseconds guard = kHangGuard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return true;
  }
  detail::gave_up(what, guard);
  return false;
}

}  // namespace tavi_voice::test
