// Regular expressions of tokenizer files, on ICU's uregex, matched over
// UTF-8 texts with byte offsets.
//
// A Regex is compiled once and immutable; each search works on its own clone
// of the compiled pattern, so one Regex may be used from many threads.
//
//   auto re = TRY(Regex::compile(R"(\s+)"));
//   for (auto [begin, end] : TRY(re.find_all("a  b"))) ...;  // {1, 3}
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

struct URegularExpression;

namespace tavi_voice::tokenizer::tokfile {

class Regex {
 public:
  // Compiles a pattern as tokenizer files write them: "\s" and "\S" mean the
  // White_Space property and its complement, and "^" and "$" match at line
  // breaks too. A pattern ICU refuses is an error naming it.
  static Result<Regex> compile(std::string_view pattern);
  // Compiles a pattern in ICU's own syntax, unchanged (the built-in patterns).
  static Result<Regex> compile_icu(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The byte ranges of the successive non-overlapping matches in `text`
  // (valid UTF-8), empty matches included.
  Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Deleter {
    void operator()(URegularExpression* re) const;
  };
  Regex(std::string pattern, std::unique_ptr<URegularExpression, Deleter> re);

  std::string pattern_;
  std::unique_ptr<URegularExpression, Deleter> re_;
};

}  // namespace tavi_voice::tokenizer::tokfile
