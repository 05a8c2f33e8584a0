/*
 * Checks prepare_text_prompt and TranslateTable against expected results: one table maps inputs
 * and settings to the prepared text and the frames-after-EOS guess, empty results must fail with
 * one message, upper-casing must not follow the default ICU locale, and table keys must be single
 * characters. Each settings variant is shipped_settings with one or two fields changed, so a case
 * shows that change alone on top of the shipped replacements.
 */
#include <gtest/gtest.h>

#include <string>

#include <unicode/uloc.h>

#include "src/text/text_prompt.h"

namespace tavi_voice::text {
namespace {

// The replacements of the shipped configurations, both of them together.
TranslateTable shipped_table() {
  auto table = TranslateTable::from_replacements({
      {"\u2018", "'"}, {"\u2019", "'"}, {"\u2013", ","}, {"\u2014", ","}});
  // EXPECT rather than ASSERT, because gtest's ASSERT_* macros only work in functions that return
  // void.
  EXPECT_TRUE(table) << table.error().to_string();
  return *table;
}

TextPromptSettings shipped_settings() { return {.replace_characters = shipped_table()}; }

// The padding expected in front of the text when pad_with_spaces_for_short_inputs is set and the
// input has four words or fewer.
const std::string kEightBlanks(8, ' ');

// guess is the expected frames_after_eos_guess. In the cases it is 3 for four words or fewer and 1
// for five or more.
struct Case {
  std::string name;
  std::string input;
  TextPromptSettings settings;
  std::string text;
  std::size_t guess;
};

// "pad counts after the period" shows two word counts. The guess sees "a b c d -" as five words
// and gives 1. The padding is decided after the lone "-" is dropped, so it sees four words and
// pads.
TEST(PrepareTextPrompt, PreparesTheTextAndGuessesTheFramesAfterEos) {
  TextPromptSettings empty_table;
  TextPromptSettings pad = shipped_settings();
  pad.pad_with_spaces_for_short_inputs = true;
  TextPromptSettings semicolons = shipped_settings();
  semicolons.remove_semicolons = true;
  TextPromptSettings plain = shipped_settings();
  plain.capitalize_first_letter = false;
  plain.append_terminal_punctuation = false;
  TextPromptSettings expanding = shipped_settings();
  // "salt&pepper" becomes "Salt and pepper.", so the tab in the replacement is joined into a blank
  // like any other inner white space.
  expanding.replace_characters = *TranslateTable::from_replacements({{"&", " and\t"}});

  // Trimming follows Unicode White_Space, including U+3000, U+00A0, U+2029 and U+0085. A final
  // hyphen or comma becomes a period. A final ".", "...", "?", "!" or U+2026 stays. Only a leading
  // letter is upper-cased, in full, so "ß" becomes "SS". With the empty table, inner white space
  // is not joined as it is with the shipped table, and stray separators stay.
  const Case cases[] = {
      {"short", "hello", shipped_settings(), "Hello.", 3},
      {"already ended", "Ready.", shipped_settings(), "Ready.", 3},
      {"five words", "one two three four five", shipped_settings(), "One two three four five.", 1},
      {"four words", "one two three four", shipped_settings(), "One two three four.", 3},
      {"trimmed by White_Space", "\u3000\u00A0 hello \u2029\u0085", shipped_settings(), "Hello.", 3},
      {"ellipsis", "Wait...", shipped_settings(), "Wait...", 3},
      {"question", "Really?", shipped_settings(), "Really?", 3},
      {"unicode ellipsis", "So\u2026", shipped_settings(), "So\u2026", 3},
      {"hyphen", "Wait -", shipped_settings(), "Wait.", 3},
      {"comma", "Hello,", shipped_settings(), "Hello.", 3},
      {"em dash via the table", "Well \u2014", shipped_settings(), "Well.", 3},
      {"comma before closing quote", "He said hello,\u201D", shipped_settings(), "He said hello.\u201D", 3},
      {"closer after a word", "say \"hi\"", shipped_settings(), "Say \"hi\".", 3},
      {"only closers", "\"\"", shipped_settings(), "\"\"", 3},
      {"only connectors", "- ,", shipped_settings(), ".", 3},
      {"sharp s", "\u00DFig", shipped_settings(), "SSig.", 3},
      {"accented", "\u00E9lan", shipped_settings(), "\u00C9lan.", 3},
      {"digit first", "3 apples", shipped_settings(), "3 apples.", 3},
      {"quote first", "\"hello there\"", shipped_settings(), "\"hello there\".", 3},
      {"uppercase kept", "ABC", shipped_settings(), "ABC.", 3},
      {"stray separators", "Stop. , , go", shipped_settings(), "Stop. , go.", 3},
      {"stray separator at the end", "Stop.,", shipped_settings(), "Stop.", 3},
      {"no separator after the run", "Why?!", shipped_settings(), "Why?!", 3},
      {"stray after other white space", "Stop.\u00A0, go", shipped_settings(), "Stop. go.", 3},
      {"single quotes via the table", "it\u2019s \u2018x\u2019", shipped_settings(), "It's 'x'.", 3},
      {"inner white space joined", "a\t\u00A0 b\r\nc", shipped_settings(), "A b c.", 3},
      {"replacement with white space", "salt&pepper", expanding, "Salt and pepper.", 3},
      {"CR LF, empty table", "a\r\nb", empty_table, "A b.", 3},
      {"three LF, empty table", "a\n\n\nb", empty_table, "A  b.", 3},
      {"four blanks, empty table", "a    b", empty_table, "A  b.", 3},
      {"tabs stay, empty table", "a\t\u00A0b", empty_table, "A\t\u00A0b.", 3},
      {"no stray removal, empty table", "Stop.,go", empty_table, "Stop.,go.", 3},
      {"semicolons", "Wait; go", semicolons, "Wait, go.", 3},
      {"final semicolon", "Stop;", semicolons, "Stop.", 3},
      {"semicolons kept", "Wait; go", shipped_settings(), "Wait; go.", 3},
      {"pad two words", "hi there", pad, kEightBlanks + "Hi there.", 3},
      {"pad four words", "a b c d", pad, kEightBlanks + "A b c d.", 3},
      {"no pad for five words", "a b c d e", pad, "A b c d e.", 1},
      // Five words when the guess is made, four once the lone "-" is gone.
      {"pad counts after the period", "a b c d -", pad, kEightBlanks + "A b c d.", 1},
      {"flags off", "hello", plain, "hello", 3},
      {"ill-formed byte", "\xFFhi", shipped_settings(), "\uFFFDhi.", 3},
  };
  // ASSERT stops the test at the first case that cannot be prepared, because prepared is
  // dereferenced next. Text and guess mismatches are reported under the case's name, and the loop
  // goes on.
  for (const Case& c : cases) {
    auto prepared = prepare_text_prompt(c.input, c.settings);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().to_string();
    EXPECT_EQ(prepared->text, c.text) << c.name;
    EXPECT_EQ(prepared->frames_after_eos_guess, c.guess) << c.name;
  }
}

TEST(PrepareTextPrompt, EmptyTextsFailWithOneMessageAndNoCause) {
  TextPromptSettings removing{.replace_characters = *TranslateTable::from_replacements(
                                  {{"x", ""}, {"\u2019", ""}})};
  const std::pair<std::string, TextPromptSettings> cases[] = {
      {"", TextPromptSettings{}},
      {" \t\r\n\u3000", TextPromptSettings{}},
      {"", shipped_settings()},
      {"\u00A0 \u2028", shipped_settings()},
      {"x", removing},
      {"x \u2019x\tx", removing},
  };
  for (const auto& [input, settings] : cases) {
    auto prepared = prepare_text_prompt(input, settings);
    ASSERT_FALSE(prepared) << input;
    EXPECT_EQ(prepared.error().chain(), std::vector<std::string>{"Text prompt cannot be empty"});
  }
}

// Locale-sensitive upper-casing under Turkish rules would turn "i" into a dotted capital I.
// Expecting a plain "I" shows the root locale is used. The saved default is restored before the
// asserts, so a failure cannot leave tr_TR in place for later tests.
TEST(PrepareTextPrompt, UpperCasesInTheRootLocaleWhateverTheDefault) {
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  auto prepared = prepare_text_prompt("istanbul", shipped_settings());
  uloc_setDefault(saved.c_str(), &status);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->text, "Istanbul.");
}

// A key must be exactly one code point. An empty key, two letters, "e" with a combining accent, a
// lone lead byte and an ill-formed byte are all refused. A four-byte emoji is accepted.
// translate_char returns "" for a deleting key and the character itself when it has no entry.
TEST(TranslateTable, KeysMustBeOneCharacter) {
  for (std::string key : {"", "ab", "\u00E9\u0301", "\xC3", "\xFF"}) {
    auto table = TranslateTable::from_replacements({{"a", "b"}, {key, "x"}});
    ASSERT_FALSE(table) << key;
    EXPECT_TRUE(table.error().message().starts_with(
        "string keys in translate table must be of length 1, got \""))
        << table.error().message();
  }
  auto table = TranslateTable::from_replacements({{"\U0001F600", "smile"}, {"~", "~"}, {"x", ""}});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->translate_char(U'\U0001F600'), "smile");
  EXPECT_EQ(table->translate_char(U'~'), "~");
  EXPECT_EQ(table->translate_char(U'x'), "");
  EXPECT_EQ(table->translate_char(U'\u00DF'), "\u00DF");
}

}  // namespace
}  // namespace tavi_voice::text
