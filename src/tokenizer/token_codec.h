// Text to token ids and back, as text chunking sees the tokenizer.
//
// `TextTokenizer` implements it over its back-ends; chunking is written
// against this interface alone, so its tests can use a small fake codec.
//
// Thread-safety: both operations are const and safe to call from any thread.
//
//   const TokenCodec& codec = *tokenizer;
//   std::vector<std::uint32_t> ids = TRY(codec.encode("Hello."));
//   std::string text = TRY(codec.decode(ids));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavi_voice::tokenizer {

class TokenCodec {
 public:
  virtual ~TokenCodec() = default;

  // The ids of a UTF-8 text, with no beginning- or end-of-sentence ids.
  virtual Result<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
  // The UTF-8 text of a list of ids.
  virtual Result<std::string> decode(std::span<const std::uint32_t> ids) const = 0;
};

}  // namespace tavi_voice::tokenizer
