// Normalizers of tokenizer files: Sequence, NFC, NFD, NFKC, NFKD, Lowercase,
// Strip, StripAccents, Replace, Prepend and Precompiled (a SentencePiece
// character map). Any other type is refused by name.
//
// Built once from the file and immutable; safe from any thread.
//
//   auto n = TRY(read_normalizer(file["normalizer"]));  // null: none
//   if (n) text = TRY(n->normalize(text));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tavi_voice::tokenizer::tokfile {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // REQUIRES: text is valid UTF-8; so is the result.
  virtual Result<std::string> normalize(std::string_view text) const = 0;
};

// The normalizer a file describes; null for a null value.
Result<std::unique_ptr<const Normalizer>> read_normalizer(const json::Value& value);

}  // namespace tavi_voice::tokenizer::tokfile
