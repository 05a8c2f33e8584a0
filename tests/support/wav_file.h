// WAV files for tests, written at test time: a RIFF header with a plain
// "fmt " chunk (integer PCM or IEEE float) and the sample bytes as given.
//
// The sample helpers encode little-endian, interleaved frame after frame.
//
//   WavSpec spec{.channels = 2, .sample_rate = 16000, .bits = 16};
//   write_wav(dir.file("a.wav"), spec, pcm16_bytes({16384, -16384}));
//   write_wav(dir.file("s.wav"), {.sample_rate = 24000}, pcm16_bytes(tone));
//
// Pure apart from write_wav; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavi_voice::test {

struct WavSpec {
  std::uint16_t format_tag = 1;  // 1 integer PCM, 3 IEEE float
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 24000;
  std::uint16_t bits = 16;
};

// The whole file: header, then `data` as the data chunk.
std::string wav_bytes(const WavSpec& spec, const std::string& data);

// Writes the file; throws std::runtime_error when it cannot.
void write_wav(const std::string& path, const WavSpec& spec, const std::string& data);

std::string u8_bytes(const std::vector<std::uint8_t>& v);
std::string pcm16_bytes(const std::vector<std::int16_t>& v);
// Each value's low 24 bits, three bytes per sample.
std::string pcm24_bytes(const std::vector<std::int32_t>& v);
std::string pcm32_bytes(const std::vector<std::int32_t>& v);
std::string f32_bytes(const std::vector<float>& v);
std::string f64_bytes(const std::vector<double>& v);

// A mono 16-bit recording of `seconds` at `rate`: a 220 Hz tone at half scale.
std::string tone_pcm16(double seconds, std::uint32_t rate);

}  // namespace tavi_voice::test
