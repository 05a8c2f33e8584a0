// A word-level stand-in for the SentencePiece tokenizer, for chunking tests.
//
// Like SentencePiece it sees only U+0020 as a word boundary, marks a piece
// that starts a word with "▁", puts a lone "▁" piece before punctuation that
// starts a word, drops U+200B as its normaliser would, and removes the blank
// of a leading "▁" when decoding. Punctuation has fixed ids; every other run
// of characters is a word, given the next free id when first seen.
//   "Hi. There" -> [▁Hi, ., ▁There]      ".!...?" -> [▁, ., !, ..., ?]
// Encoding a text that holds "UNENCODABLE" fails; so does decoding the id of
// any piece holding "UNDECODABLE".
//
// Not thread-safe: encoding grows the vocabulary.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/tokenizer/token_codec.h"

namespace tavi_voice::text::test {

inline constexpr std::uint32_t kWordStartId = 2;
inline constexpr std::uint32_t kPeriodId = 3;
inline constexpr std::uint32_t kExclamationId = 4;
inline constexpr std::uint32_t kEllipsisId = 5;
inline constexpr std::uint32_t kQuestionId = 6;
inline constexpr std::uint32_t kCommaId = 7;
inline constexpr std::uint32_t kSemicolonId = 8;
inline constexpr std::uint32_t kColonId = 9;

class FakeCodec final : public tokenizer::TokenCodec {
 public:
  FakeCodec() {
    for (auto [piece, id] : std::initializer_list<std::pair<std::string, std::uint32_t>>{
             {"▁", kWordStartId}, {".", kPeriodId}, {"!", kExclamationId}, {"...", kEllipsisId},
             {"?", kQuestionId}, {",", kCommaId}, {";", kSemicolonId}, {":", kColonId}}) {
      ids_[piece] = id;
      pieces_[id] = piece;
    }
  }

  Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    if (text.find("UNENCODABLE") != std::string_view::npos) return fail("cannot encode");
    std::vector<std::uint32_t> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find(' ', begin);
      if (end == std::string_view::npos) end = text.size();
      if (end > begin) encode_word(without_zero_width_spaces(text.substr(begin, end - begin)), out);
      begin = end + 1;
    }
    return out;
  }

  Result<std::string> decode(std::span<const std::uint32_t> ids) const override {
    std::string out;
    for (std::uint32_t id : ids) {
      const auto it = pieces_.find(id);
      if (it == pieces_.end()) return failf("unknown id {}", id);
      if (it->second.find("UNDECODABLE") != std::string::npos) return fail("cannot decode");
      std::string_view piece = it->second;
      if (piece.starts_with("▁")) {
        out += ' ';
        piece.remove_prefix(std::string_view("▁").size());
      }
      out += piece;
    }
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  }

 private:
  static std::string without_zero_width_spaces(std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word.substr(i, 3) == "\u200B") {
        i += 2;
      } else {
        out += word[i];
      }
    }
    return out;
  }

  void encode_word(const std::string& word, std::vector<std::uint32_t>& out) const {
    if (word.empty()) {  // a word the normaliser emptied leaves its word-start piece
      out.push_back(kWordStartId);
      return;
    }
    bool word_start = true;
    std::size_t i = 0;
    while (i < word.size()) {
      const std::size_t punct = punct_length(word, i);
      if (punct > 0) {
        if (word_start) out.push_back(kWordStartId);
        out.push_back(ids_.at(word.substr(i, punct)));
        i += punct;
      } else {
        std::size_t end = i;
        while (end < word.size() && punct_length(word, end) == 0) ++end;
        out.push_back(id_of((word_start ? "▁" : "") + word.substr(i, end - i)));
        i = end;
      }
      word_start = false;
    }
  }

  static std::size_t punct_length(const std::string& s, std::size_t i) {
    if (s.compare(i, 3, "...") == 0) return 3;
    return std::string_view(".!?,;:").find(s[i]) != std::string_view::npos ? 1 : 0;
  }

  std::uint32_t id_of(const std::string& piece) const {
    const auto [it, added] = ids_.try_emplace(piece, next_id_);
    if (added) pieces_[next_id_++] = piece;
    return it->second;
  }

  mutable std::map<std::string, std::uint32_t> ids_;
  mutable std::map<std::uint32_t, std::string> pieces_;
  mutable std::uint32_t next_id_ = 100;
};

}  // namespace tavi_voice::text::test
