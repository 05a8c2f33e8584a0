/*
 * Builds safetensors voice-state files entry by entry. Each layer gets a cache entry of patterned
 * values encoded in the spec's dtype, plus, when a filled length is set, an entry that stores it
 * in the chosen form. safetensors_file_bytes joins the entries' data and records each one's byte
 * range in a JSON header, and voice_half_values gives what a loader should read back.
 */
#include "tests/support/voice_files.h"

#include <bit>
#include <cstring>

#include "common/json.h"
#include "src/model/voice_state_file.h"
#include "tests/support/fake_weights.h"

namespace tavi_voice::test {
namespace {

// Writes the low byte first; 0x0102 over 2 bytes gives 02 01.
void put_le(std::vector<std::byte>& out, std::uint64_t bits, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::byte((bits >> (8 * i)) & 0xff));
}

}  // namespace

float voice_value(std::size_t layer, std::size_t index) {
  // Halves from -62 to 62.5: exact in BF16's eight significant bits.
  return float((index + 17 * layer) % 251) * 0.5f - 62.0f;
}

RawEntry voice_cache_entry(const VoiceFileSpec& spec, std::size_t layer) {
  RawEntry e;
  e.name = model::voice_layer_prefix(layer) + "/cache";
  e.dtype = std::string(tensor::dtype_name(spec.dtype));
  e.shape = {2, 1, spec.cached, spec.kv_heads, spec.head_dim};
  // Keys then values, each T × H × D long; the default spec gives 2 × 4 × 2 × 4 = 64 values.
  const std::size_t n = 2 * spec.cached * spec.kv_heads * spec.head_dim;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = voice_value(layer, i);
    switch (spec.dtype) {
      case tensor::DType::F32: put_le(e.data, std::bit_cast<std::uint32_t>(v), 4); break;
      case tensor::DType::F16: put_le(e.data, tensor::test::f32_to_f16(v), 2); break;
      case tensor::DType::BF16: put_le(e.data, tensor::test::f32_to_bf16(v), 2); break;
    }
  }
  return e;
}

RawEntry voice_offset_entry(std::size_t layer, std::int64_t value, bool i32) {
  RawEntry e;
  e.name = model::voice_layer_prefix(layer) + "/offset";
  e.dtype = i32 ? "I32" : "I64";
  e.shape = {1};
  // A negative value wraps through uint64, and its low 4 or 8 bytes keep the two's-complement
  // form.
  put_le(e.data, static_cast<std::uint64_t>(value), i32 ? 4 : 8);
  return e;
}

RawEntry voice_current_end_entry(std::size_t layer, std::size_t filled) {
  RawEntry e;
  e.name = model::voice_layer_prefix(layer) + "/current_end";
  e.dtype = "I64";
  e.shape = {filled};
  e.data.assign(8 * filled, std::byte{0});
  return e;
}

std::vector<RawEntry> voice_file_entries(const VoiceFileSpec& spec) {
  std::vector<RawEntry> entries;
  for (std::size_t layer = 0; layer < spec.layers; ++layer) {
    entries.push_back(voice_cache_entry(spec, layer));
    // With no filled length, only the cache entry is written, whatever offset_form says.
    if (!spec.filled) continue;
    const auto filled = static_cast<std::int64_t>(*spec.filled);
    switch (spec.offset_form) {
      case OffsetForm::None: break;
      case OffsetForm::I64: entries.push_back(voice_offset_entry(layer, filled)); break;
      case OffsetForm::I32: entries.push_back(voice_offset_entry(layer, filled, true)); break;
      case OffsetForm::CurrentEnd:
        entries.push_back(voice_current_end_entry(layer, *spec.filled));
        break;
    }
  }
  return entries;
}

std::vector<std::byte> safetensors_file_bytes(const std::vector<RawEntry>& entries) {
  json::Value header = json::Value::object();
  std::vector<std::byte> data;
  for (const RawEntry& e : entries) {
    const std::uint64_t start = data.size();
    data.insert(data.end(), e.data.begin(), e.data.end());
    // The data_offsets are [start, end) within the data section, after the header.
    header[e.name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {start, data.size()}}};
  }
  header["__metadata__"] = {{"format", "pt"}};
  return tensor::test::safetensors_bytes(json::write(header), data);
}

std::vector<std::byte> voice_file_bytes(const VoiceFileSpec& spec) {
  return safetensors_file_bytes(voice_file_entries(spec));
}

std::vector<float> voice_half_values(const VoiceFileSpec& spec, std::size_t layer,
                                     std::size_t half) {
  const std::size_t row = spec.kv_heads * spec.head_dim;
  // Values follow keys in the flat pattern, so with T = 4, H = 2 and D = 4, half 1 starts at index
  // 32. The first F positions are the first F × H × D entries of that half.
  const std::size_t first = half * spec.cached * row;
  std::vector<float> out;
  for (std::size_t i = 0; i < spec.filled_or_cached() * row; ++i) out.push_back(voice_value(layer, first + i));
  return out;
}

}  // namespace tavi_voice::test
