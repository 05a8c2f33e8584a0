// Character classes and text transforms of the tokenizer-file pipeline, on
// ICU: the classes the format's components split on, the four normalization
// forms and per-character lower-casing.
//
// Pure functions of valid UTF-8 texts; safe from any thread.
//
//   bool dot = is_punctuation(U'.');
//   std::string nfkc = TRY(normalize(NormalForm::NFKC, text));
//   std::string low = lowercase("ÀB");  // "àb"
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavi_voice::tokenizer::tokfile {

// ASCII punctuation (symbols such as "$" and "+" included) or any character of
// the Unicode punctuation categories.
bool is_punctuation(char32_t c);
// A numeric character: categories Nd, Nl and No.
bool is_numeric(char32_t c);
// Alphabetic or numeric.
bool is_alphanumeric(char32_t c);
// A character of the mark categories Mn, Mc and Me.
bool is_mark(char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// `text` in the normalization form. REQUIRES: text is valid UTF-8.
Result<std::string> normalize(NormalForm form, std::string_view text);

// Each character replaced by its full lower-case mapping, character by
// character (no context: a final capital sigma becomes "σ").
std::string lowercase(std::string_view text);

}  // namespace tavi_voice::tokenizer::tokfile
