/*
 * Builds a lookup-table conditioner's final table once at load, and answers forward by selecting
 * rows of it. load reads the embedding, optionally factorised through proj, and runs it through
 * output_proj when stored. It then appends learnt_padding as a last row, so forward needs no
 * matrix work. id_limit records the row count before padding, so no id reaches that row.
 */
#include "cortts/src/conditioners/lut_conditioner.h"

#include <array>
#include <utility>

#include "cortts/src/layers.h"
#include "common/error.h"

namespace cortts {

using tensor::Tensor;
using tensor::WeightSource;

tensor::Result<LutConditioner> LutConditioner::load(
    const WeightSource& source, std::size_t n_bins,
    std::shared_ptr<const ConditionerTokenizer> tokenizer, std::size_t dim,
    std::optional<std::size_t> rank, std::size_t out_dim) {
  // One row per bin plus one more: n_bins 4000 gives 4001 rows and an id_limit of 4001.
  const std::size_t rows = n_bins + 1;
  Tensor table;
  if (!rank) {
    table = TRY(source.get("embed.weight", {rows, dim}));
  } else {
    // In the factorised form, [rows, rank] factors passed through proj give the full [rows, dim]
    // table.
    Tensor factors = TRY(source.get("embed.weight", {rows, *rank}));
    const Linear proj = TRY(Linear::load_no_bias(source.push("proj"), *rank, dim));
    table = TRY(proj.forward(factors));
  }

  std::optional<Tensor> padding;
  if (source.contains(source.full_name("learnt_padding"))) {
    // The padding is read before output_proj runs but appended only after it, because it already
    // has the out_dim width.
    padding = TRY(source.get("learnt_padding", {1, 1, out_dim}));
  }
  if (source.contains(source.full_name("output_proj.weight"))) {
    const Linear output_proj = TRY(Linear::load_no_bias(source.push("output_proj"), dim, out_dim));
    table = TRY(output_proj.forward(table));
  }
  if (padding) {
    // squeeze(0) turns [1, 1, out_dim] into [1, out_dim], so concatenating along axis 0 adds
    // exactly one row.
    Tensor row = TRY(padding->squeeze(0));
    const std::array<Tensor, 2> parts = {table, row};
    table = TRY(tensor::cat(parts, 0));
  }

  LutConditioner out;
  out.table = std::move(table);
  out.id_limit = static_cast<std::uint64_t>(rows);
  out.tokenizer = std::move(tokenizer);
  out.dim = dim;
  out.out_dim = out_dim;
  return out;
}

tensor::Result<Tensor> LutConditioner::forward(std::span<const std::uint32_t> ids) const {
  // A tokenizer from another checkpoint gives ids past the table: refuse the
  // whole list before looking anything up.
  for (const std::uint32_t id : ids) {
    if (id >= id_limit) {
      return tavi_voice::failf(
          "token id {} is past this checkpoint's {}-entry embedding table: the tokenizer.json "
          "does not belong to this checkpoint",
          id, id_limit);
    }
  }
  // An empty id list returns [1, 0, dim] without touching the table.
  if (ids.empty()) return Tensor::zeros({1, 0, dim});
  Tensor rows = TRY(tensor::index_select(table, ids, 0));
  // index_select gives [n, out_dim]; the leading batch axis of 1 is added here.
  return rows.reshape({1, ids.size(), out_dim});
}

}  // namespace cortts
