// The quoted form of texts in messages: the text between double quotes, with
// backslash escapes for quotes, backslashes, \t \r \n \0, and \u{hex} for
// other control characters, unprintable characters and combining marks.
//
//   quote("a\tb")             == "\"a\\tb\""
//   quote_list({"x", "y"})    == "[\"x\", \"y\"]"
//
// Pure functions; safe from any thread. Invalid UTF-8 is read as U+FFFD.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavi_voice {

std::string quote(std::string_view text);

// Appends the escape of one character as the quoted form writes it: \t \r \n
// \0 by name, any other as \u{hex}. The log writes its control characters so
// too.
void append_escape(std::string& out, char32_t c);
std::string quote_list(std::span<const std::string> texts);
std::string quote_list(std::span<const std::string_view> texts);

}  // namespace tavi_voice
