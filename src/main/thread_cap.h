// The compute thread count, set once at start-up before the model loads.
//
// OPENBLAS_NUM_THREADS is the variable that OpenBLAS and the tensor library's
// own pool both follow. A host that sets it (to anything, even a text that is
// not a number) keeps full control: start-up then changes nothing. Otherwise
// start-up picks the number of processors this process may run on, at least
// 1 and at most DEFAULT_THREAD_CAP, gives it to the tensor library (both
// pools) and writes it into the variable, so that the process and anything
// it starts agree on it.
//
// Changes the process environment; call on the main thread, before the model
// loads and before other threads read the environment.
//
//   if (auto n = cap_compute_threads(logical_processors())) { /* *n threads, variable set */ }
#pragma once

#include <cstddef>
#include <optional>

namespace tavi_voice::main {

inline constexpr const char* THREAD_COUNT_VARIABLE = "OPENBLAS_NUM_THREADS";

// The highest compute thread count that start-up chooses by itself.
inline constexpr std::size_t DEFAULT_THREAD_CAP = 4;

// The logical processors this process may run on (its CPU affinity), or all
// online processors when the affinity cannot be read; 0 when unknown.
std::size_t logical_processors();

// When THREAD_COUNT_VARIABLE is unset: sets the tensor library's compute
// thread count to `processors` raised to 1 and lowered to DEFAULT_THREAD_CAP,
// sets the variable to that number in decimal, and returns it. When the
// variable is set: returns nothing and changes nothing.
std::optional<std::size_t> cap_compute_threads(std::size_t processors);

}  // namespace tavi_voice::main
