// Named weights: an index of raw tensors inside memory-mapped safetensors
// files, and WeightSource, a dotted name prefix over such an index from which
// modules read their weights: as f32 tensors, or as product weights that
// keep a stored F16 or BF16 form (tensor/weight.h).
//
// Ownership: a WeightIndex owns the mappings its tensors point into; a
// WeightSource shares its provider (the index) by reference, so narrowed
// sources stay valid while any of them lives. Every get() and get_weight()
// returns a copy that refers to no mapping, so the mappings go with the
// last source. Once a tensor is copied its pages of the mapping are dropped
// from resident memory (they are read from the file again if it is read
// again), so loading never holds the file and the copies whole at once.
// Thread-safety: an index is filled by one thread, then only read; get(),
// get_weight() and contains() may then run on any number of threads.
//
//   auto index = TRY(tensor::WeightIndex::from_files({"model.safetensors"}));
//   tensor::WeightSource vb = tensor::WeightSource::from_index(std::move(index));
//   Tensor w = TRY(vb.push("layers").push("0").get("weight", {out, in}));
//   Weight p = TRY(vb.push("proj").get_weight("weight", {out, in}));   // F16 stays F16
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/safetensors.h"
#include "tensor/tensor.h"
#include "tensor/weight.h"

namespace tensor {

// One stored tensor: its dtype, shape and bytes (inside a mapping).
struct RawTensor {
  DType dtype = DType::F32;
  Shape shape;
  std::span<const std::byte> data;   // exactly element count * dtype size bytes
};

// Converts a raw tensor to a new f32 tensor (memcpy-based; any alignment).
Result<Tensor> raw_to_tensor(const RawTensor& raw);

class WeightIndex {
 public:
  WeightIndex() = default;
  WeightIndex(WeightIndex&&) = default;
  WeightIndex& operator=(WeightIndex&&) = default;

  // The index name of a stored tensor name, or none to leave the tensor out.
  using Namer = std::function<std::optional<std::string>(std::string_view stored)>;

  // Maps each file in order, checks its header by the safetensors rules
  // (with the default header limit) and indexes its F32, F16 and BF16
  // tensors under their stored names, or the names `namer` gives (other
  // dtypes are left out; a later file's tensor replaces an earlier one of
  // the same name). Failures: "cannot open <path>" or "cannot map <path>"
  // with the OS error, "cannot read <path>" with the parser's refusal.
  static Result<WeightIndex> from_files(const std::vector<std::string>& paths,
                                        const Namer& namer = {});

  // Keeps `mapping` alive as long as the index: the raw tensors inserted from
  // it point into its bytes.
  void keep(std::shared_ptr<const MappedFile> mapping);
  // Files a tensor under `name`, replacing any tensor already there.
  // REQUIRES: raw.data.size() == element count * dtype size (else an error);
  // raw.data lies inside a kept mapping or other storage that outlives the index.
  Result<void> insert(std::string name, RawTensor raw);

  const RawTensor* find(std::string_view name) const;
  // The kept mapping that holds a tensor's bytes, or nullptr.
  const MappedFile* mapping_of(const RawTensor& raw) const;
  // Drops the resident pages of a tensor's bytes inside a kept mapping once
  // they are copied; bytes outside every mapping are left alone.
  void release(const RawTensor& raw) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return tensors_.size(); }
  std::vector<std::string> names() const;

 private:
  std::vector<std::shared_ptr<const MappedFile>> mappings_;
  std::map<std::string, RawTensor, std::less<>> tensors_;
};

// What a WeightSource reads from: the index, or a test's fabricated weights.
class WeightProvider {
 public:
  virtual ~WeightProvider() = default;
  // The tensor stored under full_name, converted to f32. A missing name or a
  // shape other than `shape` is an error naming the tensor; a copy that does
  // not fit in memory is an error naming the tensor and its file.
  virtual Result<Tensor> get(const std::string& full_name, const Shape& shape) const = 0;
  // The same tensor as a product weight: in its stored 16-bit form when the
  // provider holds one, else f32. By default the f32 tensor of get().
  virtual Result<Weight> get_weight(const std::string& full_name, const Shape& shape) const;
  virtual bool contains(const std::string& full_name) const = 0;
};

class WeightSource {
 public:
  explicit WeightSource(std::shared_ptr<const WeightProvider> provider);
  // A source over `index` with an empty prefix; it owns the index's mappings.
  static WeightSource from_index(WeightIndex index);

  // A narrower source: the prefix followed by `segment` ("layers", "3").
  WeightSource push(std::string_view segment) const;
  // The dotted prefix ("" when empty, else "a.b").
  std::string prefix() const;
  // prefix + "." + name, or name alone under an empty prefix.
  std::string full_name(std::string_view name) const;

  // The tensor full_name(name) with exactly `shape`, as a new f32 tensor.
  // Errors: "cannot find tensor {full name}" and
  // "tensor '{full name}' has wrong shape; expected [a, b], got [c, d]".
  Result<Tensor> get(std::string_view name, const Shape& shape) const;
  // The same tensor for products: an F16 or BF16 one kept in that form, the
  // others as f32. The same errors.
  Result<Weight> get_weight(std::string_view name, const Shape& shape) const;
  // Presence of a tensor by its full name (the prefix is not applied).
  bool contains(std::string_view full_name) const;

 private:
  std::shared_ptr<const WeightProvider> provider_;
  std::vector<std::string> segments_;
};

}  // namespace tensor
