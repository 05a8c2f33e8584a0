/*
 * Wraps a SentencePiece processor behind encode and decode on unsigned ids. load checks the path's
 * text before the library sees it and adds "cannot load {path}" to each of its failures. encode
 * and decode convert between the library's int ids and uint32 ids, checking the range in each
 * direction, and pass library failures on with the library's own status text.
 */
#include "src/tokenizer/sentencepiece_tokenizer.h"

#include <climits>

#include <sentencepiece_processor.h>

#include "common/utf8.h"

namespace tavi_voice::tokenizer {

namespace {

// A library failure keeps the library's own text.
Error status_error(const sentencepiece::util::Status& status) { return Error(status.ToString()); }

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(
    std::unique_ptr<sentencepiece::SentencePieceProcessor> processor)
    : processor_(std::move(processor)) {}
SentencePieceTokenizer::SentencePieceTokenizer(SentencePieceTokenizer&&) noexcept = default;
SentencePieceTokenizer& SentencePieceTokenizer::operator=(SentencePieceTokenizer&&) noexcept = default;
SentencePieceTokenizer::~SentencePieceTokenizer() = default;

Result<SentencePieceTokenizer> SentencePieceTokenizer::load(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Each load failure goes through here, so its reason becomes the cause under one "cannot load"
  // context.
  const auto cannot_load = [&](Error cause) {
    return fail(std::move(cause).context(fmt::format("cannot load {}", utf8::lossy(text))));
  };
  // The library takes a C string: a NUL would silently name another file.
  if (!utf8::is_valid(text)) return cannot_load(Error("the path is not valid UTF-8"));
  if (text.find('\0') != std::string::npos) return cannot_load(Error("the path holds a NUL character"));

  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  // A status that is not ok means the library refused the file; its text becomes the cause.
  if (auto status = processor->Load(text); !status.ok()) return cannot_load(status_error(status));
  return SentencePieceTokenizer(std::move(processor));
}

std::size_t SentencePieceTokenizer::piece_count() const {
  return static_cast<std::size_t>(processor_->GetPieceSize());
}

Result<std::vector<std::uint32_t>> SentencePieceTokenizer::encode(std::string_view text) const {
  std::vector<int> ids;
  if (auto status = processor_->Encode(text, &ids); !status.ok()) return fail(status_error(status));
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (int id : ids) {
    // A negative id from the library stops at ensure rather than becoming a Result error.
    ensure(id >= 0, "sentencepiece returned a negative piece id");
    out.push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

Result<std::string> SentencePieceTokenizer::decode(std::span<const std::uint32_t> ids) const {
  const std::size_t pieces = piece_count();
  std::vector<int> signed_ids;
  signed_ids.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // The library takes ints: an id above INT_MAX must not wrap to a negative one.
    if (id > static_cast<std::uint32_t>(INT_MAX) || id >= pieces)
      return failf("token id {} is not a piece of this {}-piece tokenizer", id, pieces);
    signed_ids.push_back(static_cast<int>(id));
  }
  std::string text;
  if (auto status = processor_->Decode(signed_ids, &text); !status.ok()) return fail(status_error(status));
  // The decoded text is checked, so callers only ever get valid UTF-8.
  if (!utf8::is_valid(text)) return fail("the decoded text is not valid UTF-8");
  return text;
}

}  // namespace tavi_voice::tokenizer
