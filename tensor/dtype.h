// The floating-point element types weights are stored in, and the exact
// widening of the 16-bit ones to f32.
//
// F16 and BF16 name one stored element each (its bits); kernels that read
// 16-bit weights take pointers to them, so the element type says how the
// bits widen. Every F16 and BF16 value is an f32 value: widening is exact,
// so a product over widened weights has the values of one over the f32
// weights they equal.
//
// Plain values and functions; safe from any thread.
//
//   const F16 h{0x3c00};
//   float one = widen(h);   // 1.0f
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tensor {

// The floating-point dtypes that convert to f32.
enum class DType { F32, F16, BF16 };

// "F32", "F16" or "BF16".
inline std::string_view dtype_name(DType dtype) {
  switch (dtype) {
    case DType::F32: return "F32";
    case DType::F16: return "F16";
    case DType::BF16: return "BF16";
  }
  return "?";
}
// Bytes per element.
inline std::size_t dtype_size(DType dtype) { return dtype == DType::F32 ? 4 : 2; }

// One IEEE 754 half-precision element, and one bfloat16 element (the high
// half of an f32).
struct F16 {
  std::uint16_t bits;
};
struct BF16 {
  std::uint16_t bits;
};

// IEEE 754 half precision to single precision, exactly (subnormals,
// infinities and NaN included).
inline float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t rest = h & 0x7fffu;
  if (rest >= 0x7c00u)  // infinity or NaN, payload kept
    return std::bit_cast<float>(sign | 0x7f800000u | ((rest & 0x3ffu) << 13));
  // The exponent and mantissa bits as an f32's are the value times 2^-112,
  // subnormal halves included (as f32 subnormals): one exact scaling, no
  // branch on the kind of number.
  const float magnitude = std::bit_cast<float>(rest << 13) * 0x1p112f;
  return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
}

inline float bf16_to_f32(std::uint16_t bits) {
  return std::bit_cast<float>(std::uint32_t(bits) << 16);
}

inline float widen(float v) { return v; }
inline float widen(F16 h) { return f16_to_f32(h.bits); }
inline float widen(BF16 h) { return bf16_to_f32(h.bits); }

// The DType of an element type.
template <class T>
constexpr DType dtype_of();
template <>
constexpr DType dtype_of<float>() { return DType::F32; }
template <>
constexpr DType dtype_of<F16>() { return DType::F16; }
template <>
constexpr DType dtype_of<BF16>() { return DType::BF16; }

}  // namespace tensor
