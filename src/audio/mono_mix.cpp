/*
 * Converts one decoded block to mono f32 and appends it. append_mono checks the block, grows the
 * output, then dispatches on the encoding to a mix instantiation, which reads each sample through
 * sample_at and averages the channels of each frame.
 */
#include "src/audio/mono_mix.h"

#include <cstring>

namespace tavi_voice::audio {
namespace {

// memcpy reads a value at any byte offset, so a plane needs no particular alignment for T.
template <typename T>
T load(const std::uint8_t* plane, std::size_t index) {
  T v;
  std::memcpy(&v, plane + index * sizeof(T), sizeof(T));
  return v;
}

// One sample of the encoding at `index` of `plane`, as f32.
template <SampleEncoding E>
float sample_at(const std::uint8_t* plane, std::size_t index) {
  if constexpr (E == SampleEncoding::U8) {
    // Unsigned 8-bit is centred on 128: 0 gives -1, 128 gives 0, 255 gives 0.9921875.
    return float(load<std::uint8_t>(plane, index)) / 128.0f - 1.0f;
  } else if constexpr (E == SampleEncoding::S16) {
    return float(load<std::int16_t>(plane, index)) / 32768.0f;
  } else if constexpr (E == SampleEncoding::S32) {
    // Scaled in double because f32 cannot hold every 32- or 64-bit integer exactly before the
    // division.
    return float(double(load<std::int32_t>(plane, index)) / 2147483648.0);
  } else if constexpr (E == SampleEncoding::S64) {
    return float(double(load<std::int64_t>(plane, index)) / 9223372036854775808.0);
  } else if constexpr (E == SampleEncoding::F32) {
    return load<float>(plane, index);
  } else {
    return float(load<double>(plane, index));
  }
}

template <SampleEncoding E>
void mix(const SampleBlock& b, float* out) {
  const std::size_t c = b.channels;
  const float divisor = float(c);
  auto at = [&](std::size_t f, std::size_t ch) {
    // Planar reads channel ch's own plane at f; interleaved reads the single plane at f*c+ch, e.g.
    // frame 3, channel 1 of 2 is index 7.
    return b.planar ? sample_at<E>(b.planes[ch], f) : sample_at<E>(b.planes[0], f * c + ch);
  };
  for (std::size_t f = 0; f < b.frames; ++f) {
    // Seeding with channel 0 relies on append_mono having rejected zero channels.
    float sum = at(f, 0);
    for (std::size_t ch = 1; ch < c; ++ch) sum += at(f, ch);
    out[f] = sum / divisor;
  }
}

}  // namespace

Result<void> append_mono(const SampleBlock& block, std::vector<float>& out) {
  if (block.channels == 0) return fail("a decoded block declares no channels");
  std::size_t total = 0;
  // All checks come before the resize, so a failing block leaves out untouched.
  if (__builtin_mul_overflow(block.frames, block.channels, &total) ||
      block.frames > out.max_size() - out.size()) {
    return failf("a decoded block of {} frames of {} channels is too large", block.frames,
                 block.channels);
  }
  ensure(block.planes.size() == (block.planar ? block.channels : 1),
         "a sample block has one plane per channel when planar, else one");
  const std::size_t start = out.size();
  out.resize(start + block.frames);
  float* dst = out.data() + start;
  switch (block.encoding) {
    case SampleEncoding::U8: mix<SampleEncoding::U8>(block, dst); break;
    case SampleEncoding::S16: mix<SampleEncoding::S16>(block, dst); break;
    case SampleEncoding::S32: mix<SampleEncoding::S32>(block, dst); break;
    case SampleEncoding::S64: mix<SampleEncoding::S64>(block, dst); break;
    case SampleEncoding::F32: mix<SampleEncoding::F32>(block, dst); break;
    case SampleEncoding::F64: mix<SampleEncoding::F64>(block, dst); break;
  }
  return {};
}

}  // namespace tavi_voice::audio
