/*
 * Decodes and encodes UTF-8 one code point at a time. decode_at is the one decoder, checking lead
 * byte, length, continuation bytes, overlong forms, surrogates and the U+10FFFF ceiling.
 * is_valid_utf8 fails at its first zero length, next_code_point turns a zero into U+FFFD and one
 * byte of progress, and lossy_utf8 re-encodes that stream with append_utf8.
 */
#include "src/tokenizer/utf8.h"

#include "common/error.h"

namespace tavi_voice::tokenizer {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the well-formed sequence at `pos` and its code point, or 0.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // REQUIRES pos < text.size(); both callers check this before calling.
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // The mask picks the length and payload bits; min is the least code point that length may hold,
  // so C0 80, zero in two bytes, is refused as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes and bytes F8 to FF cannot lead a sequence.
    return 0;
  }
  // A sequence cut short by the end of the text fails here instead of reading past it.
  if (text.size() - pos < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = decode_at(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  char32_t cp;
  const std::size_t len = decode_at(text, pos, cp);
  if (len == 0) {
    // One byte of progress lets the next call resync: E2 82 followed by "A" gives U+FFFD for E2,
    // U+FFFD for the lone 82, then "A".
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  ensure(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "append_utf8 takes a scalar value");
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example U+00E9 gives C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (auto cp = next_code_point(text, pos)) append_utf8(out, *cp);
  return out;
}

}  // namespace tavi_voice::tokenizer
