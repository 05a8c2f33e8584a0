/*
 * Reads a model component and its vocabulary from the JSON of a tokenizer file. read_model checks
 * the type, builds a Fields view named after that type for error messages, and passes it to the
 * reader for that type. read_vocab builds both directions of the token-id map for those readers.
 */
#include "src/tokenizer/json/models.h"

#include "src/tokenizer/json/fields.h"

namespace tavi_voice::tokenizer::tokfile {

std::optional<std::uint32_t> Vocab::id(std::string_view token) const {
  auto it = ids.find(token);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> Vocab::token(std::uint32_t id) const {
  auto it = tokens.find(id);
  if (it == tokens.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Fails on the first entry whose value is not a token id. When several tokens share an id, the
// reverse map keeps the first one, because emplace does not overwrite an existing key.
Result<Vocab> read_vocab(const Fields& f) {
  const json::Value* vocab = TRY(f.object("vocab"));
  Vocab out;
  out.ids.reserve(vocab->size());
  // Objects are kept in byte order of their keys, so the first token of an
  // id in this walk is the first in byte order.
  for (const auto& [token, value] : vocab->items()) {
    const auto id = as_id(value);
    if (!id) return fail(f.error("vocab", fmt::format("entry {:?} must be a token id", token)));
    out.ids.emplace(token, *id);
    out.tokens.emplace(*id, token);
  }
  return out;
}

Result<std::unique_ptr<const Model>> read_model(const json::Value& value) {
  if (value.is_null()) return fail("the file has no model");
  const std::string type = TRY(component_type(value, "model"));
  const Fields f(value, fmt::format("model {:?}", type));
  if (type == "Unigram") return read_unigram(f);
  if (type == "BPE") return read_bpe(f);
  if (type == "WordPiece") return read_wordpiece(f);
  if (type == "WordLevel") return read_wordlevel(f);
  return failf("model type {:?} is not supported", type);
}

}  // namespace tavi_voice::tokenizer::tokfile
