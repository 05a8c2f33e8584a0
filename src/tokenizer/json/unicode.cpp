/*
 * Gives the character classes and text transforms the pipeline needs on top of ICU. The classes
 * are tests on single code points. normalize converts the text to UTF-16, applies one of ICU's
 * four Normalizer2 forms and converts the result back to UTF-8. lowercase maps ASCII itself and
 * sends every other character alone through u_strToLower.
 */
#include "src/tokenizer/json/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

bool is_punctuation(char32_t c) {
  // ASCII counts as punctuation when it is printable, not a space and neither a letter nor a
  // digit, so "$", "+" and "~" qualify.
  if (c < 0x80) return c > 0x20 && c < 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  // Outside ASCII only ICU's punctuation categories count, not symbols.
  return u_ispunct(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  // Uses the Alphabetic property, which is wider than the letter categories.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_mark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

Result<std::string> normalize(NormalForm form, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    // The getInstance functions return shared instances owned by ICU, which must not be deleted.
    case NormalForm::NFC: normalizer = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::NFD: normalizer = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::NFKC: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::NFKD: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status)) return failf("unicode normalization is unavailable: {}", u_errorName(status));
  // ICU normalizes UTF-16, so the text is converted there and back.
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return failf("unicode normalization failed: {}", u_errorName(status));
  std::string out;
  result.toUTF8String(out);
  return out;
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The loop ends when utf8::next returns no character, at the end of the text.
  while (auto cp = utf8::next(text, pos)) {
    // ASCII is mapped here without calling ICU, so only A to Z change.
    if (*cp < 0x80) {
      out += static_cast<char>(*cp >= 'A' && *cp <= 'Z' ? *cp + ('a' - 'A') : *cp);
      continue;
    }
    // One character at a time, so that no mapping looks at its neighbours.
    UChar src[2];
    int32_t src_len = 0;
    // One code point takes at most two UTF-16 units, which fits src.
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(*cp));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // The root locale "" is used. A full mapping can give several characters: U+0130 becomes "i"
    // followed by U+0307.
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    // A result longer than dst, or any failure, keeps the character unchanged.
    if (U_FAILURE(status) || n > 8) {
      utf8::append(out, *cp);
      continue;
    }
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U16_NEXT(dst, i, n, c);
      utf8::append(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

}  // namespace tavi_voice::tokenizer::tokfile
