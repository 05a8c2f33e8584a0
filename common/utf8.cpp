/*
 * Reads and writes UTF-8 through ICU's byte macros. decode_at wraps U8_NEXT and is the one forward
 * reader that is_valid, next and single_char share. prev reads backwards with U8_PREV over a
 * window of at most four bytes. append maps non-scalar values to U+FFFD before writing. decode,
 * encode and lossy are loops over next and append, so an ill-formed subpart becomes U+FFFD on the
 * way in and is written as U+FFFD on the way out.
 */
#include "common/utf8.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavi_voice::utf8 {
namespace {

// Scalar values are every code point up to U+10FFFF except the surrogate block U+D800..U+DFFF.
bool is_scalar_value(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The code point at `pos`, negative for an ill-formed subpart; `pos` moves
// past what was read.
UChar32 decode_at(std::string_view text, std::size_t& pos) {
  UChar32 c;
  U8_NEXT(bytes_of(text), pos, text.size(), c);
  return c;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (decode_at(text, pos) < 0) return false;
  }
  return true;
}

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const UChar32 c = decode_at(text, pos);
  // On a negative result `pos` has already moved past the ill-formed subpart, so callers looping
  // on next always advance.
  return c < 0 ? REPLACEMENT_CHARACTER : static_cast<char32_t>(c);
}

std::optional<char32_t> prev(std::string_view text, std::size_t& pos) {
  if (pos == 0 || pos > text.size()) return std::nullopt;
  // ICU steps back over at most four bytes and counts in int32_t: hand it only
  // the last four before `pos`, so any length of text is safe.
  constexpr std::size_t kWindow = U8_MAX_LENGTH;
  // For pos 10 the window is bytes 6..9 (base 6, back 4); reading a three-byte character leaves
  // back at 1, so pos becomes 7. For pos 2 the window starts at 0 with back 2.
  const std::size_t base = pos > kWindow ? pos - kWindow : 0;
  auto back = static_cast<std::int32_t>(pos - base);
  UChar32 c;
  U8_PREV(bytes_of(text) + base, 0, back, c);
  pos = base + static_cast<std::size_t>(back);
  return c < 0 ? REPLACEMENT_CHARACTER : static_cast<char32_t>(c);
}

void append(std::string& out, char32_t c) {
  if (!is_scalar_value(c)) c = REPLACEMENT_CHARACTER;
  char buffer[U8_MAX_LENGTH];
  std::size_t length = 0;
  // The unchecked macro is used only after the mapping above, when `c` is a scalar value and needs
  // at most the four bytes of `buffer`.
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  out.append(buffer, length);
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Each byte yields at most one character, so this reservation is never exceeded.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (const auto c = next(text, pos)) out.push_back(*c);
  return out;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) append(out, c);
  return out;
}

std::string lossy(std::string_view text) {
  std::string out;
  // This is only a lower bound: a one-byte ill-formed subpart grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (const auto c = next(text, pos)) append(out, *c);
  return out;
}

std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  const UChar32 c = decode_at(text, pos);
  // Rejects ill-formed input and text with anything after the first character: "ab" stops at pos
  // 1, not 2, and gives none.
  if (c < 0 || pos != text.size()) return std::nullopt;
  return static_cast<char32_t>(c);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // A count of 0, or an empty text, gives the empty prefix.
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    U8_FWD_1(bytes_of(text), pos, text.size());
  }
  return text.substr(0, pos);
}

bool is_white_space(char32_t c) {
  // Values past U+10FFFF are refused before the cast to ICU's signed UChar32, where large values
  // would turn negative.
  return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace tavi_voice::utf8
