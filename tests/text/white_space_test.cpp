/*
 * Checks that trim_white_space, split_words and count_words agree on one table, for UTF-8 strings
 * and for their char32_t forms. U+3000 and U+00A0 count as white space. U+200B does not, so it
 * stays inside its word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "src/text/white_space.h"

namespace tavi_voice::text {
namespace {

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
    // Both sides go through utf8::decode and utf8::encode, so the ill-formed case compares the
    // same conversion of its bytes on each side.
    const std::u32string chars = utf8::decode(c.text);
    EXPECT_EQ(utf8::encode(trim_white_space(std::u32string_view(chars))),
              utf8::encode(utf8::decode(c.trimmed)))
        << c.text;
    EXPECT_EQ(count_words(std::u32string_view(chars)), c.words.size()) << c.text;
  }
}

}  // namespace
}  // namespace tavi_voice::text
