// The added tokens of a tokenizer file, and the split that takes them out of
// a text before the model sees it.
//
// A match is the leftmost, then longest, content. "single_word" tokens match
// only between word boundaries; "lstrip" and "rstrip" take the white space
// on their left or right into the match. Tokens with "normalized" are matched
// on the normalized text (as their normalized content), the others on the raw
// text.
//
// Built once from the file and immutable; safe from any thread.
//
//   auto added = TRY(AddedTokens::read(file["added_tokens"], normalizer));
//   for (const Part& p : added.split(text, /*normalized=*/false)) ...;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "src/tokenizer/json/models.h"
#include "src/tokenizer/json/normalizers.h"

namespace tavi_voice::tokenizer::tokfile {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// A run of text, or an added token found in it.
struct Part {
  std::string_view text;
  std::optional<std::uint32_t> id;
};

class AddedTokens {
 public:
  // `normalizer` (may be null) gives the matched form of normalized tokens.
  static Result<AddedTokens> read(const json::Value& list, const Normalizer* normalizer);

  // `text` cut into runs and the tokens of one set (normalized or not),
  // in order; empty runs are left out.
  std::vector<Part> split(std::string_view text, bool normalized) const;

  // The token text of an added id.
  std::optional<std::string_view> token(std::uint32_t id) const;
  // Whether `token` is the content of a special added token.
  bool is_special(std::string_view token) const;
  // The added contents that `model` does not already hold.
  std::size_t new_tokens(const Model& model) const;

 private:
  // Patterns of one set, by first byte, longest first.
  struct MatchSet {
    std::vector<std::pair<std::string, std::size_t>> patterns;  // matched text, token index
    std::unordered_map<unsigned char, std::vector<std::size_t>> by_first_byte;
  };
  static void index(MatchSet& set);

  std::vector<AddedToken> tokens_;
  MatchSet raw_, normalized_;
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> special_;
};

}  // namespace tavi_voice::tokenizer::tokfile
