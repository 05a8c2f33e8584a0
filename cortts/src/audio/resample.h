// resample_pcm: converts a whole mono recording, held in memory, from one
// sample rate to another (an audio prompt from its file's rate to the codec's).
//
// The samples go through one FftResampler in fixed chunks; the last chunk is
// zero-padded, so the result holds ceil(N / chunk_in) * chunk_out samples for
// N > 0 input samples. It is neither trimmed to N * to_rate / from_rate nor
// shifted for the filter's delay, and what the filter still holds after the
// last chunk is dropped. Equal rates return the input itself.
//
// Ownership: takes the samples over and returns a new list (or the same one).
// Thread-safety: safe to call from any number of threads at once.
//
//   std::vector<float> pcm(44100);                            // 1 s at 44100 Hz
//   auto out = TRY(resample_pcm(std::move(pcm), 44100, 24000));
//   // chunks of 1029 -> 560 frames: out.size() == 43 * 560
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace cortts {

// The chunk size requested from the resampler, in input frames.
inline constexpr std::size_t kResampleChunk = 1024;

tavi_voice::Result<std::vector<float>> resample_pcm(std::vector<float> samples,
                                                    std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace cortts
