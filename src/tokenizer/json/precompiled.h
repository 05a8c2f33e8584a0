// The "Precompiled" normalizer of tokenizer files: a SentencePiece character
// map, carried base64-encoded. The map is a double-array trie over UTF-8 keys
// whose values are offsets into a blob of NUL-terminated replacements.
//
// The text is walked grapheme by grapheme: a grapheme shorter than 6 bytes is
// replaced whole by the value of the shortest key it starts with; otherwise
// (or without such a key) each of its characters is replaced the same way or
// kept.
//
// Built once from the file and immutable; safe from any thread. Every index
// read from the map is checked: a malformed map never reads out of bounds.
//
//   auto map = TRY(PrecompiledMap::from_base64(charsmap_text));
//   std::string normalized = TRY(map.normalize("\uFF21\uFF22"));  // "AB"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavi_voice::tokenizer::tokfile {

class PrecompiledMap {
 public:
  static Result<PrecompiledMap> from_base64(std::string_view text);
  // The map's bytes: a little-endian u32 trie size in bytes, the trie's
  // little-endian u32 units, then the replacement blob.
  static Result<PrecompiledMap> from_bytes(std::string_view bytes);

  // REQUIRES: text is valid UTF-8.
  Result<std::string> normalize(std::string_view text) const;

  // The replacement of the shortest key that `chunk` starts with.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

}  // namespace tavi_voice::tokenizer::tokfile
