// PcmStreamSink: the audio callback of a synthesis job. Turns each block of
// f32 samples into 16-bit little-endian PCM and sends it as one chunk into
// the job's PcmChannel, from which the streamed reply body takes it.
//
// It is also where the job learns that nobody listens any more: a send to a
// released receiver sets the job's cancel flag and fails with "the listener
// hung up", so the engine stops generating audio nobody will hear. A send
// that waits for room while the job is cancelled (superseded, with a listener
// that stopped reading) gives up too, so the job can release the generation
// lock.
//
// Ownership: the sink refers to the job's sender and cancellation, which
// outlive the synthesis; copies are cheap.
// Thread-safety: the engine calls write() from its decoder thread, one call
// at a time. A send blocks: never call it on a server worker thread.
//
//   PcmStreamSink sink(tx, cancel);
//   Result<void> r = sink.write(block);              // one chunk of 2n bytes
//   engine.synthesize(voice, text, cancel.flag(), sink.callback());
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/error.h"
#include "src/model/synthesis_types.h"
#include "src/server/chunk_channel.h"
#include "src/server/job_cancel.h"

namespace tavi_voice::server {

// Chunks the PcmChannel holds before a send waits.
inline constexpr std::size_t PCM_CHANNEL_CAPACITY = 16;

// `samples` as signed 16-bit little-endian PCM, 2 bytes per sample: each
// sample clamped to [-1, 1], times 32767, rounded half away from zero; NaN
// gives 0. One allocation of exactly the final size (none when empty).
std::string pcm16_le(std::span<const float> samples);

class PcmStreamSink {
 public:
  PcmStreamSink(const ChunkSender& sender, const JobCancel& cancel) : sender_(&sender), cancel_(&cancel) {}

  // Sends the block as one chunk; an empty block sends nothing. Fails with
  // "the listener hung up" (after setting the cancel flag) when the receiver
  // is gone, and with "the job was cancelled while its listener was not
  // reading" when it gave up waiting for room; the chunk is dropped either way.
  Result<void> write(std::span<const float> block) const;

  // The sink as the engine's AudioCallback.
  model::AudioCallback callback() const;

 private:
  const ChunkSender* sender_;
  const JobCancel* cancel_;
};

}  // namespace tavi_voice::server
