/*
 * Reads a voice-state safetensors file, layer by layer, into per-layer key/value caches for the
 * flow LM. read_voice_state checks each layer's cache entry against the VoiceGeometry using the
 * header alone, and takes its filled length from an offset or current_end entry. It then checks
 * that all layers agree and reads only the filled rows of the key half and the value half.
 * cache_half_to_tensor wraps those rows into preallocated layer caches.
 * voice_state_from_safetensors is the public entry and turns an allocation failure into an
 * ordinary error.
 */
#include "src/model/voice_state_file.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/model/safetensors_file.h"
#include "tensor/safetensors.h"

namespace tavi_voice::model {
namespace {

// F32 values of a float dtype from `bytes`, which hold whole elements.
Result<std::vector<float>> float_values(tensor::DType dtype, std::span<const std::byte> bytes) {
  // Integer division by the element size: 12 bytes of F16 (size 2) give 6 floats, and
  // convert_to_f32 then fills the vector in place.
  std::vector<float> values(bytes.size() / tensor::dtype_size(dtype));
  TRY(tensor::convert_to_f32(dtype, bytes, values));
  return values;
}

// F from the layer's offset entry: its first value as unsigned (a negative
// stored offset becomes huge and is refused by the caller), 0 when it holds
// no whole value.
Result<std::uint64_t> filled_from_offset(const SafetensorsFile& file, const std::string& name) {
  // Reads at most 8 bytes, enough for one I64. A shorter prefix means the entry holds fewer whole
  // values.
  const std::vector<std::byte> bytes = TRY(file.read_entry_prefix(name, 8));
  const std::string& dtype = file.find(name)->dtype;
  if (dtype == "I64") {
    if (bytes.size() < 8) return 0;
    std::int64_t v;
    std::memcpy(&v, bytes.data(), 8);
    return static_cast<std::uint64_t>(v);
  }
  if (dtype == "I32") {
    if (bytes.size() < 4) return 0;
    std::int32_t v;
    std::memcpy(&v, bytes.data(), 4);
    // The value is widened through int64, so an I32 of -1 sign-extends to the largest uint64 and
    // fails the filled > cached check rather than becoming a small count.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  }
  return failf("tensor {} has dtype {}, expected an integer", name, dtype);
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

std::string voice_layer_prefix(std::size_t layer) {
  return fmt::format("transformer.layers.{}.self_attn", layer);
}

Result<tensor::Tensor> cache_half_to_tensor(std::span<const float> values, std::size_t filled,
                                            std::size_t kv_heads, std::size_t head_dim,
                                            std::size_t first) {
  std::size_t count = 0, last = 0;
  // Each product and the sum are checked for overflow before the range test. Example: F=3, H=2,
  // D=4 and first=0 give count 24, so values.size() must be at least 24.
  ensure(!__builtin_mul_overflow(filled, kv_heads, &count) &&
             !__builtin_mul_overflow(count, head_dim, &count) &&
             !__builtin_add_overflow(first, count, &last) && last <= values.size(),
         "a cache half lies outside its values");
  std::vector<float> half(values.begin() + static_cast<std::ptrdiff_t>(first),
                          values.begin() + static_cast<std::ptrdiff_t>(last));
  return tensor::Tensor::from_vec(std::move(half), {1, filled, kv_heads, head_dim});
}

namespace {

Result<VoiceState> read_voice_state(const VoiceGeometry& geometry, const std::string& path) {
  const SafetensorsFile file = TRY(SafetensorsFile::open(path, kVoiceFileRules));
  const std::size_t heads = geometry.kv_heads;
  const std::size_t dim = geometry.head_dim;

  VoiceState state;
  // Layers are read in order from 0 to layers-1; entries for higher layers are never looked up.
  state.reserve(geometry.layers);
  std::uint64_t first_filled = 0;
  for (std::size_t layer = 0; layer < geometry.layers; ++layer) {
    const std::string prefix = voice_layer_prefix(layer);
    const std::string cache_name = prefix + "/cache";
    const std::string offset_name = prefix + "/offset";
    const std::string current_end_name = prefix + "/current_end";

    const SafetensorsEntry* cache = file.find(cache_name);
    if (cache == nullptr)
      return failf("{} is not a voice state of this model: it has no {}", path, cache_name);
    // Dtype and shape come from the header: a cache this model cannot use is
    // refused before any of its bytes are read.
    const std::optional<tensor::DType> dtype = tensor::float_dtype(cache->dtype);
    if (!dtype) return failf("unsupported dtype {}, expected a float", cache->dtype);
    const std::vector<std::uint64_t>& shape = cache->shape;
    if (shape.size() != 5 || shape[0] != 2) {
      return failf("{} has shape {}, expected [2, batch, time, heads, dim]", cache_name,
                   shape_text(shape));
    }
    if (shape[1] != 1 || shape[3] != heads || shape[4] != dim) {
      return failf("{} has shape {}, this model needs [2, 1, _, {}, {}]", cache_name,
                   shape_text(shape), heads, dim);
    }
    const std::uint64_t cached = shape[2];

    // An offset entry takes precedence over current_end; with neither, every cached position
    // counts as filled.
    std::uint64_t filled = cached;
    if (file.find(offset_name) != nullptr) {
      filled = TRY(filled_from_offset(file, offset_name));
    } else if (const SafetensorsEntry* end = file.find(current_end_name)) {
      filled = end->shape.empty() ? 0 : end->shape[0];
    }
    if (filled > cached)
      return failf("{} is {}, past the {} cached positions", offset_name, filled, cached);

    // Layer 0 sets the filled length that every later layer must equal.
    if (layer == 0) {
      first_filled = filled;
    } else if (filled != first_filled) {
      return failf("{} is not a usable voice state: layer 0 holds {} filled positions, layer {} "
                   "holds {}",
                   path, first_filled, layer, filled);
    }

    // The value half starts T*H*D values in; both halves' filled positions
    // must lie inside the entry. Only those positions are read.
    // filled <= cached, so F*H*D cannot overflow once T*H*D did not.
    const std::size_t size = tensor::dtype_size(*dtype);
    std::size_t row = 0, half = 0, needed = 0, needed_bytes = 0;
    // row = H*D values per position, half = T*row is where the value half starts, and needed =
    // half + F*row is the end of the last element read. Example: T=10, H=2, D=4, F=6 give row 8,
    // half 80 and needed 128, so with F32 needed_bytes is 512.
    if (__builtin_mul_overflow(heads, dim, &row) || __builtin_mul_overflow(cached, row, &half) ||
        __builtin_add_overflow(half, std::size_t(filled) * row, &needed) ||
        __builtin_mul_overflow(needed, size, &needed_bytes)) {
      return failf("{} has shape {}, too many values to address", cache_name, shape_text(shape));
    }
    // Counts the whole elements between the entry's start and end byte offsets. Comparing that
    // count with needed keeps both reads below inside the entry.
    const std::uint64_t held = (cache->end - cache->start) / size;
    if (held < needed) {
      return failf("{} holds {} values, too few for its shape {}", cache_name, held,
                   shape_text(shape));
    }
    // Continuing the example with F32: each read spans 6*8*4 = 192 bytes, the keys from start and
    // the values from start+320.
    const std::uint64_t filled_bytes = std::uint64_t(filled) * row * size;
    const std::uint64_t values_start = cache->start + std::uint64_t(half) * size;
    std::vector<float> key_values =
        TRY(float_values(*dtype, TRY(file.read_bytes(cache->start, cache->start + filled_bytes))));
    std::vector<float> value_values =
        TRY(float_values(*dtype, TRY(file.read_bytes(values_start, values_start + filled_bytes))));

    // Each vector already holds only the filled positions, so both halves are taken from index 0.
    tensor::Tensor keys = TRY(cache_half_to_tensor(key_values, filled, heads, dim, 0));
    tensor::Tensor vals = TRY(cache_half_to_tensor(value_values, filled, heads, dim, 0));
    auto layer_cache =
        TRY(cortts::LayerKvCache::Preallocated::from_buffers(std::move(keys), std::move(vals), filled));
    state.emplace_back(std::move(layer_cache));
  }
  return state;
}

}  // namespace

Result<VoiceState> voice_state_from_safetensors(const VoiceGeometry& geometry,
                                                const std::string& path) {
  // bad_alloc is caught around the whole read, so a shape that passes every check but cannot be
  // allocated becomes an error. Other exceptions pass through.
  try {
    return read_voice_state(geometry, path);
  } catch (const std::bad_alloc&) {
    return failf("{} is too large: its voice state does not fit in memory", path);
  }
}

}  // namespace tavi_voice::model
