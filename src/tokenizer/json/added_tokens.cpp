/*
 * Reads the tokenizer file's added-token list and cuts a text into parts that match an added token
 * and parts left for the model. read collects the tokens, then builds two match sets: raw
 * contents, and contents passed through the normalizer. Each set is indexed by first byte, with
 * longer patterns tried first. split scans left to right for the leftmost, longest match and
 * applies the token's single_word, lstrip and rstrip rules.
 */
#include "src/tokenizer/json/added_tokens.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "src/tokenizer/json/fields.h"
#include "src/tokenizer/json/unicode.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

// The last character of `text`, if any.
std::optional<char32_t> last_char(std::string_view text) {
  std::size_t pos = text.size();
  return utf8::prev(text, pos);
}

// A word character as the format's "\w" has it: alphabetic, a mark, a decimal
// digit, connector punctuation or a joiner.
bool is_word_char(char32_t c) {
  if (is_mark(c) || c == 0x200C || c == 0x200D) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Where the white space that ends `text` begins.
std::size_t trailing_space_start(std::string_view text) {
  std::size_t end = text.size();
  // Steps back one character at a time; end moves to the start of each white-space character, so
  // it stops after the last non-space, or at 0.
  for (std::size_t begin = end; const auto c = utf8::prev(text, begin);) {
    if (!utf8::is_white_space(*c)) break;
    end = begin;
  }
  return end;
}

// The length of the white space that starts `text`.
std::size_t leading_space_length(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!utf8::is_white_space(*utf8::next(text, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

void AddedTokens::index(MatchSet& set) {
  for (std::size_t i = 0; i < set.patterns.size(); ++i)
    set.by_first_byte[static_cast<unsigned char>(set.patterns[i].first[0])].push_back(i);
  for (auto& [byte, list] : set.by_first_byte) {
    // Longest first; among equals, the earlier token.
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      return set.patterns[a].first.size() > set.patterns[b].first.size();
    });
  }
}

Result<AddedTokens> AddedTokens::read(const json::Value& list, const Normalizer* normalizer) {
  AddedTokens out;
  if (list.is_null()) return out;
  if (!list.is_array()) return fail("\"added_tokens\" must be an array");
  for (const json::Value& entry : list) {
    if (!entry.is_object()) return fail("\"added_tokens\" entries must be objects");
    const Fields f(entry, "added_tokens");
    AddedToken t;
    t.id = TRY(f.id("id"));
    t.content = TRY(f.string("content"));
    t.single_word = TRY(f.boolean("single_word", false));
    t.lstrip = TRY(f.boolean("lstrip", false));
    t.rstrip = TRY(f.boolean("rstrip", false));
    t.normalized = TRY(f.boolean("normalized", false));
    t.special = TRY(f.boolean("special", false));
    if (t.special) out.special_.insert(t.content);
    // A repeated id leaves by_id_ pointing at its last entry, while both entries stay in tokens_
    // and both can match.
    out.by_id_[t.id] = out.tokens_.size();
    out.tokens_.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < out.tokens_.size(); ++i) {
    const AddedToken& t = out.tokens_[i];
    if (!t.normalized) {
      if (!t.content.empty()) out.raw_.patterns.emplace_back(t.content, i);
      continue;
    }
    std::string matched = t.content;
    // A normalized token is matched by its normalized content; a normalizer error fails the whole
    // read.
    if (normalizer && !matched.empty()) matched = TRY(normalizer->normalize(matched));
    if (!matched.empty()) out.normalized_.patterns.emplace_back(std::move(matched), i);
  }
  index(out.raw_);
  index(out.normalized_);
  return out;
}

std::vector<Part> AddedTokens::split(std::string_view text, bool normalized) const {
  const MatchSet& set = normalized ? normalized_ : raw_;
  std::vector<Part> parts;
  std::size_t done = 0;  // end of the last part taken
  std::size_t pos = 0;   // where the search goes on
  while (pos < text.size() && !set.patterns.empty()) {
    // The leftmost start where some content matches, and there the longest.
    std::optional<std::size_t> found;
    std::size_t at = pos;
    // The break below skips the increment, so at stays on the match start. Example: patterns "abc"
    // and "ab" in the text "xabcd" are tried at offset 1, where "abc" matches first.
    for (; at < text.size() && !found; ++at) {
      auto it = set.by_first_byte.find(static_cast<unsigned char>(text[at]));
      if (it == set.by_first_byte.end()) continue;
      for (std::size_t p : it->second) {
        if (text.substr(at).starts_with(set.patterns[p].first)) {
          found = p;
          break;
        }
      }
      if (found) break;
    }
    if (!found) break;
    const AddedToken& token = tokens_[set.patterns[*found].second];
    std::size_t start = at;
    std::size_t stop = at + set.patterns[*found].first.size();
    // A match rejected below still moves the search past its end, not just past its start.
    pos = stop;
    if (token.single_word) {
      const auto before = last_char(text.substr(0, start));
      std::size_t after_pos = stop;
      const auto after = utf8::next(text, after_pos);
      // Example: a single_word token "cat" is rejected inside "cats", because "s" is a word
      // character.
      if ((before && is_word_char(*before)) || (after && is_word_char(*after))) continue;
    }
    // lstrip pulls start back over the white space before the match, but never before done, so it
    // cannot reach into the previous part.
    if (token.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), done);
    if (token.rstrip) stop += leading_space_length(text.substr(stop));
    if (start < done) continue;  // would overlap the token before
    if (done < start) parts.push_back({text.substr(done, start - done), std::nullopt});
    parts.push_back({text.substr(start, stop - start), token.id});
    done = stop;
    pos = std::max(pos, stop);
  }
  // The rest of the text becomes one part without an id. With no match, that is the whole text; an
  // empty text gives no parts.
  if (done < text.size()) parts.push_back({text.substr(done), std::nullopt});
  return parts;
}

std::optional<std::string_view> AddedTokens::token(std::uint32_t id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return std::string_view(tokens_[it->second].content);
}

bool AddedTokens::is_special(std::string_view token) const { return special_.find(token) != special_.end(); }

std::size_t AddedTokens::new_tokens(const Model& model) const {
  // Equal contents count once, so two added tokens with the same text add one.
  std::unordered_set<std::string_view> fresh;
  for (const AddedToken& t : tokens_)
    if (!model.token_to_id(t.content)) fresh.insert(t.content);
  return fresh.size();
}

}  // namespace tavi_voice::tokenizer::tokfile
