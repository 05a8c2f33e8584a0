/*
 * Builds the quoted form of texts. append_quoted walks the text one decoded character at a time
 * with utf8::next. It backslash-escapes quotes and backslashes, hands unprintable and
 * grapheme-extending characters to append_escape, and re-encodes the rest. quote and both
 * quote_list overloads wrap it.
 */
#include "common/quoted.h"

#include <cstdint>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tavi_voice {
namespace {

// Printable as debug output counts it: everything but controls, format and
// private-use characters, surrogates, unassigned code points and separators
// other than the plain space.
bool is_printable(UChar32 c) {
  // Only the plain space counts as printable; other space separators, such as U+00A0, fall to
  // U_SPACE_SEPARATOR and are escaped.
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (const auto next = utf8::next(text, pos)) {
    const auto c = static_cast<UChar32>(*next);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!is_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      append_escape(out, *next);
    } else {
      utf8::append(out, *next);
    }
  }
  out += '"';
}

template <typename T>
std::string quote_list_of(std::span<const T> texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace

void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

std::string quote(std::string_view text) {
  std::string out;
  // The text plus its two quotes; escapes may grow it further.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quote_list(std::span<const std::string> texts) { return quote_list_of(texts); }
std::string quote_list(std::span<const std::string_view> texts) { return quote_list_of(texts); }

}  // namespace tavi_voice
