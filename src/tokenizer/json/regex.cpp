/*
 * Wraps ICU's C regular-expression API. compile rewrites the format's "\s" and "\S", compile_icu
 * builds the URegularExpression, and find_all runs a private clone of it over a UTF-8 text.
 * Patterns and texts reach ICU as UTF-8 UText, so the match indices ICU reports are byte offsets
 * into the caller's string. Each ICU handle sits in a unique_ptr whose deleter calls the matching
 * close function.
 */
#include "src/tokenizer/json/regex.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>

namespace tavi_voice::tokenizer::tokfile {

namespace {

// "\s" and "\S" in the white-space sense of the format's regular expressions
// (ICU's own "\s" leaves out U+000B and U+0085). Escaped backslashes are
// stepped over as pairs so that "\\s" stays a backslash and an "s".
std::string translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A backslash in the last position has nothing to pair with and is copied as it stands.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == 's') {
        out += "\\p{White_Space}";
      } else if (next == 'S') {
        out += "\\P{White_Space}";
      } else {
        out += pattern[i];
        out += next;
      }
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

// Defined here so the header needs only a forward declaration of URegularExpression.
void Regex::Deleter::operator()(URegularExpression* re) const { uregex_close(re); }

Regex::Regex(std::string pattern, std::unique_ptr<URegularExpression, Deleter> re)
    : pattern_(std::move(pattern)), re_(std::move(re)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern) {
  // The rewritten pattern is compiled, but on success pattern_ is set back to the file's own text,
  // so later messages quote what the file wrote.
  auto re = compile_icu(translate(pattern));
  if (!re) return failf("invalid regular expression {:?}: {}", pattern, re.error().to_string());
  re->pattern_ = std::string(pattern);
  return re;
}

Result<Regex> Regex::compile_icu(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  UText* text = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
  std::unique_ptr<UText, UTextCloser> owned(text);
  if (U_FAILURE(status)) return failf("{}", u_errorName(status));
  // ICU fills `where` with the position of a syntax error, and that position goes into the
  // message.
  URegularExpression* re = uregex_openUText(text, UREGEX_MULTILINE, &where, &status);
  if (U_FAILURE(status)) return failf("{} at offset {}", u_errorName(status), where.offset);
  return Regex(std::string(pattern), std::unique_ptr<URegularExpression, Deleter>(re));
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  // The text outlives the matcher that reads it.
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  // A clone holds its own match state, so concurrent calls on one Regex never share a matcher. If
  // opening the UText failed, the clone is skipped because status already holds the error.
  std::unique_ptr<URegularExpression, Deleter> re(uregex_clone(re_.get(), &status));
  if (U_FAILURE(status)) return failf("regular expression {:?}: {}", pattern_, u_errorName(status));
  uregex_setUText(re.get(), utext.get(), &status);
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  // uregex_findNext resumes after the previous match and steps past empty matches, so the loop
  // ends.
  while (U_SUCCESS(status) && uregex_findNext(re.get(), &status)) {
    const int64_t begin = uregex_start64(re.get(), 0, &status);
    const int64_t end = uregex_end64(re.get(), 0, &status);
    if (U_FAILURE(status)) break;
    // Checks that ICU's offsets lie inside the text before they are cast to size_t and used as
    // byte ranges.
    ensure(begin >= 0 && begin <= end && static_cast<std::size_t>(end) <= text.size(),
           "regular expression match outside its text");
    matches.emplace_back(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
  }
  if (U_FAILURE(status)) return failf("regular expression {:?}: {}", pattern_, u_errorName(status));
  return matches;
}

}  // namespace tavi_voice::tokenizer::tokfile
