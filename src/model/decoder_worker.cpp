/*
 * Decodes latent frames into audio on a chunk's worker thread. run_decoder_worker drains the
 * channel into batches and passes each batch to decode_latent_frames. That function steps one
 * frame at a time against a single decoder state kept for the whole chunk. The worker fades in the
 * chunk's first block with fade_in, then passes each block to the callback while it counts
 * delivered samples.
 */
#include "src/model/decoder_worker.h"

#include <algorithm>

#include "tensor/ops.h"

namespace tavi_voice::model {

void fade_in(std::span<float> samples, std::uint64_t sample_rate) {
  const std::uint64_t fade = sample_rate / FADE_IN_DIVISOR;
  // Example: at 24000 Hz, F = 120 and each sample i is scaled by i/119; a first block of 80
  // samples is ramped whole, from 0 up to 79/119.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fade, samples.size()));
  // F - 1 below 1 leaves no ramp; testing F first keeps F - 1 from wrapping at 0.
  if (fade < 2) {
    std::fill_n(samples.begin(), n, 0.0f);
    return;
  }
  const float last = static_cast<float>(fade - 1);
  for (std::size_t i = 0; i < n; ++i) samples[i] *= static_cast<float>(i) / last;
}

Result<void> decode_latent_frames(const TTSModel& model, std::span<const tensor::Tensor> frames,
                                  cortts::MimiDecoderState& state, std::vector<float>& samples) {
  const cortts::FlowLM& lm = model.network.flow_lm;
  const cortts::MimiDecoder& decoder = model.network.mimi_decoder;
  const cortts::QuantizerOutputProj& proj = decoder.quantizer_output_proj;
  for (const tensor::Tensor& frame : frames) {
    tensor::Tensor x = TRY(tensor::broadcast_mul(frame, lm.emb_std));  // [1, 1, ldim]
    x = TRY(tensor::broadcast_add(x, lm.emb_mean));
    x = TRY(TRY(x.transpose(1, 2)).contiguous());  // [1, ldim, 1]
    const tensor::Tensor y = TRY(tensor::conv1d(x, proj.weight, proj.bias, 1, 1, 1));
    const tensor::Tensor audio = TRY(decoder.step(y, state));
    const std::vector<float> block = audio.to_vec();
    samples.insert(samples.end(), block.begin(), block.end());
  }
  return {};
}

Result<std::uint64_t> run_decoder_worker(LatentReceiver receiver, const TTSModel& model,
                                         const AudioCallback& callback) {
  cortts::MimiDecoderState state = TRY(cortts::MimiDecoderState::make(model.network.mimi_decoder, 1));
  std::uint64_t total = 0;
  bool first_block = true;
  std::vector<tensor::Tensor> batch;
  for (;;) {
    std::optional<LatentMessage> message = receiver.recv();
    // A closed channel, or End, arriving while no batch is open ends the worker with the count so
    // far, without a further callback.
    if (!message || message->is_end()) return total;
    batch.clear();
    batch.push_back(message->latent);
    bool last_batch = false;
    // try_recv takes only frames that are already queued, so a batch never waits for frames that
    // are still being generated.
    while (std::optional<LatentMessage> queued = receiver.try_recv()) {
      if (queued->is_end()) {
        last_batch = true;
        break;
      }
      batch.push_back(queued->latent);
    }

    std::vector<float> samples;
    TRY(decode_latent_frames(model, batch, state, samples));
    if (first_block) fade_in(samples, model.sample_rate());
    TRY(callback(std::span<const float>(samples)));
    // The block is counted only after the callback succeeds; on a callback error the worker
    // returns that error instead.
    total += samples.size();
    // End was found while draining, so this block was the last one, and it has been delivered
    // before the return.
    if (last_batch) return total;
    first_block = false;
  }
}

}  // namespace tavi_voice::model
