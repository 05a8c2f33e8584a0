// Per-character replacements of text preparation.
//
// A TranslateTable maps single characters (Unicode scalar values) to UTF-8
// replacement texts, which may be empty (the character is removed), longer
// than one character, or hold white space. It is built once when the model is
// loaded, from the configuration's `replace_characters`, and never changes.
//
// Ownership: a plain value that owns its texts. Thread-safety: const methods
// may be called from any number of threads at once.
//
//   auto table = TRY(TranslateTable::from_replacements(config.replace_characters));
//   std::string r = table.translate_char(U'\u2019');  // "'" with the shipped tables
//   bool on = !table.empty();
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "common/error.h"

namespace tavi_voice::text {

class TranslateTable {
 public:
  TranslateTable() = default;

  // One entry per key of `replacements`; each key must be exactly one
  // character, else "string keys in translate table must be of length 1,
  // got {:?}" for the first offending key in the map's order. The values are
  // taken as they are.
  static Result<TranslateTable> from_replacements(
      const std::map<std::string, std::string>& replacements);

  // The replacement of `c` when it is a key, else `c` itself as UTF-8.
  std::string translate_char(char32_t c) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const TranslateTable&, const TranslateTable&) = default;

 private:
  std::map<char32_t, std::string> entries_;  // ordered by character
};

}  // namespace tavi_voice::text
