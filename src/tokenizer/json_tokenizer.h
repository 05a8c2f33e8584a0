// The JSON back-end of the tokenizer: a tokenizer file of the published JSON
// tokenizer-file format (normalizer, pre-tokenizer, model, post-processor,
// decoder, added tokens, truncation and padding).
//
// Owns its parsed pipeline; movable, not copyable. Immutable once built:
// encode and decode are const and safe from any thread at the same time.
//
//   auto tok = TRY(JsonTokenizer::from_json(file_text));
//   std::vector<std::uint32_t> ids = TRY(tok.encode("Hello."));
//   std::string text = TRY(tok.decode(ids));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavi_voice::tokenizer {

class JsonTokenizer {
 public:
  // Builds the tokenizer from the text of a tokenizer file. Whatever the file
  // uses that this back-end does not support is refused here, naming it.
  static Result<JsonTokenizer> from_json(std::string_view text);

  JsonTokenizer(JsonTokenizer&&) noexcept;
  JsonTokenizer& operator=(JsonTokenizer&&) noexcept;
  ~JsonTokenizer();

  // The model's vocabulary plus the added tokens it does not already hold.
  std::size_t vocab_size() const;

  // The ids of `text` as one sequence with the special tokens of the
  // post-processor added, truncated and padded as the file says.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;
  // The text of `ids`; unknown ids and special tokens are skipped.
  Result<std::string> decode(std::span<const std::uint32_t> ids) const;

  struct Pipeline;

 private:
  explicit JsonTokenizer(std::unique_ptr<const Pipeline> pipeline);

  std::unique_ptr<const Pipeline> pipeline_;
};

}  // namespace tavi_voice::tokenizer
