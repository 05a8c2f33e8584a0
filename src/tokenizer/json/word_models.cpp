// The whole-word models: WordLevel looks each piece up whole, WordPiece cuts
// it greedily into the longest known prefixes.
#include "src/tokenizer/json/fields.h"
#include "src/tokenizer/json/models.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

// Maps each piece to exactly one id: the piece's own id when the vocabulary holds it whole, else
// the id of unk_.
class WordLevel final : public Model {
 public:
  WordLevel(Vocab vocab, std::string unk) : vocab_(std::move(vocab)), unk_(std::move(unk)) {}

  // The unknown token is looked up on each miss, not at construction, so a vocabulary without it
  // fails only when some piece is actually missing.
  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    if (auto id = vocab_.id(piece)) {
      ids.push_back(*id);
    } else if (auto unk = vocab_.id(unk_)) {
      ids.push_back(*unk);
    } else {
      return failf("WordLevel: the unknown token {:?} is not in the vocabulary", unk_);
    }
    return {};
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.id(token); }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.ids.size(); }

 private:
  Vocab vocab_;
  std::string unk_;
};

// Splits a piece into the longest known prefix, then the longest known entry of each rest with
// prefix_ before it; one unmatched rest makes the whole piece a single unk id.
class WordPiece final : public Model {
 public:
  WordPiece(Vocab vocab, std::string unk, std::string prefix, std::uint64_t max_chars)
      : vocab_(std::move(vocab)), unk_(std::move(unk)), prefix_(std::move(prefix)), max_chars_(max_chars) {}

  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    std::size_t chars = 0;
    // Counts code points, not bytes: with the default limit of 100, a 101-character word becomes
    // the unk id with no lookup at all.
    for (std::size_t pos = 0; utf8::next(piece, pos);) ++chars;
    if (chars > max_chars_) return push_unk(ids);

    // Sub-ids are gathered apart and appended only at the end, so a piece that fails midway leaves
    // no partial ids in `ids`, only the unk id.
    std::vector<std::uint32_t> sub;
    std::string candidate;
    for (std::size_t start = 0; start < piece.size();) {
      // The longest known prefix of the rest, cut back one character at a time.
      std::size_t end = piece.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        // Only later parts get prefix_: if the vocabulary holds "play" and "##ing" but not
        // "playing", the candidates shrink from "playing" to "play", then the rest is tried as
        // "##ing".
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(piece.substr(start, end - start));
        if ((found = vocab_.id(candidate))) break;
        // cut is the candidate's byte length counted from start; utf8::prev moves it back within
        // the rest, and end follows it.
        std::size_t cut = end - start;
        utf8::prev(piece.substr(start), cut);
        end = start + cut;
      }
      // The loop stops when end reaches start, so here not even the rest's first character was
      // known.
      if (!found) return push_unk(ids);
      sub.push_back(*found);
      start = end;
    }
    ids.insert(ids.end(), sub.begin(), sub.end());
    return {};
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.id(token); }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.ids.size(); }

 private:
  // Shared fallback for overlong and unmatchable pieces; a missing unk token is an error only when
  // the fallback is needed.
  Result<void> push_unk(std::vector<std::uint32_t>& ids) const {
    auto unk = vocab_.id(unk_);
    if (!unk) return failf("WordPiece: the unknown token {:?} is not in the vocabulary", unk_);
    ids.push_back(*unk);
    return {};
  }

  Vocab vocab_;
  std::string unk_;
  std::string prefix_;
  std::uint64_t max_chars_;
};

}  // namespace

// unk_token defaults to "<unk>" only when the field is absent; errors from the vocabulary or the
// field pass through TRY.
Result<std::unique_ptr<const Model>> read_wordlevel(const Fields& f) {
  auto vocab = TRY(read_vocab(f));
  auto unk = TRY(f.optional_string("unk_token"));
  return std::make_unique<const WordLevel>(std::move(vocab), unk.value_or("<unk>"));
}

// The defaults "[UNK]", "##" and 100 characters each apply only when their field is absent.
Result<std::unique_ptr<const Model>> read_wordpiece(const Fields& f) {
  auto vocab = TRY(read_vocab(f));
  auto unk = TRY(f.optional_string("unk_token"));
  auto prefix = TRY(f.optional_string("continuing_subword_prefix"));
  auto max_chars = TRY(f.optional_count("max_input_chars_per_word"));
  return std::make_unique<const WordPiece>(std::move(vocab), unk.value_or("[UNK]"), prefix.value_or("##"),
                                           max_chars.value_or(100));
}

}  // namespace tavi_voice::tokenizer::tokfile
