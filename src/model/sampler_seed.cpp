#include "src/model/sampler_seed.h"

#include <cstdlib>

namespace tavi_voice::model {

std::optional<std::uint64_t> parse_seed(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, std::uint64_t(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::uint64_t sampler_seed() {
  // A value that is not UTF-8 holds a byte outside ASCII, so it never parses.
  const char* text = std::getenv(SEED_VARIABLE);
  if (text == nullptr) return DEFAULT_SEED;
  return parse_seed(text).value_or(DEFAULT_SEED);
}

}  // namespace tavi_voice::model
