// Lookup-table conditioner: learnt embedding rows indexed by token id.
//
// The flow language model has one for the text (weights under "conditioner",
// run by the synthesis engine on every text chunk's token ids) and one per
// named lookup-table conditioner of the model configuration (weights under
// "condition_provider.conditioners.<name>", run once at load on the index of
// the chosen value).
//
// Ownership: the conditioner owns its table and the tokenizer handle it was
// given (the text conditioner holds the engine's tokenizer, the named ones
// none). Thread-safety: read-only after load; forward may run on any number of
// threads at once and allocates only its result.
//
//   auto text = TRY(LutConditioner::load(lm.push("conditioner"), 4000, tok, 1024,
//                                        std::nullopt, 1024));
//   Tensor emb = TRY(text.forward(ids));   // [1, ids.size(), 1024]
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "cortts/src/conditioners/conditioner_tokenizer.h"
#include "tensor/tensor.h"
#include "tensor/weight_source.h"

namespace cortts {

struct LutConditioner {
  // embed.weight [n_bins + 1, dim], through proj.weight [dim, rank] when
  // factorised and output_proj.weight [out_dim, dim] when present, then
  // learnt_padding [1, 1, out_dim] appended as an extra last row when present.
  // The two projections are folded into the table at load and not kept, so a
  // lookup is a plain row selection.
  tensor::Tensor table;
  // Ids must be smaller: n_bins + 1, the rows before any padding row (which no
  // id selects).
  std::uint64_t id_limit = 0;
  // The engine's tokenizer for the text conditioner; empty for named ones.
  std::shared_ptr<const ConditionerTokenizer> tokenizer;
  // Width of the configured embedding, and of an empty result.
  std::size_t dim = 0;
  // Width of every output row: the flow language model's d_model.
  std::size_t out_dim = 0;

  // `source` is narrowed to the conditioner's prefix. `rank` is the width of a
  // factorised table. Missing or misshapen tensors fail with the weight
  // source's error; a padding row of another width than the table fails with
  // the tensor library's concatenation error.
  static tensor::Result<LutConditioner> load(const tensor::WeightSource& source,
                                             std::size_t n_bins,
                                             std::shared_ptr<const ConditionerTokenizer> tokenizer,
                                             std::size_t dim, std::optional<std::size_t> rank,
                                             std::size_t out_dim);

  // [1, n, out_dim]: row i is the table row of ids[i]. Every id is checked
  // before any work; an empty list gives a zero tensor [1, 0, dim].
  // REQUIRES: every id < id_limit (else "token id {} is past this checkpoint's
  // {}-entry embedding table: ...").
  tensor::Result<tensor::Tensor> forward(std::span<const std::uint32_t> ids) const;
};

}  // namespace cortts
