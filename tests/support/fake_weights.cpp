/*
 * Fabricates test weights and writes them out as safetensors files. FakeWeights answers each
 * request through recorded(), which returns the tensor already handed out under that name, else a
 * pinned one, else values drawn from the seed mixed with a hash of the name. It rounds them to the
 * stored dtype and records them, so tensors() can be written with write_safetensors and reloaded
 * to the same values. PatternWeights fills tensors from the name hash alone and records nothing.
 * The 16-bit converters serve both the rounding and the file encoding, so values in memory and on
 * disk agree.
 */
#include "tests/support/fake_weights.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

namespace tensor::test {

namespace {

// Folds each byte of s in by xor then multiply, giving every tensor name its own 64-bit value to
// mix into a seed.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Rounds every value of the compact tensor t to `dtype` and widens it back,
// in place: the values a file of that dtype holds.
void round_to(Tensor& t, DType dtype) {
  // F32 needs no rounding; any other dtype goes through F16 when asked for F16 and through BF16
  // otherwise.
  if (dtype == DType::F32) return;
  float* v = t.mutable_data();
  for (std::size_t i = 0; i < t.numel(); ++i)
    v[i] = dtype == DType::F16 ? f16_to_f32(f32_to_f16(v[i])) : bf16_to_f32(f32_to_bf16(v[i]));
}

}  // namespace

Tensor iota(const Shape& shape, float start) {
  std::vector<float> v(element_count(shape).value());
  std::iota(v.begin(), v.end(), start);
  return Tensor::from_vec(std::move(v), shape).value();
}

Tensor random_tensor(const Shape& shape, std::uint64_t seed, float scale) {
  std::mt19937_64 gen(seed);
  std::size_t n = 1;
  // An empty shape leaves n at 1, a single value.
  for (std::size_t s : shape) n *= s;
  std::vector<float> v(n);
  for (float& x : v) {
    // 24 random bits mapped onto [-scale, scale].
    const float u = float(gen() >> 40) / float(1u << 24);
    // u lies in [0, 1), so x lies in [-scale, scale): u = 0 gives -scale and u = 0.5 gives 0.
    x = (2.0f * u - 1.0f) * scale;
  }
  return Tensor::from_vec(std::move(v), shape).value();
}

void FakeWeights::omit(std::string full_name) {
  std::lock_guard lock(mu_);
  omitted_.insert(std::move(full_name));
}

void FakeWeights::set(std::string full_name, Tensor value) {
  std::lock_guard lock(mu_);
  pinned_.push_back({std::move(full_name), std::move(value)});
}

Result<Tensor> FakeWeights::recorded(const std::string& full_name, const Shape& shape) const {
  // Omission is checked before the record, so a name omitted after it was handed out still fails.
  if (omitted_.contains(full_name)) return tavi_voice::failf("cannot find tensor {}", full_name);
  // A name already handed out returns its recorded tensor, so a second request sees the same
  // values; asking the same name with another shape fails.
  for (const NamedTensor& t : handed_out_) {
    if (t.name != full_name) continue;
    if (t.value.shape() != shape)
      return tavi_voice::failf("tensor '{}' has wrong shape; expected {}, got {}", full_name,
                               shape_to_string(shape), shape_to_string(t.value.shape()));
    return t.value;
  }
  Tensor value;
  bool found = false;
  // There is no break: when a name is pinned more than once, the last set() wins.
  for (const NamedTensor& t : pinned_) {
    if (t.name == full_name) {
      value = t.value;
      found = true;
    }
  }
  if (found) {
    if (value.shape() != shape)
      return tavi_voice::failf("tensor '{}' has wrong shape; expected {}, got {}", full_name,
                               shape_to_string(shape), shape_to_string(value.shape()));
    // The caller's tensor keeps its values.
    if (dtype_ != DType::F32) value = TRY(value.copy());
  } else {
    // Unpinned values depend only on the seed and the name, not on the order of requests.
    value = random_tensor(shape, seed_ ^ fnv1a(full_name), scale_);
  }
  // Rounding comes before recording, so tensors() holds exactly what get() gave, and a file of
  // dtype_ stores these values unchanged.
  round_to(value, dtype_);
  handed_out_.push_back({full_name, value});
  return value;
}

Result<Tensor> FakeWeights::get(const std::string& full_name, const Shape& shape) const {
  std::lock_guard lock(mu_);
  // Hands out copy() of the record rather than the record itself.
  return TRY(recorded(full_name, shape)).copy();
}

Result<Weight> FakeWeights::get_weight(const std::string& full_name, const Shape& shape) const {
  std::lock_guard lock(mu_);
  const Tensor values = TRY(recorded(full_name, shape));
  if (dtype_ == DType::F32) return Weight(TRY(values.copy()));
  // Encoded in a buffer that is kept: a model's worth of temporaries freed
  // among the weights would stay resident and blur memory measurements.
  bytes_.resize(values.numel() * 2);
  const float* v = values.data();
  // Each value becomes two bytes, low byte first; bytes_ is resized and rewritten by the next
  // call.
  for (std::size_t i = 0; i < values.numel(); ++i) {
    const std::uint16_t h = dtype_ == DType::F16 ? f32_to_f16(v[i]) : f32_to_bf16(v[i]);
    bytes_[2 * i] = std::byte(h & 0xff);
    bytes_[2 * i + 1] = std::byte(h >> 8);
  }
  return Weight::from_bytes(dtype_, shape, bytes_);
}

bool FakeWeights::contains(const std::string& full_name) const {
  std::lock_guard lock(mu_);
  // True for every name not omitted, including names never requested, since any shape can be
  // fabricated.
  return !omitted_.contains(full_name);
}

Result<Tensor> PatternWeights::get(const std::string& full_name, const Shape& shape) const {
  if (omitted_.contains(full_name)) return tavi_voice::failf("cannot find tensor {}", full_name);
  Tensor value = TRY(Tensor::uninitialized(shape));
  float* v = value.mutable_data();
  // i * 2^32 / golden ratio, modulo 2^32, read as a signed fraction of 2^31.
  std::uint32_t at = std::uint32_t(fnv1a(full_name));
  // One unit is scale / 2^31, so a signed 32-bit position maps onto [-scale, scale).
  const float unit = scale_ / 2147483648.0f;
  const std::size_t n = value.numel();
  // The position wraps modulo 2^32 as an unsigned value and starts at the low 32 bits of the
  // name's hash, so different names get shifted sequences.
  for (std::size_t i = 0; i < n; ++i, at += 0x9E3779B9u) v[i] = float(std::int32_t(at)) * unit;
  return value;
}

bool PatternWeights::contains(const std::string& full_name) const {
  return !omitted_.contains(full_name);
}

std::vector<NamedTensor> FakeWeights::tensors() const {
  std::lock_guard lock(mu_);
  // A copy taken under the lock, in order of first request.
  return handed_out_;
}

std::vector<std::string> FakeWeights::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const NamedTensor& t : handed_out_) out.push_back(t.name);
  return out;
}

std::uint16_t f32_to_bf16(float v) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  // Magnitudes above the infinity pattern are NaN; setting the bit stops a NaN whose payload lies
  // only in the dropped low half from truncating to infinity.
  if ((b & 0x7fffffffu) > 0x7f800000u) return std::uint16_t((b >> 16) | 0x40);  // quiet NaN
  // Adding 0x7fff plus the lowest kept bit rounds to nearest with ties to even: a dropped half of
  // exactly 0x8000 carries only when the kept lowest bit is 1. Carries spill into the exponent, so
  // values past the largest finite become infinity.
  const std::uint32_t rounding = 0x7fffu + ((b >> 16) & 1u);
  return std::uint16_t((b + rounding) >> 16);
}

std::uint16_t f32_to_f16(float v) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  const std::uint16_t sign = std::uint16_t((b >> 16) & 0x8000u);
  const std::uint32_t abs = b & 0x7fffffffu;
  if (abs > 0x7f800000u) return sign | 0x7e00u;  // NaN
  if (abs >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity
  const int exp = int(abs >> 23) - 127;
  if (exp >= -14) {
    // Normal half: keep 10 mantissa bits, round to nearest even.
    std::uint32_t mant = abs & 0x7fffffu;
    // Rebiases the exponent from 127 to 15: 1.0f has exp 0 and gives h = 15 << 10 = 0x3c00.
    std::uint32_t h = std::uint32_t(exp + 15) << 10 | (mant >> 13);
    const std::uint32_t rest = mant & 0x1fffu;
    // A round-up that overflows the mantissa carries into the exponent, which is still the
    // correctly rounded half.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return sign | std::uint16_t(h);
  }
  // Subnormal half (or zero): value / 2^-24, rounded to nearest even.
  if (exp < -25) return sign;
  const std::uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
  const int shift = -exp - 1;  // 14..24 -> mantissa in units of 2^-24
  // The implicit bit is restored first. For 2^-15, exp is -15, shift 14, and 0x800000 >> 14 = 512,
  // that is 512 × 2^-24. At exp -25, shift 24 gives h = 0: exactly 2^-25 ties to 0, anything above
  // rounds up to the smallest subnormal.
  std::uint32_t h = mant >> shift;
  const std::uint32_t rest = mant & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  if (rest > half || (rest == half && (h & 1u))) ++h;
  return sign | std::uint16_t(h);
}

std::vector<std::byte> safetensors_bytes(const std::string& header, const std::vector<std::byte>& data) {
  // The first 8 bytes hold the header length, little-endian; header and data follow unchecked, so
  // a test can build any malformed file.
  std::vector<std::byte> out(8);
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = std::byte((n >> (8 * i)) & 0xff);
  for (char c : header) out.push_back(std::byte(c));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

namespace {

// Appends the little-endian bytes of `values` stored as `dtype`.
void append_values(std::vector<std::byte>& out, const std::vector<float>& values, DType dtype) {
  const std::size_t at = out.size();
  // Shifts give little-endian bytes whatever the host byte order.
  out.resize(at + values.size() * dtype_size(dtype));
  std::byte* p = out.data() + at;
  for (float v : values) {
    if (dtype == DType::F32) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
      for (int i = 0; i < 4; ++i) *p++ = std::byte((b >> (8 * i)) & 0xff);
    } else {
      const std::uint16_t h = dtype == DType::F16 ? f32_to_f16(v) : f32_to_bf16(v);
      *p++ = std::byte(h & 0xff);
      *p++ = std::byte(h >> 8);
    }
  }
}

// The header of a file holding `tensors` one after the other, as `dtype`.
std::string header_of(const std::vector<NamedTensor>& tensors, DType dtype) {
  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  for (const NamedTensor& t : tensors) {
    // Offsets count from the start of the data section in vector order, the order in which data is
    // later appended: F32 tensors of 3 and 2 elements get [0, 12] and [12, 20].
    const std::size_t start = offset;
    offset += t.value.numel() * dtype_size(dtype);
    header[t.name] = {{"dtype", std::string(dtype_name(dtype))},
                      {"shape", t.value.shape()},
                      {"data_offsets", {start, offset}}};
  }
  header["__metadata__"] = {{"format", "pt"}};
  return header.dump();
}

std::vector<std::byte> length_prefix(const std::string& header) {
  std::vector<std::byte> out(8);
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = std::byte((n >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

std::vector<std::byte> safetensors_bytes(const std::vector<NamedTensor>& tensors, DType dtype) {
  const std::string header = header_of(tensors, dtype);
  std::vector<std::byte> out = length_prefix(header);
  for (char c : header) out.push_back(std::byte(c));
  for (const NamedTensor& t : tensors) append_values(out, t.value.to_vec(), dtype);
  return out;
}

bool write_file(const std::string& path, const std::vector<std::byte>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // False when opening or writing failed.
  return bool(f);
}

bool write_safetensors(const std::string& path, const std::vector<NamedTensor>& tensors, DType dtype) {
  // Tensor by tensor: a model's worth of weights is never held twice.
  const std::string header = header_of(tensors, dtype);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::vector<std::byte> prefix = length_prefix(header);
  f.write(reinterpret_cast<const char*>(prefix.data()), std::streamsize(prefix.size()));
  f.write(header.data(), std::streamsize(header.size()));
  std::vector<std::byte> bytes;
  for (const NamedTensor& t : tensors) {
    // One buffer is reused for every tensor.
    bytes.clear();
    append_values(bytes, t.value.to_vec(), dtype);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Closing before the check makes a failed flush at close also return false.
  f.close();
  return bool(f);
}

}  // namespace tensor::test
