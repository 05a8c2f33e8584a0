/*
 * Converts each float sample block to 16-bit little-endian PCM and pushes it through the job's
 * sender as one chunk. Each send outcome maps to success or to a failure the engine sees.
 * callback() wraps a copy of the sink, which holds only two pointers, for the engine to call.
 */
#include "src/server/pcm_stream_sink.h"

#include <cmath>
#include <cstdint>

namespace tavi_voice::server {

namespace {

std::int16_t to_pcm16(float x) {
  // Comparisons are false for NaN, which passes through to the end.
  if (x < -1.0f) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  // Example: 0.5 gives round(16383.5) = 16384, and -1 gives -32767.
  float scaled = std::round(x * 32767.0f);
  if (scaled < -32768.0f) scaled = -32768.0f;
  if (scaled > 32767.0f) scaled = 32767.0f;
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(scaled);
}

}  // namespace

std::string pcm16_le(std::span<const float> samples) {
  std::string bytes(2 * samples.size(), '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The unsigned cast keeps the two's-complement bits, so -1 becomes 0xffff and is written as
    // the bytes ff ff, low byte first.
    const auto v = static_cast<std::uint16_t>(to_pcm16(samples[i]));
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

Result<void> PcmStreamSink::write(std::span<const float> block) const {
  if (block.empty()) return {};
  switch (sender_->send(pcm16_le(block), *cancel_->flag())) {
    case SendOutcome::Sent:
      return {};
    case SendOutcome::ReceiverGone:
      // Set before the error is returned: the engine's next check sees it.
      cancel_->cancel();
      return fail("the listener hung up");
    case SendOutcome::Stopped:
      return fail("the job was cancelled while its listener was not reading");
  }
  panic("a send without an outcome");
}

model::AudioCallback PcmStreamSink::callback() const {
  return [sink = *this](std::span<const float> block) { return sink.write(block); };
}

}  // namespace tavi_voice::server
