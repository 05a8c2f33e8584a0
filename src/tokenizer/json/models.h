// Models of tokenizer files: Unigram, BPE, WordPiece and WordLevel. A model
// turns one pre-tokenized piece into ids and maps ids to token texts and back.
//
// Built once from the file and immutable; safe from any thread.
//
//   auto model = TRY(read_model(file["model"]));
//   std::vector<std::uint32_t> ids;
//   TRY(model->tokenize("▁hello", ids));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tavi_voice::tokenizer::tokfile {

class Fields;

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one piece. REQUIRES: piece is valid UTF-8.
  virtual Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(std::uint32_t id) const = 0;
  // The number of entries of the vocabulary.
  virtual std::size_t vocab_size() const = 0;
};

Result<std::unique_ptr<const Model>> read_model(const json::Value& value);

// Token texts to ids, looked up by string_view without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TokenIds = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The model readers, one per type (in their own files).
Result<std::unique_ptr<const Model>> read_unigram(const Fields& f);
Result<std::unique_ptr<const Model>> read_bpe(const Fields& f);
Result<std::unique_ptr<const Model>> read_wordpiece(const Fields& f);
Result<std::unique_ptr<const Model>> read_wordlevel(const Fields& f);

// A {"token": id, ...} vocabulary and its reverse map (for an id held by
// several tokens, the first token in byte order).
struct Vocab {
  TokenIds ids;
  std::unordered_map<std::uint32_t, std::string> tokens;

  std::optional<std::uint32_t> id(std::string_view token) const;
  std::optional<std::string_view> token(std::uint32_t id) const;
};
Result<Vocab> read_vocab(const Fields& f);

}  // namespace tavi_voice::tokenizer::tokfile
