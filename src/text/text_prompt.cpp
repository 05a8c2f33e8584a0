#include "src/text/text_prompt.h"

#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/utf8.h"
#include "src/text/white_space.h"

namespace tavi_voice::text {
namespace {

constexpr char32_t kBlank = U' ';

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// Dropped when they directly follow a sentence end, e.g. "Stop.," -> "Stop.".
bool is_stray_separator(char32_t c) { return c == U',' || c == U':' || c == U';'; }

bool is_closer(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'\u201D' || c == U'\u2019' || c == U')' || c == U']' ||
         c == U'\u00BB';
}

bool is_trailing_connector(char32_t c) {
  return c == U',' || c == U';' || c == U':' || c == U'-' || c == U'\u2013' || c == U'\u2014';
}

// Translates every character, then joins the words with one blank each: a
// replacement may bring white space of its own, or leave nothing.
std::u32string translate(std::u32string_view text, const TranslateTable& table) {
  std::string translated;
  translated.reserve(text.size());
  for (char32_t c : text) translated += table.translate_char(c);
  const std::u32string chars = utf8::decode(translated);
  std::u32string joined;
  joined.reserve(chars.size());
  for (std::u32string_view word : split_words(std::u32string_view(chars))) {
    if (!joined.empty()) joined.push_back(kBlank);
    joined.append(word);
  }
  return joined;
}

// One stray separator per sentence end goes, with the white space before it.
std::u32string drop_stray_separators(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text[i++];
    out.push_back(c);
    if (!is_sentence_end(c) || i == text.size()) continue;
    std::size_t next = i;
    while (next < text.size() && utf8::is_white_space(text[next])) ++next;
    if (next < text.size() && is_stray_separator(text[next])) i = next + 1;
  }
  return out;
}

// A single left-to-right pass: "   " becomes "  ", "    " becomes "  ".
std::u32string halve_blank_pairs(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == kBlank && i + 1 < text.size() && text[i + 1] == kBlank) ++i;
  }
  return out;
}

// The full upper-case mapping of one character in the root locale; a NULL
// locale would be the process default, which upper-cases "i" to "İ" in Turkish.
std::u32string full_upper_case(char32_t c) {
  UChar source[2];
  std::int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
  if (error) return std::u32string(1, c);

  std::u16string upper(8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()), source,
                                     source_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    upper.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = u_strToUpper(upper.data(), length, source, source_length, "", &status);
  }
  if (U_FAILURE(status)) return std::u32string(1, c);

  std::u32string out;
  for (std::int32_t i = 0; i < length;) {
    UChar32 u;
    U16_NEXT(upper.data(), i, length, u);
    out.push_back(static_cast<char32_t>(u));
  }
  return out;
}

void capitalize_first(std::u32string& text) {
  if (text.empty() || u_isUUppercase(static_cast<UChar32>(text.front()))) return;
  text.replace(0, 1, full_upper_case(text.front()));
}

std::u32string with_terminal_punctuation(std::u32string text) {
  std::size_t split = text.size();
  while (split > 0 && (text[split - 1] == kBlank || is_closer(text[split - 1]))) --split;
  if (split == 0) return text;  // empty, or only blanks and closers
  const char32_t last = text[split - 1];
  if (is_sentence_end(last)) return text;
  if (is_trailing_connector(last)) {
    const std::u32string closing(trim_white_space(std::u32string_view(text).substr(split)));
    std::size_t stop = split;
    while (stop > 0 && (text[stop - 1] == kBlank || is_trailing_connector(text[stop - 1]))) --stop;
    text.resize(stop);
    text.push_back(U'.');
    text += closing;
    return text;
  }
  text.push_back(U'.');
  return text;
}

}  // namespace

Result<PreparedText> prepare_text_prompt(std::string_view input, const TextPromptSettings& settings) {
  const std::u32string decoded = utf8::decode(input);
  std::u32string text(trim_white_space(std::u32string_view(decoded)));

  if (!settings.replace_characters.empty()) {
    text = drop_stray_separators(translate(text, settings.replace_characters));
  }
  if (text.empty()) return fail(std::string(kEmptyTextPrompt));

  for (char32_t& c : text) {
    if (c == U'\n' || c == U'\r') c = kBlank;  // CR LF gives two blanks
  }
  text = halve_blank_pairs(text);
  if (settings.remove_semicolons) {
    for (char32_t& c : text) {
      if (c == U';') c = U',';
    }
  }

  // Counted here, before capitalisation and the added period can change the words.
  const std::size_t frames_after_eos_guess = count_words(std::u32string_view(text)) < 5 ? 3 : 1;

  if (settings.capitalize_first_letter) capitalize_first(text);
  if (settings.append_terminal_punctuation) text = with_terminal_punctuation(std::move(text));
  if (settings.pad_with_spaces_for_short_inputs && count_words(std::u32string_view(text)) <= 4) {
    text.insert(0, 8, kBlank);
  }
  return PreparedText{utf8::encode(text), frames_after_eos_guess};
}

}  // namespace tavi_voice::text
