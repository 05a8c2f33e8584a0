// The network's ConditionerTokenizer over the engine's shared TextTokenizer.
//
// The adapter holds one counted reference to the tokenizer and releases it
// with itself. It forwards both operations; a failure crosses into the
// network as one error whose message is the whole chain joined by ": ", with
// no causes. Safe from any thread, as the tokenizer is.
//
//   auto tok = TRY(load_tokenizer(table.tokenizer, table.tokenizer_path, table.n_bins));
//   std::shared_ptr<const cortts::ConditionerTokenizer> cond = conditioner_tokenizer(tok);
//   auto flow_lm = TRY(cortts::FlowLM::load(weights, cond, config, values));
#pragma once

#include <memory>

#include "common/error.h"
#include "cortts/src/conditioners/conditioner_tokenizer.h"
#include "src/tokenizer/text_tokenizer.h"

namespace tavi_voice::tokenizer {

// The adapter over `tokenizer`. REQUIRES: tokenizer is not null.
std::shared_ptr<const cortts::ConditionerTokenizer> conditioner_tokenizer(
    std::shared_ptr<const TextTokenizer> tokenizer);

// An engine error as the network takes it: one message, the chain joined by ": ".
tensor::TensorError to_tensor_error(const Error& error);

}  // namespace tavi_voice::tokenizer
