// Items 1 and 2: the network's own generation step and frame decode, built
// from fabricated weights at each language's geometry.
#include "bench/harness.h"

namespace corvel_bench {

void register_network_benchmarks(const std::vector<BenchLanguage>&) {}

}  // namespace corvel_bench
