#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/text/utf8.h"
#include "src/text/white_space.h"

namespace tavi_voice::text {
namespace {

TEST(WhiteSpace, IsTheUnicodeWhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Zero-width space, byte-order mark, the Mongolian vowel separator, controls.
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\u180E', U'\0', U'\u001C', U'x', U'\uFFFD',
                     char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, TrimsAndSplitsUtf8Texts) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", "", {}},
      {" \t\r\n\u3000\u00A0", "", {}},
      {"hi", "hi", {"hi"}},
      {"\u2029 hi  there\u0085", "hi  there", {"hi", "there"}},
      {"a\u3000b\u00A0\u00A0c", "a\u3000b\u00A0\u00A0c", {"a", "b", "c"}},
      {"\u200Bzero\u200B", "\u200Bzero\u200B", {"\u200Bzero\u200B"}},
      // An ill-formed byte is a character like any other that is not white space.
      {" \xE3\x80 x\xFF ", "\xE3\x80 x\xFF", {"\xE3\x80", "x\xFF"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(split_words(c.text), c.words) << c.text;
    EXPECT_EQ(count_words(c.text), c.words.size()) << c.text;
    const std::u32string chars = decode_utf8(c.text);
    EXPECT_EQ(encode_utf8(trim_white_space(std::u32string_view(chars))),
              encode_utf8(decode_utf8(c.trimmed)))
        << c.text;
    EXPECT_EQ(count_words(std::u32string_view(chars)), c.words.size()) << c.text;
  }
}

TEST(Utf8, DecodesIllFormedBytesAsReplacementCharacters) {
  EXPECT_EQ(decode_utf8("a\u00DF\u20AC\U0001F600"), U"a\u00DF\u20AC\U0001F600");
  EXPECT_EQ(decode_utf8("\xFF" "a\xE2\x82" "b\xED\xA0\x80"), U"\uFFFDa\uFFFDb\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(encode_utf8(U"a\u00DF\u20AC\U0001F600"), "a\u00DF\u20AC\U0001F600");
  EXPECT_EQ(encode_utf8(std::u32string{char32_t{0xD800}, char32_t{0x110000}}), "\uFFFD\uFFFD");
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
  for (const Case& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.head) << c.text;
}

}  // namespace
}  // namespace tavi_voice::text
