// Running one call on a short-lived thread of its own, joined before returning.
//
// The thread has the platform's default stack size. Whatever the call throws
// (a Panic included) is caught on that thread and thrown again on the caller
// after the join, so an exception never escapes a bare thread (which would
// end the process). The call's result is moved back to the caller.
//
//   Result<std::filesystem::path> p = run_on_scoped_thread([&] { return hub.download(file); });
//   // the thread has been joined here; a Panic inside it is rethrown here.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavi_voice::download {

template <typename F>
std::invoke_result_t<F&> run_on_scoped_thread(F&& fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    std::thread worker([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    std::thread worker([&] {
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace tavi_voice::download
