// UTF-8 texts as Unicode scalar values: the one place that reads and writes
// UTF-8, and the White_Space property every module trims and splits with.
//
// One rule for bytes that are not well-formed UTF-8 (overlong forms, encoded
// surrogates, values above U+10FFFF, cut-short sequences, stray continuation
// bytes): each maximal subpart of an ill-formed sequence reads as one U+FFFD,
// as ICU's U8_NEXT delimits them. "\xE2\x82A" is U+FFFD then "A"; "\xED\xA0\x80"
// (an encoded surrogate) is three U+FFFD. Writing a value that is not a scalar
// value (a surrogate, or above U+10FFFF) writes U+FFFD.
//
// Pure functions; safe from any thread. Returned views point into the argument.
//
//   if (!utf8::is_valid(text)) return fail("the text is not valid UTF-8");
//   std::size_t pos = 0;
//   while (auto c = utf8::next(text, pos)) utf8::append(out, *c);
//   pos = text.size();
//   while (auto c = utf8::prev(text, pos)) ...;  // the same characters, last first
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavi_voice::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// Whether `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// The character that starts at byte `pos`, advancing `pos` past it (past the
// maximal subpart for an ill-formed sequence, which reads as U+FFFD); none
// once `pos` is at or past the end.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// The character that ends at byte `pos`, moving `pos` back to its start. The
// bytes from `pos` on are not looked at, so a sequence cut by `pos` reads as
// it would in `text.substr(0, pos)`; an ill-formed subpart reads as U+FFFD,
// split exactly as `next` splits it. None at 0 or past the end (`pos` then
// stays).
std::optional<char32_t> prev(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c` (U+FFFD when `c` is not a scalar value).
void append(std::string& out, char32_t c);

// The characters of `text`, and back.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view chars);

// `text` with every ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view text);

// The character of a text that is exactly one well-formed character.
std::optional<char32_t> single_char(std::string_view text);

// The longest prefix of `text` that holds at most `count` characters; it never
// ends inside a sequence that counts as one character.
std::string_view first_chars(std::string_view text, std::size_t count);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

}  // namespace tavi_voice::utf8
