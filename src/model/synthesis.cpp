/*
 * A whole text is prepared, split into chunks, and each chunk is synthesized in turn on its own
 * caches derived from the voice. For each chunk, the frame limit and the trailing frames come from
 * its token ids, and the caches are sized to a KV budget. The text is then prompted into the
 * caches, and the generation loop runs with a fresh latent channel inside a ChunkScope before the
 * timing is logged. A cancellation seen before a chunk starts ends the loop without error. The
 * first error of any chunk ends the synthesis.
 */
#include "src/model/synthesis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "common/log.h"
#include "common/saturating.h"
#include "src/model/chunk_scope.h"
#include "src/model/generation_loop.h"
#include "src/model/latent_channel.h"
#include "src/text/chunking.h"
#include "src/text/text_prompt.h"
#include "tensor/ops.h"

namespace tavi_voice::model {

std::uint64_t max_generation_frames(std::size_t ids, double frame_rate) {
  // Example: 10 ids at 12.5 frames per second give ceil((10 / 3 + 2) * 12.5) = ceil(66.67) = 67
  // frames. saturating_size turns the double into a count.
  const double frames = std::ceil((static_cast<double>(ids) / 3.0 + 2.0) * frame_rate);
  return saturating_size(frames);
}

std::uint64_t frames_after_eos(std::optional<std::uint64_t> recommended, std::size_t guess) {
  // A recommended count wins even when it is zero. Otherwise the guess plus two is used, so a
  // guess of 1 gives 3.
  return recommended ? *recommended : guess + 2;
}

Result<std::size_t> kv_budget(std::uint64_t max_frames, std::size_t ids, bool prefix_sink,
                              const VoiceState& voice) {
  // The voice's filled positions are read from its first layer only, and count as zero when that
  // layer is not preallocated.
  std::size_t voice_positions = 0;
  if (!voice.empty())
    if (const auto* first = voice.front().preallocated()) voice_positions = first->filled_len();
  std::size_t budget = 0;
  // The budget is frames + ids + one position for a prefix sink + voice positions. Example: 67 +
  // 10 + 1 + 125 = 203. Overflow is an error, not a wrap.
  for (std::size_t part : {static_cast<std::size_t>(max_frames), ids,
                           static_cast<std::size_t>(prefix_sink ? 1 : 0), voice_positions}) {
    if (__builtin_add_overflow(budget, part, &budget))
      return failf("a chunk of {} frames and {} ids after {} voice positions needs more "
                   "KV positions than a 64-bit count holds",
                   max_frames, ids, voice_positions);
  }
  return budget;
}

Result<std::vector<cortts::LayerKvCache>> chunk_caches(const VoiceState& voice, std::size_t budget) {
  std::vector<cortts::LayerKvCache> caches;
  caches.reserve(voice.size());
  for (const cortts::LayerKvCache& layer : voice) {
    if (const auto* p = layer.preallocated()) {
      // A voice layer already fuller than the budget is refused, not cut down.
      if (p->filled_len() > budget)
        return failf("cannot fit {} filled KV positions into a budget of {}", p->filled_len(), budget);
      // Each preallocated layer is rebuilt with the budget as its capacity.
      caches.emplace_back(TRY(p->with_capacity(budget)));
    } else {
      // A window is written in place by every step, so the chunk takes a copy
      // of its own: the voice stays as it was for the next synthesis.
      caches.push_back(TRY(layer.clone()));
    }
  }
  return caches;
}

Result<void> prompt_chunk(const TTSModel& model, std::vector<cortts::LayerKvCache>& caches,
                          std::span<const std::uint32_t> ids) {
  const cortts::FlowLM& lm = model.network.flow_lm;
  const std::optional<PrefixSink>& sink = model.network.transcript_in_segment_sink;
  tensor::Tensor cond;
  if (ids.empty()) {
    // Nothing to embed: the conditioning is the prefix alone, or empty.
    if (sink) cond = sink->sink_dropped ? *sink->sink_dropped : sink->sink;
    else cond = TRY(tensor::Tensor::zeros({1, 0, lm.d_model}));
  } else {
    cond = TRY(lm.conditioner.forward(ids));
    // The sink goes in front of the text's conditioning along the position axis.
    if (sink) cond = TRY(tensor::cat({sink->sink, cond}, 1));
  }
  // The latent input is empty (zero positions, width ldim), so the backbone gets the conditioning
  // alone.
  return lm.backbone(caches, cond, TRY(tensor::Tensor::zeros({1, 0, lm.ldim})));
}

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms_since(Clock::time_point t0) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Negative counts become 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

enum class ChunkEnd { Done, Cancelled };

Result<ChunkEnd> synthesize_chunk(const TTSModel& model, const VoiceState& voice,
                                  const std::string& chunk, const CancelFlag& cancel,
                                  const AudioCallback& callback) {
  // A flag set before the chunk starts skips it with no work and no error, and a null flag is
  // never treated as cancelled.
  if (cancel && cancel->load()) return ChunkEnd::Cancelled;

  // Each chunk is prepared again, so its own trailing-frames guess applies to it.
  const text::PreparedText prepared = TRY(text::prepare_text_prompt(chunk, model.text_settings));
  const std::uint64_t after_eos = frames_after_eos(model.config.model_recommended_frames_after_eos,
                                                   prepared.frames_after_eos_guess);
  const std::vector<std::uint32_t> ids = TRY(model.tokenizer->encode(prepared.text));
  const std::uint64_t max_frames = max_generation_frames(ids.size(), model.frame_rate());
  const bool sink = model.network.transcript_in_segment_sink.has_value();
  const std::size_t budget = TRY(kv_budget(max_frames, ids.size(), sink, voice));
  std::vector<cortts::LayerKvCache> caches = TRY(chunk_caches(voice, budget));

  const Clock::time_point t0 = Clock::now();
  TRY(prompt_chunk(model, caches, ids));
  log::info(kModelLogTarget, "Prompting text took {} ms", whole_ms_since(t0));

  auto [sender, receiver] = make_latent_channel();
  std::uint64_t samples = 0;
  {
    // The inner block destroys the scope, and with it the sender and the worker thread it owns,
    // before the audio length is logged.
    ChunkScope scope(std::move(sender));
    samples = TRY(chunk_result(
        model.generate(caches, max_frames, after_eos, cancel, callback, std::move(receiver), scope)));
  }

  const std::uint64_t rate = model.sample_rate();
  const std::uint64_t audio_ms =
      rate == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(samples) * 1000 / rate);
  // The floor of 1 ms keeps the speed ratio from dividing by zero.
  const std::uint64_t elapsed_ms = std::max<std::uint64_t>(whole_ms_since(t0), 1);
  log::info(kModelLogTarget, "Generated: {} ms of audio in {} ms so {:.2f}x faster than real-time",
            audio_ms, elapsed_ms, static_cast<double>(audio_ms) / static_cast<double>(elapsed_ms));
  return ChunkEnd::Done;
}

}  // namespace

Result<void> TTSModel::synthesize(const VoiceState& voice, std::string_view text,
                                  const CancelFlag& cancel, const AudioCallback& callback) const {
  const text::PreparedText prepared = TRY(text::prepare_text_prompt(text, text_settings));
  // Chunking runs on the prepared text, and each chunk is prepared again in synthesize_chunk.
  const std::vector<std::string> chunks = TRY(text::split_text_into_chunks(prepared.text, *tokenizer));
  for (const std::string& chunk : chunks)
    if (TRY(synthesize_chunk(*this, voice, chunk, cancel, callback)) == ChunkEnd::Cancelled) break;
  // Success is returned whether the chunks all ran or a cancellation stopped them.
  return {};
}

}  // namespace tavi_voice::model
