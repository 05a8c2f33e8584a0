// Text preparation: a client's text made into the text the tokenizer encodes,
// with a guess of how many frames to keep generating after the end of speech.
//
// prepare_text_prompt trims the text, applies the model's translate table
// (then normalises blanks and drops one stray ",", ":" or ";" after each
// sentence end), turns line ends into blanks, optionally turns ";" into ",",
// upper-cases the first character, ends the text with a sentence end and pads
// short texts. Its only failure is "Text prompt cannot be empty".
//
// Ownership: TextPromptSettings is a plain value, one per loaded model.
// Thread-safety: prepare_text_prompt is pure; the settings are read-only and
// shared by every synthesis.
//
//   TextPromptSettings settings{.replace_characters = table};
//   PreparedText p = TRY(prepare_text_prompt("hello", settings));
//   // p.text == "Hello.", p.frames_after_eos_guess == 3
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "src/text/translate_table.h"

namespace tavi_voice::text {

// Defaults are those of a configuration that leaves the flags out.
struct TextPromptSettings {
  TranslateTable replace_characters;
  bool pad_with_spaces_for_short_inputs = false;  // 8 blanks before texts of <= 4 words
  bool remove_semicolons = false;                 // every ";" becomes ","
  bool append_terminal_punctuation = true;        // end the text with a sentence end
  bool capitalize_first_letter = true;            // upper-case the first character

  friend bool operator==(const TextPromptSettings&, const TextPromptSettings&) = default;
};

struct PreparedText {
  std::string text;
  // 3 when the text had fewer than 5 words before capitalisation, else 1.
  std::size_t frames_after_eos_guess = 0;

  friend bool operator==(const PreparedText&, const PreparedText&) = default;
};

// The error message of a text that is empty once trimmed and translated.
inline constexpr std::string_view kEmptyTextPrompt = "Text prompt cannot be empty";

// Prepares `text` (UTF-8; an ill-formed byte is read as U+FFFD). Fails only
// with kEmptyTextPrompt, with no cause.
Result<PreparedText> prepare_text_prompt(std::string_view text, const TextPromptSettings& settings);

}  // namespace tavi_voice::text
