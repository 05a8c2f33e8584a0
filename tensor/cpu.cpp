/*
 * Picks once per process which vector level the kernels run at: detect checks the processor's
 * features (on x86 builds only, else scalar), best_isa caches that result, and current holds an
 * atomic level that starts at best_isa, which isa reads and force_isa lowers.
 */
#include "tensor/cpu.h"

#include <atomic>

namespace tensor::detail {
namespace {

Isa detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("f16c"))
    return Isa::avx2;
#endif
  return Isa::scalar;
}

std::atomic<Isa>& current() {
  static std::atomic<Isa> level{best_isa()};
  return level;
}

}  // namespace

Isa best_isa() {
  static const Isa best = detect();
  return best;
}

Isa isa() { return current().load(std::memory_order_relaxed); }

bool force_isa(Isa level) {
  // The enum is ordered scalar, avx2, avx512, so comparing the integer values rejects any level
  // above the detected one.
  if (int(level) > int(best_isa())) return false;
  current().store(level, std::memory_order_relaxed);
  return true;
}

const char* isa_name(Isa level) {
  switch (level) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    case Isa::scalar: break;
  }
  return "scalar";
}

}  // namespace tensor::detail
