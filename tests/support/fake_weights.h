// Test weights: a WeightProvider that fabricates seeded random tensors of
// whatever shape a loader asks for, recording every name and shape, stored as
// f32 or as 16-bit values; one that hands out another provider's weights
// widened to f32; a cheaper one for tests that only need a model of the right
// sizes; and a writer that saves tensors as a safetensors file.
//
// Load a module once through the fabricating source, save what it recorded,
// then load it again from the file: both loads see the same values.
//
//   auto fake = std::make_shared<tensor::test::FakeWeights>(/*seed=*/7);
//   auto layer = Linear::load(tensor::WeightSource(fake).push("proj"), 4, 8);
//   ASSERT_TRUE(tensor::test::write_safetensors(path, fake->tensors()));
//
// Thread-safety: FakeWeights records under a mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tensor/safetensors.h"
#include "tensor/tensor.h"
#include "tensor/weight_source.h"
#include "tests/support/temp_dir.h"

namespace tensor::test {

struct NamedTensor {
  std::string name;
  Tensor value;
};

class FakeWeights final : public WeightProvider {
 public:
  // Values are uniform in [-scale, scale], drawn from a generator seeded by
  // `seed` and the tensor's full name, so each name always gets the same values.
  explicit FakeWeights(std::uint64_t seed, float scale = 0.5f) : seed_(seed), scale_(scale) {}

  // Makes `full_name` absent: get() fails and contains() is false.
  void omit(std::string full_name);
  // Pins the values of a tensor (its shape must match what the loader asks).
  void set(std::string full_name, Tensor value);
  // Stores every tensor as `dtype`, as a file of that dtype would: values
  // (drawn or pinned) are rounded to it, get() widens them, and get_weight()
  // keeps F16 and BF16 weights in that form. Call before the first get().
  void store_as(DType dtype) { dtype_ = dtype; }

  Result<Tensor> get(const std::string& full_name, const Shape& shape) const override;
  Result<Weight> get_weight(const std::string& full_name, const Shape& shape) const override;
  bool contains(const std::string& full_name) const override;

  // Every tensor handed out, in the order first asked for.
  std::vector<NamedTensor> tensors() const;
  std::vector<std::string> names() const;

 private:
  // The tensor under full_name, drawn (or pinned) and recorded on first
  // use. REQUIRES: mu_ held.
  Result<Tensor> recorded(const std::string& full_name, const Shape& shape) const;

  std::uint64_t seed_;
  float scale_;
  DType dtype_ = DType::F32;
  mutable std::mutex mu_;
  mutable std::vector<std::byte> bytes_;  // a 16-bit weight's encoding
  std::set<std::string> omitted_;
  std::vector<NamedTensor> pinned_;
  mutable std::vector<NamedTensor> handed_out_;
};

// The tensors of `inner` with every weight widened to f32: what an F32 file
// holding the same values gives, next to the 16-bit one.
class WidenedWeights final : public WeightProvider {
 public:
  explicit WidenedWeights(std::shared_ptr<const WeightProvider> inner) : inner_(std::move(inner)) {}

  Result<Tensor> get(const std::string& full_name, const Shape& shape) const override {
    return inner_->get(full_name, shape);
  }
  bool contains(const std::string& full_name) const override { return inner_->contains(full_name); }

 private:
  std::shared_ptr<const WeightProvider> inner_;
};

// Tensors of whatever shape a loader asks for, each filled in place with a
// cheap pattern (a Weyl sequence over the element index: values spread evenly
// over [-scale, scale), different for each name), nothing recorded. For tests
// that load a model at its full size to check what it builds: at the shipped
// sizes FakeWeights spends seconds drawing and copying random values.
//
// Thread-safety: omit() before the loader runs; get() and contains() are const.
class PatternWeights final : public WeightProvider {
 public:
  explicit PatternWeights(float scale = 0.5f) : scale_(scale) {}

  // Makes `full_name` absent: get() fails and contains() is false.
  void omit(std::string full_name) { omitted_.insert(std::move(full_name)); }

  Result<Tensor> get(const std::string& full_name, const Shape& shape) const override;
  bool contains(const std::string& full_name) const override;

 private:
  float scale_;
  std::set<std::string> omitted_;
};

// A shared FakeWeights with the default scale, ready for WeightSource.
inline std::shared_ptr<FakeWeights> fake(std::uint64_t seed) {
  return std::make_shared<FakeWeights>(seed);
}

// Seeded uniform values in [-scale, scale] of the given shape.
Tensor random_tensor(const Shape& shape, std::uint64_t seed, float scale = 1.0f);
// The given shape filled with start, start + 1, ... in row-major order.
Tensor iota(const Shape& shape, float start = 0.0f);

// Rounds an f32 to the nearest F16 / BF16 bit pattern (ties to even).
std::uint16_t f32_to_f16(float v);
std::uint16_t f32_to_bf16(float v);

// The bytes of a safetensors file with the given tensors (stored as dtype),
// and an optional "__metadata__" object.
std::vector<std::byte> safetensors_bytes(const std::vector<NamedTensor>& tensors,
                                         DType dtype = DType::F32);
// A file from a raw header text and data section, for malformed files.
std::vector<std::byte> safetensors_bytes(const std::string& header, const std::vector<std::byte>& data);

// Writes bytes to path; false on failure.
bool write_file(const std::string& path, const std::vector<std::byte>& bytes);
bool write_safetensors(const std::string& path, const std::vector<NamedTensor>& tensors,
                       DType dtype = DType::F32);

using tavi_voice::test::TempDir;

}  // namespace tensor::test
