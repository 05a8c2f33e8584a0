/*
 * Builds RIFF/WAV files byte by byte for tests. wav_bytes puts a fixed 44-byte header (RIFF chunk,
 * a 16-byte "fmt " chunk, a data chunk header) in front of sample bytes the caller has already
 * encoded, and write_wav saves that to disk. The sample helpers make those bytes by copying each
 * value's in-memory bytes, or its low three bytes for 24-bit, so they depend on a little-endian
 * host.
 */
#include "tests/support/wav_file.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace tavi_voice::test {
namespace {

template <typename T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the test hosts are little-endian
  out.append(b, sizeof(T));
}

template <typename T>
std::string all_bytes(const std::vector<T>& v) {
  std::string out;
  for (T x : v) put(out, x);
  return out;
}

}  // namespace

std::string wav_bytes(const WavSpec& spec, const std::string& data) {
  // Bytes per frame. For example, 2 channels of 16 bits give 4. The integer division makes 24 bits
  // count as 3 bytes.
  const std::uint16_t block_align = std::uint16_t(spec.channels * (spec.bits / 8));
  std::string out = "RIFF";
  // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk header and body (8
  // + 16), the data chunk header (8), and the data. With 100 data bytes this is 136, in a 144-byte
  // file.
  put(out, std::uint32_t(4 + 8 + 16 + 8 + data.size()));
  out += "WAVEfmt ";
  put(out, std::uint32_t(16));
  put(out, spec.format_tag);
  put(out, spec.channels);
  put(out, spec.sample_rate);
  // Byte rate, computed in 32-bit arithmetic. For example, 24000 Hz mono 16-bit gives 48000.
  put(out, std::uint32_t(spec.sample_rate * block_align));
  put(out, block_align);
  put(out, spec.bits);
  out += "data";
  put(out, std::uint32_t(data.size()));
  out += data;
  return out;
}

void write_wav(const std::string& path, const WavSpec& spec, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = wav_bytes(spec, data);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  // A failed open or a failed write leaves the stream failed, so this one check reports both.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string u8_bytes(const std::vector<std::uint8_t>& v) { return all_bytes(v); }
std::string pcm16_bytes(const std::vector<std::int16_t>& v) { return all_bytes(v); }
std::string pcm32_bytes(const std::vector<std::int32_t>& v) { return all_bytes(v); }
std::string f32_bytes(const std::vector<float>& v) { return all_bytes(v); }
std::string f64_bytes(const std::vector<double>& v) { return all_bytes(v); }

std::string pcm24_bytes(const std::vector<std::int32_t>& v) {
  std::string out;
  for (std::int32_t x : v) {
    // Converting to unsigned keeps the shifts well defined for negative values. For example, -1
    // becomes 0xFFFFFFFF and is written as ff ff ff.
    const auto u = std::uint32_t(x);
    out += char(u & 0xff);
    out += char((u >> 8) & 0xff);
    out += char((u >> 16) & 0xff);
  }
  return out;
}

std::string tone_pcm16(double seconds, std::uint32_t rate) {
  // The sample count truncates. For example, 0.5 s at 24000 Hz gives 12000 samples.
  const auto n = std::size_t(seconds * rate);
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 16384 is half of the int16 range, so every sample fits without clipping.
    v[i] = std::int16_t(16384.0 * std::sin(2.0 * std::numbers::pi * 220.0 * double(i) / rate));
  }
  return pcm16_bytes(v);
}

}  // namespace tavi_voice::test
