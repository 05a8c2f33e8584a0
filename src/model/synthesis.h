// The synthesis driver (TTSModel::synthesize, defined in synthesis.cpp): a
// text to PCM blocks, chunk by chunk.
//
// The whole text is prepared and chunked before any audio. Then each chunk,
// unless the cancel flag is set, is prepared again and encoded (padding
// blanks included), gets its frame limit and position budget, a fresh copy
// of the voice's caches sized to that budget (only the filled positions are
// copied; the voice is never changed), and is prompted through the flow LM
// with its text conditioning; the generation loop and its decoder thread
// then produce its audio. The chunk's decoder thread has always ended before
// the next chunk starts, whatever happened.
//
// Ownership: nothing outlives a call; the voice and the model are only read.
// Thread-safety: synthesize runs on its caller's thread plus one decoder
// thread per chunk; the model's mutex guards the sampling generator during
// each generation step, so calls on several threads are safe, but their
// samples interleave in the one generator stream (the service runs one at a
// time).
//
//   CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
//   auto on_audio = [&](std::span<const float> b) -> Result<void> { pcm.append(b); return {}; };
//   TRY(model.synthesize(*voice, "Hello there.", cancel, on_audio));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "cortts/src/transformer/kv_cache.h"
#include "src/model/synthesis_types.h"
#include "src/model/tts_model.h"

namespace tavi_voice::model {

// The frame limit of a chunk of `ids` token ids: ceil((ids / 3 + 2) x
// frame_rate) in f64, saturated to 64 bits (NaN and negatives give 0).
std::uint64_t max_generation_frames(std::size_t ids, double frame_rate);

// Frames still generated after the end of speech: the configuration's
// recommendation when it has one, else the preparation's guess + 2.
std::uint64_t frames_after_eos(std::optional<std::uint64_t> recommended, std::size_t guess);

// Positions each layer cache of a chunk holds: the frame limit, the ids, the
// prefix-sink position when there is one, and the filled length of the
// voice's first layer when it is preallocated. A sum past 64 bits fails.
Result<std::size_t> kv_budget(std::uint64_t max_frames, std::size_t ids, bool prefix_sink,
                              const VoiceState& voice);

// The chunk's own caches: each preallocated layer copied into new buffers of
// `budget` positions (its filled positions only); a layer holding more than
// `budget` positions fails with "cannot fit {} filled KV positions into a
// budget of {}". A windowed layer is copied whole.
Result<std::vector<cortts::LayerKvCache>> chunk_caches(const VoiceState& voice, std::size_t budget);

// The chunk's text conditioning through the flow LM: the embeddings of `ids`,
// after the transcript prefix sink when the model has one (its dropped form,
// when it has that, in front of no ids). Every cache grows by the
// conditioning's positions.
Result<void> prompt_chunk(const TTSModel& model, std::vector<cortts::LayerKvCache>& caches,
                          std::span<const std::uint32_t> ids);

}  // namespace tavi_voice::model
