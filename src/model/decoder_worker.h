// The decoder worker: the body of one text chunk's decoder thread. It takes
// the latent frames that the generation loop sends, decodes them with the
// streaming Mimi decoder and hands each block of samples to the synthesis's
// audio callback.
//
// Frames that queued up while the worker was busy (the callback blocked, say)
// are taken together and delivered as one block, so after a busy spell the
// worker catches up in one call of the callback. Inside a block the decoder
// still steps one frame at a time: a decoder step over T frames attends over
// all of them at once (its cost and memory grow as T squared, so a backlog
// would feed itself), and its rounding depends on T, which would make the
// PCM depend on thread timing. Frame by frame, one seed and one text always
// give the same samples. The first block of a chunk is faded in over
// sample_rate / FADE_IN_DIVISOR samples; each chunk's decoder starts from
// silence.
//
// Ownership: the worker owns the receiver and its decoder state; it only
// reads the model. Thread-safety: reads the model's tensors without locks
// (they never change after loading); the callback is called on the worker's
// thread, one call at a time, in order.
//
//   ChunkScope scope(std::move(sender));
//   scope.spawn([&, rx = std::move(receiver)]() mutable { return run_decoder_worker(std::move(rx), model, on_audio); });
//   WorkerOutcome samples = scope.join();
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "cortts/src/mimi/decoder.h"
#include "src/model/latent_channel.h"
#include "src/model/synthesis_types.h"
#include "src/model/tts_model.h"
#include "tensor/tensor.h"

namespace tavi_voice::model {

// The fade-in of a chunk's first block lasts sample_rate / FADE_IN_DIVISOR
// samples (120 at 24000 Hz).
inline constexpr std::uint64_t FADE_IN_DIVISOR = 200;

// Scales the first min(F, size) samples by i / (F - 1) (in f32), with F =
// sample_rate / FADE_IN_DIVISOR; by 0 when F is below 2 (a rate below 400).
void fade_in(std::span<float> samples, std::uint64_t sample_rate);

// Decodes latent frames (each [1, 1, latent dimension]) into samples,
// appended to `samples`: each frame de-normalised by the flow LM's emb_std
// and emb_mean, put channels-first, through the quantizer output projection
// and one step of the Mimi decoder, which advances `state`.
Result<void> decode_latent_frames(const TTSModel& model, std::span<const tensor::Tensor> frames,
                                  cortts::MimiDecoderState& state, std::vector<float>& samples);

// Receives frames until End or a closed channel, decoding all that is queued
// each time, and calls `callback` with every block (an empty one too). Gives
// the number of samples the callback accepted, or the first error of a
// decode or of the callback (returned at once, unchanged).
Result<std::uint64_t> run_decoder_worker(LatentReceiver receiver, const TTSModel& model,
                                         const AudioCallback& callback);

}  // namespace tavi_voice::model
