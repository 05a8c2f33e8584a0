/*
 * Indexes named tensors inside memory-mapped safetensors files and serves them to modules as owned
 * copies. from_files parses each mapped file and records its float tensors as spans into the
 * mapping. It keeps the mapping alive for the lifetime of the index. IndexProvider looks a name up
 * and checks its shape. It then copies the bytes out, to f32 or to a 16-bit Weight, and releases
 * those pages of the mapping. WeightSource joins its dotted segments with a requested name and
 * forwards each request to its shared provider.
 */
#include "tensor/weight_source.h"

#include <new>

#include "common/quoted.h"

namespace tensor {

using tavi_voice::fail;
using tavi_voice::failf;

Result<Tensor> raw_to_tensor(const RawTensor& raw) {
  Tensor t = TRY(Tensor::uninitialized(raw.shape));
  // The byte length of raw.data has already been matched to the shape, either by the safetensors
  // parser or by insert.
  TRY(convert_to_f32(raw.dtype, raw.data, std::span<float>(t.mutable_data(), t.numel())));
  return t;
}

Result<WeightIndex> WeightIndex::from_files(const std::vector<std::string>& paths,
                                            const Namer& namer) {
  WeightIndex index;
  for (const std::string& path : paths) {
    // A failure in this file returns at once. Its mapping and the partial index are then dropped
    // together.
    auto mapping = TRY(MappedFile::open(path));
    auto header = TRY_CTX(parse_safetensors(mapping->bytes()), fmt::format("cannot read {}", path));
    for (SafetensorsEntry& e : header.entries) {
      // Dtypes that are not F32, F16 or BF16 yield no value, and those tensors are skipped.
      auto dtype = float_dtype(e.dtype);
      if (!dtype) continue;
      // The namer can rename a stored name or drop the tensor. Without a namer, the stored name is
      // moved into the index, because the entries are not used afterwards.
      std::optional<std::string> name = namer ? namer(e.name) : std::optional(std::move(e.name));
      if (!name) continue;
      // The parser has matched every length to its shape and dtype.
      index.tensors_.insert_or_assign(std::move(*name), RawTensor{*dtype, std::move(e.shape), e.data});
    }
    // The mapping is kept only after its entries are indexed; their spans point into it, so it
    // must live as long as the index.
    index.keep(std::move(mapping));
  }
  return index;
}

const MappedFile* WeightIndex::mapping_of(const RawTensor& raw) const {
  // An empty span has no pages to release and may have no valid pointer, so it matches no mapping.
  if (raw.data.empty()) return nullptr;
  for (const auto& mapping : mappings_) {
    const std::span<const std::byte> all = mapping->bytes();
    // The whole span must lie inside one mapping. For example, with a mapping at [1000, 2000), 100
    // bytes at 1900 fit, but 101 bytes do not.
    if (raw.data.data() >= all.data() && raw.data.data() + raw.data.size() <= all.data() + all.size())
      return mapping.get();
  }
  return nullptr;
}

void WeightIndex::release(const RawTensor& raw) const {
  if (const MappedFile* mapping = mapping_of(raw)) mapping->release(raw.data);
}

void WeightIndex::keep(std::shared_ptr<const MappedFile> mapping) {
  mappings_.push_back(std::move(mapping));
}

Result<void> WeightIndex::insert(std::string name, RawTensor raw) {
  const std::size_t count = TRY(element_count(raw.shape));
  std::size_t bytes;
  // This is the same size rule as Weight::from_bytes. On a mismatch nothing is filed.
  if (__builtin_mul_overflow(count, dtype_size(raw.dtype), &bytes) || bytes != raw.data.size())
    return failf("tensor {}: {} bytes of data for shape {} of dtype {}", tavi_voice::quote(name),
                 raw.data.size(), shape_to_string(raw.shape), dtype_name(raw.dtype));
  tensors_.insert_or_assign(std::move(name), std::move(raw));
  return {};
}

const RawTensor* WeightIndex::find(std::string_view name) const {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

// The names come out in sorted order, because the map is ordered by name.
std::vector<std::string> WeightIndex::names() const {
  std::vector<std::string> out;
  out.reserve(tensors_.size());
  for (const auto& [name, raw] : tensors_) out.push_back(name);
  return out;
}

Result<Weight> WeightProvider::get_weight(const std::string& full_name, const Shape& shape) const {
  // This default serves f32 only. A provider holding 16-bit data overrides it, as IndexProvider
  // does.
  return Weight(TRY(get(full_name, shape)));
}

namespace {

// Serves an owned WeightIndex. Each successful read copies the tensor out of its mapping and then
// drops its pages.
class IndexProvider final : public WeightProvider {
 public:
  explicit IndexProvider(WeightIndex index) : index_(std::move(index)) {}

  Result<Tensor> get(const std::string& full_name, const Shape& shape) const override {
    const RawTensor* raw = TRY(find(full_name, shape));
    return copy_out(full_name, *raw, [&] { return raw_to_tensor(*raw); });
  }

  Result<Weight> get_weight(const std::string& full_name, const Shape& shape) const override {
    const RawTensor* raw = TRY(find(full_name, shape));
    // from_bytes keeps F16 and BF16 in their 16-bit form, and converts only F32.
    return copy_out(full_name, *raw, [&] { return Weight::from_bytes(raw->dtype, raw->shape, raw->data); });
  }

  bool contains(const std::string& full_name) const override { return index_.contains(full_name); }

 private:
  // The copy that `make` makes of `raw`, whose pages of the mapping are then
  // released. A failure, an allocation's above all, names the file.
  template <typename Make>
  auto copy_out(const std::string& full_name, const RawTensor& raw, Make make) const -> decltype(make()) {
    // The immediately invoked lambda turns an allocation failure inside make() into an error
    // result of the same type.
    decltype(make()) copy = [&]() -> decltype(make()) {
      try {
        return make();
      } catch (const std::bad_alloc&) {
        return failf("too large: its {} bytes do not fit in memory", raw.data.size());
      }
    }();
    // On failure the pages are not released. The error gains the tensor's name and, when a kept
    // mapping holds its bytes, the file path.
    if (!copy) {
      const MappedFile* file = index_.mapping_of(raw);
      return fail(std::move(copy.error())
                      .context(file ? fmt::format("cannot read tensor {} from {}", full_name, file->path())
                                    : fmt::format("cannot read tensor {}", full_name)));
    }
    // Releasing is done only after the copy exists, because the copy refers to no mapping. A later
    // read of the same tensor faults the pages in from the file again.
    index_.release(raw);
    return copy;
  }

  // The tensor stored under full_name with exactly `shape`.
  Result<const RawTensor*> find(const std::string& full_name, const Shape& shape) const {
    const RawTensor* raw = index_.find(full_name);
    if (raw == nullptr) return failf("cannot find tensor {}", full_name);
    // The shape must match exactly, not just in element count. For example, an expected [4, 8]
    // against a stored [8, 4] is an error.
    if (raw->shape != shape)
      return failf("tensor '{}' has wrong shape; expected {}, got {}", full_name,
                   shape_to_string(shape), shape_to_string(raw->shape));
    return raw;
  }

  WeightIndex index_;
};

}  // namespace

WeightSource::WeightSource(std::shared_ptr<const WeightProvider> provider)
    : provider_(std::move(provider)) {}

WeightSource WeightSource::from_index(WeightIndex index) {
  return WeightSource(std::make_shared<IndexProvider>(std::move(index)));
}

WeightSource WeightSource::push(std::string_view segment) const {
  // Copies the handle, which shares the provider and duplicates the segments, so the original
  // source keeps its prefix.
  WeightSource s = *this;
  s.segments_.emplace_back(segment);
  return s;
}

std::string WeightSource::prefix() const {
  std::string p;
  for (const std::string& s : segments_) {
    // A dot goes in only after a segment has been added, so there is never a leading dot. For
    // example, ["layers", "0"] becomes "layers.0".
    if (!p.empty()) p += '.';
    p += s;
  }
  return p;
}

std::string WeightSource::full_name(std::string_view name) const {
  std::string p = prefix();
  // For example, prefix "layers.0" and name "weight" give "layers.0.weight".
  if (p.empty()) return std::string(name);
  p += '.';
  p += name;
  return p;
}

Result<Tensor> WeightSource::get(std::string_view name, const Shape& shape) const {
  return provider_->get(full_name(name), shape);
}

Result<Weight> WeightSource::get_weight(std::string_view name, const Shape& shape) const {
  return provider_->get_weight(full_name(name), shape);
}

bool WeightSource::contains(std::string_view full_name) const {
  return provider_->contains(std::string(full_name));
}

}  // namespace tensor
