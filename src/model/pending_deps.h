// TEMPORARY: stand-ins for the tokenizer, text-settings and sampler types
// until their modules land; removed then.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"
#include "cortts/src/conditioners/conditioner_tokenizer.h"

namespace tavi_voice::tokenizer {
class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;
};
}  // namespace tavi_voice::tokenizer

namespace tavi_voice::text {
struct TranslateTable {
  std::map<char32_t, std::string> entries;
  bool empty() const { return entries.empty(); }
  friend bool operator==(const TranslateTable&, const TranslateTable&) = default;
};
struct TextPromptSettings {
  TranslateTable replace_characters;
  bool pad_with_spaces_for_short_inputs = false;
  bool remove_semicolons = false;
  bool append_terminal_punctuation = true;
  bool capitalize_first_letter = true;
  friend bool operator==(const TextPromptSettings&, const TextPromptSettings&) = default;
};
}  // namespace tavi_voice::text


#include <memory>
#include <vector>
#include "tensor/safetensors.h"

namespace tavi_voice::model {
inline Result<std::vector<std::string>> pending_header_names(const std::string& path) {
  auto file = TRY(tensor::MappedFile::open(path));
  auto header = TRY(tensor::parse_safetensors(file->bytes()));
  std::vector<std::string> names;
  for (auto& e : header.entries) names.push_back(e.name);
  return names;
}
}  // namespace tavi_voice::model

namespace tavi_voice::tokenizer {
class PendingConditionerTokenizer final : public cortts::ConditionerTokenizer {
 public:
  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view) const override { return std::vector<std::uint32_t>{}; }
  tensor::Result<std::string> decode(std::span<const std::uint32_t>) const override { return std::string(); }
};
inline std::shared_ptr<const cortts::ConditionerTokenizer> conditioner_tokenizer(
    std::shared_ptr<const TextTokenizer>) {
  return std::make_shared<PendingConditionerTokenizer>();
}
}  // namespace tavi_voice::tokenizer
