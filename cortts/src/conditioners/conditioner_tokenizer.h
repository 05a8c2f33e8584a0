// The tokenizer as the text conditioner holds it: text to token ids and back.
//
// The network declares this interface and the synthesis engine implements it
// over its own tokenizer, handing one shared handle to the flow language
// model's load; the text conditioner keeps it for its lifetime and releases
// it with itself (or when the load fails). The conditioner's own operations
// take ids and never call it.
//
// Failures are the tensor library's message errors: an implementation turns
// its own failure into one error whose message is that failure's whole chain
// joined by ": ".
//
// Implementations must allow concurrent calls of both operations: loaded
// modules are shared between threads.
//
//   std::shared_ptr<const ConditionerTokenizer> tok = engine_tokenizer_handle();
//   std::vector<std::uint32_t> ids = TRY(tok->encode("Hello."));
//   std::string text = TRY(tok->decode(ids));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.h"

namespace cortts {

class ConditionerTokenizer {
 public:
  virtual ~ConditionerTokenizer() = default;

  // The token ids of a UTF-8 text, as the text conditioner's forward takes them.
  virtual tensor::Result<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
  // The text of a list of token ids.
  virtual tensor::Result<std::string> decode(std::span<const std::uint32_t> ids) const = 0;
};

}  // namespace cortts
