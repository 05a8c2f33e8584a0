// The SentencePiece back-end of the tokenizer: a model file loaded by path.
//
// Owns its processor; movable, not copyable. Immutable once loaded: encode and
// decode are const and safe from any thread at the same time.
//
//   auto spm = TRY(SentencePieceTokenizer::load("tokenizer.model"));
//   std::vector<std::uint32_t> ids = TRY(spm.encode("Hello."));
//   std::string text = TRY(spm.decode(ids));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace tavi_voice::tokenizer {

class SentencePieceTokenizer {
 public:
  // Loads the serialized model at `path`. Fails with "cannot load {path}" when
  // the path is not valid UTF-8 or holds a NUL (the library never sees it),
  // or when the library refuses the file; the reason is the cause.
  static Result<SentencePieceTokenizer> load(const std::filesystem::path& path);

  SentencePieceTokenizer(SentencePieceTokenizer&&) noexcept;
  SentencePieceTokenizer& operator=(SentencePieceTokenizer&&) noexcept;
  ~SentencePieceTokenizer();

  // The number of pieces of the model, control pieces included.
  std::size_t piece_count() const;

  // The piece ids of `text`, with no beginning- or end-of-sentence ids.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;
  // The text of `ids`. An id that is not a piece of the model, or a result
  // that is not valid UTF-8, is an error.
  Result<std::string> decode(std::span<const std::uint32_t> ids) const;

 private:
  explicit SentencePieceTokenizer(std::unique_ptr<sentencepiece::SentencePieceProcessor> processor);

  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace tavi_voice::tokenizer
