// Voice-state files for tests: the entries of a well-formed file, built layer
// by layer, that tests may then change entry by entry (a wrong dtype, a bad
// shape, a missing layer) before writing the file.
//
// The cache values are a fixed pattern (voice_value), exact in F32, F16 and
// BF16, so a test can predict every key and value after loading.
//
//   VoiceFileSpec spec{.layers = 2, .cached = 10, .kv_heads = 2, .head_dim = 4};
//   spec.filled = 5;                                       // an I64 offset entry
//   write_file(dir.file("v.safetensors"), voice_file_bytes(spec));
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensor/safetensors.h"

namespace tavi_voice::test {

// One entry of a safetensors file, its data already encoded.
struct RawEntry {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::byte> data;
};

// How a layer stores its filled length F.
enum class OffsetForm { None, I64, I32, CurrentEnd };

struct VoiceFileSpec {
  std::size_t layers = 1;
  std::size_t cached = 4;  // T
  std::size_t kv_heads = 2;
  std::size_t head_dim = 4;
  tensor::DType dtype = tensor::DType::F32;
  // F, stored in the form `offset_form` says. When unset (or with
  // OffsetForm::None) no entry holds it and a loader takes F = T.
  std::optional<std::size_t> filled{};
  OffsetForm offset_form = OffsetForm::I64;

  std::size_t filled_or_cached() const {
    return filled && offset_form != OffsetForm::None ? *filled : cached;
  }
};

// The value at `index` of a layer's cache list [2, 1, T, H, D]; the layer
// number shifts the pattern so that layers differ.
float voice_value(std::size_t layer, std::size_t index);

// The cache entry of one layer: [2, 1, T, H, D] of voice_value.
RawEntry voice_cache_entry(const VoiceFileSpec& spec, std::size_t layer);
// "<prefix>/offset" holding `value` as I64 or I32 (one element, shape [1]).
RawEntry voice_offset_entry(std::size_t layer, std::int64_t value, bool i32 = false);
// "<prefix>/current_end" of shape [filled] (its data never read: zeros).
RawEntry voice_current_end_entry(std::size_t layer, std::size_t filled);

// Every entry of the file that `spec` describes, layer by layer.
std::vector<RawEntry> voice_file_entries(const VoiceFileSpec& spec);

// A safetensors file of `entries`, laid out one after the other, with a
// "__metadata__" member.
std::vector<std::byte> safetensors_file_bytes(const std::vector<RawEntry>& entries);

std::vector<std::byte> voice_file_bytes(const VoiceFileSpec& spec);

// The values of one half (0 keys, 1 values) of a layer's positions 0 .. F-1.
std::vector<float> voice_half_values(const VoiceFileSpec& spec, std::size_t layer,
                                     std::size_t half);

}  // namespace tavi_voice::test
