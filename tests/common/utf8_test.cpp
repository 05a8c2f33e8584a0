#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/quoted.h"

namespace tavi_voice::utf8 {
namespace {

std::string printable(std::string_view bytes) { return testing::PrintToString(std::string(bytes)); }

// One decoder serves every module, so one table fixes how each of them splits
// ill-formed bytes: one U+FFFD per maximal subpart.
TEST(Utf8, DecodingTable) {
  struct Case {
    std::string bytes;
    std::u32string chars;
    bool valid;
  } cases[] = {
      {"", U"", true},
      {"eleanor", U"eleanor", true},
      {"caf\xC3\xA9", U"caf\u00E9", true},
      {"\xE2\x82\xAC", U"\u20AC", true},
      {"\xF0\x9F\x8E\x99", U"\U0001F399", true},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", true},
      {"\xED\x9F\xBF", U"\uD7FF", true},  // just below the surrogates
      {"\xEE\x80\x80", U"\uE000", true},  // just above them
      {"\xEF\xBF\xBD", U"\uFFFD", true},  // a real U+FFFD is well-formed
      // A sequence cut short by an ASCII byte: one U+FFFD for the two bytes.
      {"\xE2\x82" "A", U"\uFFFDA", false},
      {"\xF0\x9F\x8E" "A", U"\uFFFDA", false},
      // Cut short by the end of the text.
      {"caf\xC3", U"caf\uFFFD", false},
      {"\xE2\x82", U"\uFFFD", false},
      {"\xF0\x9F\x8E", U"\uFFFD", false},
      // Overlong forms: the lead byte cannot start any well-formed sequence.
      {"\xC0\xAF", U"\uFFFD\uFFFD", false},
      {"\xC1\xBF", U"\uFFFD\uFFFD", false},
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", false},
      {"\xF0\x80\x80\xAF", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      // Encoded surrogates U+D800 and U+DFFF.
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},
      {"\xED\xBF\xBF", U"\uFFFD\uFFFD\uFFFD", false},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"\xF5\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      // Bytes that never occur, and stray continuation bytes.
      {"\xFF", U"\uFFFD", false},
      {"\xFE" "a", U"\uFFFDa", false},
      {"a\x80z", U"a\uFFFDz", false},
      {"\x80\xBF", U"\uFFFD\uFFFD", false},
      // A cut-short sequence followed by a whole one.
      {"\xE2\x82\xE2\x82\xAC", U"\uFFFD\u20AC", false},
      // Stray continuation bytes after a whole four-byte sequence, and a run.
      {"\xF0\x9F\x8E\x99\x80", U"\U0001F399\uFFFD", false},
      {"\x80\x80\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.bytes));
    EXPECT_EQ(decode(c.bytes), c.chars);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    EXPECT_EQ(lossy(c.bytes), encode(c.chars));
    if (c.valid) {
      EXPECT_EQ(lossy(c.bytes), c.bytes);
    }

    // Stepping and cutting split exactly where decoding does.
    std::u32string stepped;
    std::size_t pos = 0;
    while (const auto ch = next(c.bytes, pos)) stepped.push_back(*ch);
    EXPECT_EQ(stepped, c.chars);
    EXPECT_EQ(pos, c.bytes.size());
    for (std::size_t k = 0; k <= c.chars.size(); ++k) {
      EXPECT_EQ(decode(first_chars(c.bytes, k)), c.chars.substr(0, k)) << k;
    }
    EXPECT_EQ(first_chars(c.bytes, c.chars.size()), c.bytes);

    // Stepping back splits there too, last character first.
    std::u32string backward;
    pos = c.bytes.size();
    while (const auto ch = prev(c.bytes, pos)) backward.insert(backward.begin(), *ch);
    EXPECT_EQ(backward, c.chars);
    EXPECT_EQ(pos, 0u);
  }
}

TEST(Utf8, MessagesQuoteIllFormedBytesWithTheSameSplit) {
  EXPECT_EQ(quote("\xE2\x82" "A"), "\"\uFFFDA\"");
  EXPECT_EQ(quote("\xED\xA0\x80!"), "\"\uFFFD\uFFFD\uFFFD!\"");
}

TEST(Utf8, NextStopsAtTheEnd) {
  std::size_t pos = 3;
  EXPECT_EQ(next("abc", pos), std::nullopt);
  pos = 7;
  EXPECT_EQ(next("abc", pos), std::nullopt);
  EXPECT_EQ(pos, 7u);
}

// A position inside a sequence cuts it: what lies before reads as if the text
// ended there.
TEST(Utf8, PrevReadsTheTextUpToThePosition) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::optional<char32_t> c;
    std::size_t start;  // where `pos` ends up
  } cases[] = {
      {"abc", 0, std::nullopt, 0},
      {"abc", 4, std::nullopt, 4},
      {"abc", 3, U'c', 2},
      {"abc", 1, U'a', 0},
      {"a\u20AC", 4, U'\u20AC', 1},
      {"a\u20AC", 3, U'\uFFFD', 1},  // the last byte cut off
      {"a\u20AC", 2, U'\uFFFD', 1},  // the lead byte alone
      {"\U0001F399z", 4, U'\U0001F399', 0},
      {"xy\U0001F399", 6, U'\U0001F399', 2},
  };
  for (const Case& c : cases) {
    std::size_t pos = c.pos;
    EXPECT_EQ(prev(c.text, pos), c.c) << printable(c.text) << " at " << c.pos;
    EXPECT_EQ(pos, c.start) << printable(c.text) << " at " << c.pos;
  }
}

TEST(Utf8, WritesScalarValuesAndReplacesTheRest) {
  struct Case {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {U'a', "a"},
      {U'\u007F', "\x7F"},
      {U'\u0080', "\xC2\x80"},
      {U'\u07FF', "\xDF\xBF"},
      {U'\u0800', "\xE0\xA0\x80"},
      {U'\uFFFF', "\xEF\xBF\xBF"},
      {U'\U00010000', "\xF0\x90\x80\x80"},
      {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
      {char32_t{0xD800}, "\xEF\xBF\xBD"},
      {char32_t{0xDFFF}, "\xEF\xBF\xBD"},
      {char32_t{0x110000}, "\xEF\xBF\xBD"},
      {char32_t{0xFFFFFFFF}, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.c);
  }
  EXPECT_EQ(encode(U"a\u00DF\u20AC\U0001F600"), "a\u00DF\u20AC\U0001F600");
}

TEST(Utf8, SingleCharIsExactlyOneWellFormedCharacter) {
  EXPECT_EQ(single_char("a"), U'a');
  EXPECT_EQ(single_char("\xE2\x80\x99"), U'\u2019');
  for (std::string text : {"", "ab", "e\xCC\x81", "\xC3", "\xFF", "\xE2\x82" "A"}) {
    EXPECT_EQ(single_char(text), std::nullopt) << printable(text);
  }
}

TEST(Utf8, FirstCharsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string head;
  } cases[] = {
      {"", 5, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {"\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
      {"a\U0001F600b", 2, "a\U0001F600"},
      {"\xE2\x82z", 1, "\xE2\x82"},  // a truncated sequence is one character
  };
  for (const Case& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.head) << printable(c.text);
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Zero-width space, byte-order mark, the Mongolian vowel separator, controls.
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\u180E', U'\0', U'\u001C', U'x', U'\uFFFD',
                     char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace tavi_voice::utf8
