#include "src/tokenizer/json_tokenizer.h"

namespace tavi_voice::tokenizer {

// Nothing is read from tokenizer files yet: every file is refused.
struct JsonTokenizer::Pipeline {};

JsonTokenizer::JsonTokenizer(std::unique_ptr<const Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
JsonTokenizer::JsonTokenizer(JsonTokenizer&&) noexcept = default;
JsonTokenizer& JsonTokenizer::operator=(JsonTokenizer&&) noexcept = default;
JsonTokenizer::~JsonTokenizer() = default;

Result<JsonTokenizer> JsonTokenizer::from_json(std::string_view) {
  return fail("JSON tokenizer files are not supported by this build yet");
}

std::size_t JsonTokenizer::vocab_size() const { return 0; }

Result<std::vector<std::uint32_t>> JsonTokenizer::encode(std::string_view) const {
  return fail("JSON tokenizer files are not supported by this build yet");
}

Result<std::string> JsonTokenizer::decode(std::span<const std::uint32_t>) const {
  return fail("JSON tokenizer files are not supported by this build yet");
}

}  // namespace tavi_voice::tokenizer
