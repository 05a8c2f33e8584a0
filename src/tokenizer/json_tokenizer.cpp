/*
 * Builds a tokenizer pipeline from a parsed tokenizer file and runs text through it. from_json
 * reads each stage from its member of the top-level object in a fixed order: the normalizer before
 * the added tokens, which are read with it, and the model before the vocabulary size, which adds
 * the added tokens new to the model. encode splits the text around added tokens twice, before and
 * after normalization, sends the rest through the pre-tokenizer and model, then post-processes the
 * whole id list. decode maps ids to tokens through the added tokens, then the model, and joins
 * them through the decoder. The public methods flatten each error to one message.
 */
#include "src/tokenizer/json_tokenizer.h"

#include "common/json.h"
#include "src/tokenizer/json/added_tokens.h"
#include "src/tokenizer/json/decoders.h"
#include "src/tokenizer/json/models.h"
#include "src/tokenizer/json/normalizers.h"
#include "src/tokenizer/json/post_processing.h"
#include "src/tokenizer/json/pre_tokenizers.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer {

using namespace tokfile;

// encode and decode test normalizer, pre_tokenizer and decoder for null and skip that stage, but
// call model directly.
struct JsonTokenizer::Pipeline {
  std::unique_ptr<const Normalizer> normalizer;
  std::unique_ptr<const PreTokenizer> pre_tokenizer;
  std::unique_ptr<const Model> model;
  AddedTokens added;
  PostProcessing post;
  std::unique_ptr<const Decoder> decoder;
  std::size_t vocab_size = 0;

  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;
  Result<std::string> decode(std::span<const std::uint32_t> ids) const;
  // The model's ids of one run of normalized text.
  Result<void> tokenize(std::string text, bool at_origin, std::vector<std::uint32_t>& ids) const;
};

namespace {

// An absent key yields a reference to one function-local static null value, so readers see a null
// instead of a missing member; the static lives for the whole program, so the reference stays
// valid.
const json::Value& member(const json::Value& object, const char* key) {
  static const json::Value null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Errors of this back-end are single messages.
Error flat(const Error& e) { return Error(e.to_string()); }

}  // namespace

Result<void> JsonTokenizer::Pipeline::tokenize(std::string text, bool at_origin,
                                               std::vector<std::uint32_t>& ids) const {
  // The text starts as one piece carrying at_origin; the pre-tokenizer may split it, and empty
  // pieces are skipped so the model never sees empty text.
  std::vector<Piece> pieces{{std::move(text), at_origin}};
  if (pre_tokenizer) TRY(pre_tokenizer->pre_tokenize(pieces));
  for (const Piece& piece : pieces)
    if (!piece.text.empty()) TRY(model->tokenize(piece.text, ids));
  return {};
}

Result<std::vector<std::uint32_t>> JsonTokenizer::Pipeline::encode(std::string_view text) const {
  // Invalid UTF-8 is refused before any stage runs.
  if (!utf8::is_valid(text)) return fail("the text is not valid UTF-8");
  std::vector<std::uint32_t> ids;
  // The first split finds added tokens matched in the raw text; their ids are emitted as they are,
  // with no normalization.
  for (const Part& raw : added.split(text, /*normalized=*/false)) {
    if (raw.id) {
      ids.push_back(*raw.id);
      continue;
    }
    // Compares addresses: true only for a part whose view begins at the first byte of `text`.
    const bool raw_at_origin = raw.text.data() == text.data();
    const std::string normalized = normalizer ? TRY(normalizer->normalize(raw.text)) : std::string(raw.text);
    // The second split finds added tokens matched in normalized text; a leftover keeps at_origin
    // only when its raw part had it and it begins the normalized string.
    for (const Part& part : added.split(normalized, /*normalized=*/true)) {
      if (part.id)
        ids.push_back(*part.id);
      else
        TRY(tokenize(std::string(part.text), raw_at_origin && part.text.data() == normalized.data(), ids));
    }
  }
  // Post-processing runs once over all the ids, after every part.
  TRY(post.apply(ids));
  return ids;
}

Result<std::string> JsonTokenizer::Pipeline::decode(std::span<const std::uint32_t> ids) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // For the same id, an added token wins over the model's token; ids neither knows, and special
    // added tokens, are dropped.
    std::optional<std::string_view> token = added.token(id);
    if (!token) token = model->id_to_token(id);
    if (!token || added.is_special(*token)) continue;
    tokens.emplace_back(*token);
  }
  std::string text;
  if (decoder) {
    for (const std::string& piece : TRY(decoder->decode_chain(std::move(tokens)))) text += piece;
  } else {
    // Without a decoder the tokens are joined by single spaces: "Hel" and "lo" give "Hel lo".
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) text += ' ';
      text += tokens[i];
    }
  }
  return text;
}

JsonTokenizer::JsonTokenizer(std::unique_ptr<const Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
JsonTokenizer::JsonTokenizer(JsonTokenizer&&) noexcept = default;
JsonTokenizer& JsonTokenizer::operator=(JsonTokenizer&&) noexcept = default;
JsonTokenizer::~JsonTokenizer() = default;

Result<JsonTokenizer> JsonTokenizer::from_json(std::string_view text) {
  auto file = json::parse(text, json::kNestingLimit);
  if (!file) return fail(file.error().to_error());
  if (!file->is_object()) return fail("a tokenizer file must hold one JSON object");
  auto p = std::make_unique<Pipeline>();
  p->normalizer = TRY(read_normalizer(member(*file, "normalizer")));
  p->pre_tokenizer = TRY(read_pre_tokenizer(member(*file, "pre_tokenizer")));
  p->model = TRY(read_model(member(*file, "model")));
  p->added = TRY(AddedTokens::read(member(*file, "added_tokens"), p->normalizer.get()));
  p->post = TRY(read_post_processing(*file));
  p->decoder = TRY(read_decoder(member(*file, "decoder")));
  p->vocab_size = p->model->vocab_size() + p->added.new_tokens(*p->model);
  return JsonTokenizer(std::move(p));
}

std::size_t JsonTokenizer::vocab_size() const { return pipeline_->vocab_size; }

Result<std::vector<std::uint32_t>> JsonTokenizer::encode(std::string_view text) const {
  auto ids = pipeline_->encode(text);
  // flat collapses the error and its causes into one message.
  if (!ids) return fail(flat(ids.error()));
  return ids;
}

Result<std::string> JsonTokenizer::decode(std::span<const std::uint32_t> ids) const {
  auto text = pipeline_->decode(ids);
  if (!text) return fail(flat(text.error()));
  return text;
}

}  // namespace tavi_voice::tokenizer
