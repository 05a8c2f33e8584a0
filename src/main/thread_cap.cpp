/*
 * Counts the processors this process may run on. Unless the host set the thread variable, it
 * clamps that count into 1..DEFAULT_THREAD_CAP and hands the result to both the tensor library and
 * the environment.
 */
#include "src/main/thread_cap.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "tensor/tensor.h"

namespace tavi_voice::main {

std::size_t logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // hardware_concurrency may itself give 0; cap_compute_threads then raises that to 1.
  return std::thread::hardware_concurrency();
}

std::optional<std::size_t> cap_compute_threads(std::size_t processors) {
  if (std::getenv(THREAD_COUNT_VARIABLE) != nullptr) return std::nullopt;
  const std::size_t count = std::clamp<std::size_t>(processors, 1, DEFAULT_THREAD_CAP);
  tensor::set_num_threads(static_cast<int>(count));
  setenv(THREAD_COUNT_VARIABLE, std::to_string(count).c_str(), 1);
  return count;
}

}  // namespace tavi_voice::main
