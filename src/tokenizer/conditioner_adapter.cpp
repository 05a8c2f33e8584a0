/*
 * Wraps the engine's shared text tokenizer in the network's tokenizer interface. Encode and decode
 * are forwarded, and each engine error becomes a network error built from its full message.
 */
#include "src/tokenizer/conditioner_adapter.h"

namespace tavi_voice::tokenizer {

namespace {

class ConditionerAdapter final : public cortts::ConditionerTokenizer {
 public:
  explicit ConditionerAdapter(std::shared_ptr<const TextTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    auto ids = tokenizer_->encode(text);
    if (!ids) return fail(to_tensor_error(ids.error()));
    return std::move(*ids);
  }

  tensor::Result<std::string> decode(std::span<const std::uint32_t> ids) const override {
    auto text = tokenizer_->decode(ids);
    if (!text) return fail(to_tensor_error(text.error()));
    return std::move(*text);
  }

 private:
  // Shared ownership keeps the tokenizer alive for as long as any copy of the returned adapter
  // pointer lives.
  std::shared_ptr<const TextTokenizer> tokenizer_;
};

}  // namespace

std::shared_ptr<const cortts::ConditionerTokenizer> conditioner_tokenizer(
    std::shared_ptr<const TextTokenizer> tokenizer) {
  // Stopping here on null lets encode and decode dereference tokenizer_ without a check.
  ensure(tokenizer != nullptr, "conditioner_tokenizer needs a tokenizer");
  return std::make_shared<const ConditionerAdapter>(std::move(tokenizer));
}

// Only the message text crosses over; the chain is flattened into one string.
tensor::TensorError to_tensor_error(const Error& error) { return tensor::TensorError(error.to_string()); }

}  // namespace tavi_voice::tokenizer
