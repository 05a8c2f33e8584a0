#include "common/error.h"

namespace tavi_voice {

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace tavi_voice
