/*
 * Sends each call to whichever back-end the variant holds through std::visit; only vocab_size
 * differs by type, taking piece_count for SentencePiece and vocab_size for JSON.
 */
#include "src/tokenizer/text_tokenizer.h"

namespace tavi_voice::tokenizer {

std::size_t TextTokenizer::vocab_size() const {
  return std::visit(
      [](const auto& b) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, SentencePiece>)
          return b.piece_count();
        else
          return b.vocab_size();
      },
      backend_);
}

Result<std::vector<std::uint32_t>> TextTokenizer::encode(std::string_view text) const {
  return std::visit([&](const auto& b) { return b.encode(text); }, backend_);
}

Result<std::string> TextTokenizer::decode(std::span<const std::uint32_t> ids) const {
  return std::visit([&](const auto& b) { return b.decode(ids); }, backend_);
}

}  // namespace tavi_voice::tokenizer
