// TextTokenizer: the engine's one tokenizer type, a SentencePiece model or a
// JSON tokenizer file behind the TokenCodec operations.
//
// Model loading makes one and shares it as std::shared_ptr<const TextTokenizer>
// between the model, the text conditioner (through the ConditionerTokenizer
// adapter) and text chunking. Immutable: encode and decode are const and safe
// from any thread at the same time; both back-ends keep no state between calls.
//
//   auto tok = std::make_shared<const TextTokenizer>(TRY(SentencePieceTokenizer::load(path)));
//   std::vector<std::uint32_t> ids = TRY(tok->encode("Hello."));
//   std::string text = TRY(tok->decode(ids));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "src/tokenizer/json_tokenizer.h"
#include "src/tokenizer/sentencepiece_tokenizer.h"
#include "src/tokenizer/token_codec.h"

namespace tavi_voice::tokenizer {

class TextTokenizer final : public TokenCodec {
 public:
  using SentencePiece = SentencePieceTokenizer;
  using Json = JsonTokenizer;
  using Backend = std::variant<SentencePiece, Json>;

  explicit TextTokenizer(SentencePiece backend) : backend_(std::move(backend)) {}
  explicit TextTokenizer(Json backend) : backend_(std::move(backend)) {}

  const Backend& backend() const { return backend_; }
  // The number of ids the tokenizer can produce: the SentencePiece piece
  // count, or the JSON vocabulary with its new added tokens.
  std::size_t vocab_size() const;

  // The back-end's ids and errors, unchanged.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const override;
  Result<std::string> decode(std::span<const std::uint32_t> ids) const override;

 private:
  Backend backend_;
};

}  // namespace tavi_voice::tokenizer
