/*
 * Converts between UTF-8 bytes and code points, and measures off a prefix of a given number of
 * characters. Each ill-formed sequence or non-scalar value becomes U+FFFD. Decoding uses ICU's
 * U8_NEXT; encoding is written out by hand.
 */
#include "src/text/utf8.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace tavi_voice::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Excludes the surrogate range and everything above U+10FFFF, which UTF-8 may not carry.
bool is_scalar_value(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative value for an ill-formed sequence and has already moved i past it,
    // so the loop always advances.
    out.push_back(c < 0 ? kReplacement : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (!is_scalar_value(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // An ill-formed sequence counts as one character; a count past the end returns the whole text.
  for (std::size_t taken = 0; taken < count && i < n; ++taken) U8_FWD_1(s, i, n);
  return text.substr(0, i);
}

}  // namespace tavi_voice::text
