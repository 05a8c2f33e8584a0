/*
 * Turns match positions into Marks, consecutive ranges that cover a text and are each flagged as a
 * match or not, and turns Marks into the pieces a split keeps. Pattern::find builds Marks from
 * either a literal's occurrences or a Regex's matches through marks_from_matches. split_ranges
 * then merges or drops ranges according to a SplitBehavior. replace_all reuses the same Marks to
 * rebuild the text.
 */
#include "src/tokenizer/json/splits.h"

#include <algorithm>

namespace tavi_voice::tokenizer::tokfile {

// Example: "a  b" with the match {1,3} gives [0,1) no, [1,3) yes, [3,4) no. An empty match still
// becomes a zero-length match mark.
Marks marks_from_matches(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& matches) {
  Marks marks;
  std::size_t prev = 0;
  for (auto [begin, end] : matches) {
    if (prev != begin) marks.push_back({{prev, begin}, false});
    marks.push_back({{begin, end}, true});
    prev = end;
  }
  // An empty text with no matches gives no marks at all.
  if (prev != text.size()) marks.push_back({{prev, text.size()}, false});
  return marks;
}

Result<SplitBehavior> split_behavior(std::string_view name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return failf("split behavior {:?} is not supported", name);
}

std::vector<Range> split_ranges(Marks marks, SplitBehavior behavior, bool invert) {
  // Inversion only flips flags, so every behaviour below then treats the former gaps as the
  // delimiters.
  if (invert)
    for (Mark& m : marks) m.is_match = !m.is_match;

  // Each entry: a range and whether it is dropped.
  std::vector<std::pair<Range, bool>> pieces;
  bool previous_match = false;
  switch (behavior) {
    // Delimiters and gaps each become their own piece.
    case SplitBehavior::Isolated:
      for (const Mark& m : marks) pieces.push_back({m.range, false});
      break;
    case SplitBehavior::Removed:
      for (const Mark& m : marks) pieces.push_back({m.range, m.is_match});
      break;
    case SplitBehavior::Contiguous:
      for (const Mark& m : marks) {
        // Adjacent marks with the same flag merge, for example two neighbouring single-character
        // matches. The first mark always opens a piece.
        if (m.is_match == previous_match && !pieces.empty())
          pieces.back().first.end = m.range.end;
        else
          pieces.push_back({m.range, false});
        previous_match = m.is_match;
      }
      break;
    case SplitBehavior::MergedWithPrevious:
      for (const Mark& m : marks) {
        // A match joins the piece before it unless that piece ends in a match. Example: "a-b" with
        // "-" matched gives "a-" and "b".
        if (m.is_match && !previous_match && !pieces.empty())
          pieces.back().first.end = m.range.end;
        else
          pieces.push_back({m.range, false});
        previous_match = m.is_match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // Walks backwards so a match joins the piece after it: "a-b" gives "a" and "-b". The reverse
      // below restores text order.
      for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
        if (it->is_match && !previous_match && !pieces.empty())
          pieces.back().first.begin = it->range.begin;
        else
          pieces.push_back({it->range, false});
        previous_match = it->is_match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
  }
  std::vector<Range> out;
  for (const auto& [range, dropped] : pieces)
    if (!dropped && range.end > range.begin) out.push_back(range);
  return out;
}

Result<Pattern> Pattern::read(const json::Value& value, std::string_view what) {
  // Exactly one key is allowed. It names the kind, and its value is the pattern text.
  if (!value.is_object() || value.size() != 1)
    return failf("{}: \"pattern\" must be an object holding \"String\" or \"Regex\"", what);
  const auto only = value.begin();
  const std::string& kind = only.key();
  const json::Value& text = only.value();
  if (!text.is_string()) return failf("{}: the pattern's {:?} must be a string", what, kind);
  const std::string& s = text.get_ref<const std::string&>();
  if (kind == "String") {
    // find moves past each literal hit by its length, so an empty literal would never advance.
    if (s.empty()) return failf("{}: an empty \"String\" pattern is not supported", what);
    return Pattern(s);
  }
  if (kind == "Regex") {
    auto re = Regex::compile(s);
    if (!re) return failf("{}: {}", what, re.error().to_string());
    return Pattern(std::move(*re));
  }
  return failf("{}: pattern kind {:?} is not supported", what, kind);
}

Result<Marks> Pattern::find(std::string_view text) const {
  if (const auto* literal = std::get_if<std::string>(&pattern_)) {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    // Hits never overlap and are taken left to right: "aa" in "aaa" matches only at 0.
    for (std::size_t at = text.find(*literal); at != std::string_view::npos;
         at = text.find(*literal, at + literal->size()))
      matches.emplace_back(at, at + literal->size());
    return marks_from_matches(text, matches);
  }
  auto matches = TRY(std::get<Regex>(pattern_).find_all(text));
  return marks_from_matches(text, matches);
}

Result<std::string> Pattern::replace_all(std::string_view text, std::string_view content) const {
  const Marks marks = TRY(find(text));
  std::string out;
  out.reserve(text.size());
  for (const Mark& m : marks) {
    // An empty match puts `content` in at its position without removing any text.
    if (m.is_match)
      out += content;
    else
      out += text.substr(m.range.begin, m.range.end - m.range.begin);
  }
  return out;
}

}  // namespace tavi_voice::tokenizer::tokfile
