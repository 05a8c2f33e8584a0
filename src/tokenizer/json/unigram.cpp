// The Unigram model: the segmentation of highest total score (Viterbi over a
// lattice of the vocabulary's pieces), characters without a piece scored as
// unknown, runs of unknown characters fused into one token.
#include <algorithm>
#include <cmath>
#include <limits>

#include "src/tokenizer/json/fields.h"
#include "src/tokenizer/json/models.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

// An unknown character scores this much below the lowest piece.
constexpr double kUnknownPenalty = 10.0;

// A byte trie over the pieces, for the pieces that start at a position.
class Trie {
 public:
  // Node 0 is the root. An empty key would set only the root's id, which prefixes never visits.
  Trie() : nodes_(1) {}

  void insert(std::string_view key, std::uint32_t id) {
    std::size_t node = 0;
    for (unsigned char b : key) {
      auto& children = nodes_[node].children;
      // Children stay sorted by byte, so lookup is a binary search and insertion keeps that order.
      auto it = std::lower_bound(children.begin(), children.end(), b,
                                 [](const auto& child, unsigned char v) { return child.first < v; });
      if (it == children.end() || it->first != b) {
        // The new child's index is nodes_.size() before the emplace_back that creates it.
        it = children.insert(it, {b, static_cast<std::uint32_t>(nodes_.size())});
        node = nodes_.size();
        nodes_.emplace_back();
      } else {
        node = it->second;
      }
    }
    nodes_[node].id = id;
  }

  // Calls visit(length, id) for every piece that is a prefix of `text`, shortest first.
  template <typename Visit>
  void prefixes(std::string_view text, Visit visit) const {
    std::size_t node = 0;
    // Stops at the first byte with no child, so the cost is bounded by the longest piece and not
    // by the text.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto& children = nodes_[node].children;
      const auto b = static_cast<unsigned char>(text[i]);
      auto it = std::lower_bound(children.begin(), children.end(), b,
                                 [](const auto& child, unsigned char v) { return child.first < v; });
      if (it == children.end() || it->first != b) return;
      node = it->second;
      if (nodes_[node].id) visit(i + 1, *nodes_[node].id);
    }
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> children;
    std::optional<std::uint32_t> id;
  };
  std::vector<Node> nodes_;
};

class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<std::uint32_t> unk_id, bool byte_fallback)
      : vocab_(std::move(vocab)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    double min_score = std::numeric_limits<double>::infinity();
    for (std::size_t id = 0; id < vocab_.size(); ++id) {
      // A text held twice maps to its last id.
      ids_[vocab_[id].first] = static_cast<std::uint32_t>(id);
      min_score = std::min(min_score, vocab_[id].second);
    }
    // The trie is built from ids_, so a duplicated text is inserted once, with its last id.
    for (const auto& [token, id] : ids_) trie_.insert(token, id);
    // Example: if the lowest piece score is -12.5, an unknown character scores -22.5.
    unk_score_ = min_score - kUnknownPenalty;
  }

  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    // Tokens on the best path that came from the trie map back to an id. A fused run of unknowns
    // gets its own id only if the same text happens to be a piece.
    std::vector<std::string_view> tokens = TRY(segment(piece));
    for (std::string_view token : tokens) {
      if (auto id = token_to_id(token)) {
        ids.push_back(*id);
        continue;
      }
      // Byte fallback takes priority over unk_id, and it is all or nothing for the token.
      if (byte_fallback_ && push_bytes(token, ids)) continue;
      if (!unk_id_) return fail("Unigram: a piece is unknown and the model has no unk_id");
      ids.push_back(*unk_id_);
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override {
    if (id >= vocab_.size()) return std::nullopt;
    return std::string_view(vocab_[id].first);
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // The best path's tokens, runs of unknown characters fused.
  Result<std::vector<std::string_view>> segment(std::string_view text) const {
    struct Node {
      double score = 0;
      std::optional<std::size_t> start;  // where the best token ending here starts
      std::uint32_t id = 0;
    };
    // best[i] holds the best path ending at byte i. Only character boundaries are used as starts,
    // and each reachable boundary can reach the next one by a single-character piece or an unknown
    // edge, so the text's end is always reached.
    std::vector<Node> best(text.size() + 1);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t next = start;
      utf8::next(text, next);
      const std::size_t char_len = next - start;
      const double base = best[start].score;
      bool has_single_char = false;
      // The comparison is strict, so on equal scores the path found first stays: a shorter piece
      // beats a longer one from the same start, and an earlier start beats a later one.
      trie_.prefixes(text.substr(start), [&](std::size_t len, std::uint32_t id) {
        Node& target = best[start + len];
        const double score = base + vocab_[id].second;
        if (!target.start || score > target.score) target = {score, start, id};
        if (len == char_len) has_single_char = true;
      });
      // The unknown edge is added only when no piece covers exactly this character, even if such
      // pieces score badly.
      if (!has_single_char) {
        if (!unk_id_) return fail("Unigram: a character is unknown and the model has no unk_id");
        Node& target = best[start + char_len];
        const double score = base + unk_score_;
        if (!target.start || score > target.score) target = {score, start, *unk_id_};
      }
      start = next;
    }
    std::vector<std::string_view> tokens;
    std::size_t fused_begin = 0, fused_end = 0;  // the run of unknowns, walking back
    // Backtracks from the end through the start links. fused_end set to 0 means no run is open,
    // which is unambiguous because every end here is above 0.
    for (std::size_t end = text.size(); end > 0;) {
      const Node& node = best[end];
      const std::size_t start = *node.start;
      // Any step whose id is unk_id joins the run, including the unk piece itself when it is
      // matched in the text.
      if (unk_id_ && node.id == *unk_id_) {
        if (fused_end == 0) fused_end = end;
        fused_begin = start;
      } else {
        if (fused_end != 0) tokens.push_back(text.substr(fused_begin, fused_end - fused_begin));
        fused_end = 0;
        tokens.push_back(text.substr(start, end - start));
      }
      end = start;
    }
    if (fused_end != 0) tokens.push_back(text.substr(fused_begin, fused_end - fused_begin));
    // The tokens were collected from the end, so they are reversed into text order.
    std::reverse(tokens.begin(), tokens.end());
    return tokens;
  }

  // The "<0xXX>" pieces of every byte of `token`, when all exist.
  bool push_bytes(std::string_view token, std::vector<std::uint32_t>& ids) const {
    // The ids are collected apart from the output so that a missing byte piece leaves `ids`
    // untouched.
    std::vector<std::uint32_t> bytes;
    for (unsigned char b : token) {
      // The hex is two uppercase digits: byte 0x0A looks up "<0x0A>".
      auto id = token_to_id(fmt::format("<0x{:02X}>", b));
      if (!id) return false;
      bytes.push_back(*id);
    }
    ids.insert(ids.end(), bytes.begin(), bytes.end());
    return true;
  }

  std::vector<std::pair<std::string, double>> vocab_;
  TokenIds ids_;
  Trie trie_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  double unk_score_ = 0;
};

}  // namespace

Result<std::unique_ptr<const Model>> read_unigram(const Fields& f) {
  const json::Value* list = TRY(f.array("vocab"));
  if (list->empty()) return fail(f.error("vocab", "is empty"));
  // The limit keeps every index representable as a 32-bit id.
  if (list->size() > UINT32_MAX) return fail(f.error("vocab", "is too large"));
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(list->size());
  for (const json::Value& entry : *list) {
    // Each entry must be a two-element array of a string piece and a numeric score.
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return fail(f.error("vocab", "entries must be [piece, score] pairs"));
    const double score = entry[1].get<double>();
    // A non-finite score would break the score sums and comparisons in segment and the minimum
    // used for unk_score_.
    if (!std::isfinite(score)) return fail(f.error("vocab", "scores must be finite"));
    vocab.emplace_back(entry[0].get<std::string>(), score);
  }
  std::optional<std::uint32_t> unk_id;
  // Without unk_id, a text with any character that no piece covers fails to tokenize.
  if (f.get("unk_id")) {
    unk_id = TRY(f.id("unk_id"));
    if (*unk_id >= vocab.size()) return fail(f.error("unk_id", "is past the vocabulary"));
  }
  // byte_fallback defaults to false when the field is absent.
  const bool byte_fallback = TRY(f.boolean("byte_fallback", false));
  return std::make_unique<const Unigram>(std::move(vocab), unk_id, byte_fallback);
}

}  // namespace tavi_voice::tokenizer::tokfile
