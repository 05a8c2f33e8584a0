/*
 * Builds a character-keyed table of replacement texts from a string-keyed map, and answers lookups
 * with the stored text or, for a character with no entry, its own UTF-8 encoding.
 */
#include "src/text/translate_table.h"

#include <optional>

#include "common/quoted.h"
#include "common/utf8.h"

namespace tavi_voice::text {

Result<TranslateTable> TranslateTable::from_replacements(
    const std::map<std::string, std::string>& replacements) {
  TranslateTable table;
  for (const auto& [key, replacement] : replacements) {
    const std::optional<char32_t> c = utf8::single_char(key);
    if (!c) return failf("string keys in translate table must be of length 1, got {}", quote(key));
    table.entries_.emplace(*c, replacement);
  }
  return table;
}

std::string TranslateTable::translate_char(char32_t c) const {
  // A key mapped to an empty text yields an empty string, so the caller drops that character.
  if (const auto it = entries_.find(c); it != entries_.end()) return it->second;
  std::string out;
  utf8::append(out, c);
  return out;
}

}  // namespace tavi_voice::text
