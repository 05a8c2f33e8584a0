// Finding delimiters in a text and cutting it into pieces, the way the
// tokenizer-file format's splitting components do.
//
// A search yields the whole text as consecutive ranges, each marked as a
// match (a delimiter) or not; a split behaviour then says what becomes of the
// delimiters. Pure functions; a Pattern is immutable and safe from any thread.
//
//   auto marks = char_matches(text, utf8::is_white_space);
//   for (auto [b, e] : split_ranges(marks, SplitBehavior::Removed)) words.push_back(text.substr(b, e - b));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "src/tokenizer/json/regex.h"

namespace tavi_voice::tokenizer::tokfile {

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Consecutive ranges covering a text, each a match or not.
struct Mark {
  Range range;
  bool is_match = false;
};
using Marks = std::vector<Mark>;

// Each character for which `pred` holds is a match of its own.
template <typename Pred>
Marks char_matches(std::string_view text, Pred pred);

// The marks of a text for a set of match ranges (sorted, non-overlapping).
Marks marks_from_matches(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& matches);

// What a split does with the delimiters.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The behaviour named by `name` in a file, or an error naming it.
Result<SplitBehavior> split_behavior(std::string_view name);

// The pieces of a text (as ranges, in order, none empty) after splitting at
// the matches of `marks`. With `invert` the matches and the rest swap roles.
std::vector<Range> split_ranges(Marks marks, SplitBehavior behavior, bool invert = false);

// A "String" or "Regex" pattern of a file: {"String": "x"} or {"Regex": "x"}.
class Pattern {
 public:
  // `what` names the component for messages. An empty string is refused.
  static Result<Pattern> read(const json::Value& value, std::string_view what);

  Result<Marks> find(std::string_view text) const;
  // `text` with every match replaced by `content`.
  Result<std::string> replace_all(std::string_view text, std::string_view content) const;

 private:
  explicit Pattern(std::variant<std::string, Regex> p) : pattern_(std::move(p)) {}
  std::variant<std::string, Regex> pattern_;
};

}  // namespace tavi_voice::tokenizer::tokfile

#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

template <typename Pred>
Marks char_matches(std::string_view text, Pred pred) {
  Marks marks;
  std::size_t last = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = *utf8::next(text, pos);
    if (pred(c)) {
      if (last < begin) marks.push_back({{last, begin}, false});
      marks.push_back({{begin, pos}, true});
      last = pos;
    }
  }
  if (last < text.size()) marks.push_back({{last, text.size()}, false});
  return marks;
}

}  // namespace tavi_voice::tokenizer::tokfile
