// TEMPORARY: stand-ins for the tokenizer, text-settings and sampler types
// until their modules land; removed then.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"
#include "cortts/src/conditioners/conditioner_tokenizer.h"

namespace tavi_voice::tokenizer {
// An empty base with only a virtual destructor, so a derived tokenizer can be held and destroyed
// through a pointer to it.
class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;
};
}  // namespace tavi_voice::tokenizer



#include <memory>
#include <vector>
#include "tensor/safetensors.h"


namespace tavi_voice::tokenizer {
class PendingConditionerTokenizer final : public cortts::ConditionerTokenizer {
 public:
  // For any input, encode yields no ids and decode an empty string.
  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view) const override { return std::vector<std::uint32_t>{}; }
  tensor::Result<std::string> decode(std::span<const std::uint32_t>) const override { return std::string(); }
};
// The given tokenizer is ignored; each call makes a new PendingConditionerTokenizer.
inline std::shared_ptr<const cortts::ConditionerTokenizer> conditioner_tokenizer(
    std::shared_ptr<const TextTokenizer>) {
  return std::make_shared<PendingConditionerTokenizer>();
}
}  // namespace tavi_voice::tokenizer
