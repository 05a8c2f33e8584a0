// UTF-8 helpers of the tokenizer: validity, code-point stepping and encoding.
//
// Pure functions; safe from any thread.
//
//   if (!is_valid_utf8(text)) return fail("the decoded text is not valid UTF-8");
//   std::size_t pos = 0;
//   while (auto cp = next_code_point(text, pos)) use(*cp);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavi_voice::tokenizer {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The code point that starts at `pos`, advancing `pos` past it; none at the
// end. An ill-formed sequence reads as U+FFFD and advances by one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp`. REQUIRES: cp is a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// `text` with every ill-formed sequence replaced by U+FFFD, for messages.
std::string lossy_utf8(std::string_view text);

}  // namespace tavi_voice::tokenizer
