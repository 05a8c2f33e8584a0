#include "src/text/translate_table.h"

#include <cstdint>
#include <optional>

#include <unicode/utf8.h>

#include "common/quoted.h"
#include "src/text/utf8.h"

namespace tavi_voice::text {
namespace {

// The character of a text that is exactly one well-formed character.
std::optional<char32_t> single_char(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return std::nullopt;
  std::size_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, n, c);
  if (c < 0 || i != n) return std::nullopt;
  return static_cast<char32_t>(c);
}

}  // namespace

Result<TranslateTable> TranslateTable::from_replacements(
    const std::map<std::string, std::string>& replacements) {
  TranslateTable table;
  for (const auto& [key, replacement] : replacements) {
    const std::optional<char32_t> c = single_char(key);
    if (!c) return failf("string keys in translate table must be of length 1, got {}", quote(key));
    table.entries_.emplace(*c, replacement);
  }
  return table;
}

std::string TranslateTable::translate_char(char32_t c) const {
  if (const auto it = entries_.find(c); it != entries_.end()) return it->second;
  std::string out;
  append_utf8(out, c);
  return out;
}

}  // namespace tavi_voice::text
