// UTF-8 texts as sequences of Unicode scalar values.
//
// Text preparation and chunking decide every rule per character, not per byte.
// These helpers convert between UTF-8 and UTF-32 and cut a UTF-8 text after a
// number of characters without splitting a sequence. A byte that does not
// belong to a well-formed sequence is read as U+FFFD, one per ill-formed
// subsequence, as ICU's U8_NEXT delimits them.
//
// Pure functions; safe from any thread.
//
//   std::u32string chars = decode_utf8("ßig");   // 3 characters
//   std::string back = encode_utf8(chars);        // "ßig"
//   std::string_view head = first_chars("élan", 2); // "él"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavi_voice::text {

// The characters of `text`; ill-formed bytes become U+FFFD.
std::u32string decode_utf8(std::string_view text);

// `chars` as UTF-8. A value that is not a scalar value (a surrogate or above
// U+10FFFF) is written as U+FFFD.
std::string encode_utf8(std::u32string_view chars);

// Appends the UTF-8 form of one character to `out` (U+FFFD as above).
void append_utf8(std::string& out, char32_t c);

// The longest prefix of `text` that holds at most `count` characters; it never
// ends inside a well-formed sequence.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace tavi_voice::text
