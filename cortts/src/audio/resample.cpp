/*
 * Converts a whole buffer by feeding one FftResampler successive chunk_in slices and appending
 * chunk_out frames for each. The final slice, full or partial, is copied into a zero-padded chunk.
 * Equal rates return the vector as given without creating a resampler.
 */
#include "cortts/src/audio/resample.h"

#include <algorithm>
#include <limits>
#include <span>

#include "cortts/src/audio/fft_resampler.h"

namespace cortts {

tavi_voice::Result<std::vector<float>> resample_pcm(std::vector<float> samples,
                                                    std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == to_rate) return samples;

  auto resampler = FftResampler::create(from_rate, to_rate, kResampleChunk);
  if (!resampler) return tavi_voice::fail(std::move(resampler).error());
  const std::size_t chunk_in = resampler->chunk_in(), chunk_out = resampler->chunk_out();

  const std::size_t n = samples.size();
  std::vector<float> out;
  {
    // The reservation is a size hint: for 44100 samples at 44100 to 24000 Hz it asks for 25024,
    // while 24080 are produced. Comparing against the limit first keeps an oversized double from
    // being converted to size_t.
    const double wanted = double(n) * double(to_rate) / double(from_rate) + double(kResampleChunk);
    const double limit = double(std::min(out.max_size(), std::numeric_limits<std::size_t>::max()));
    out.reserve(wanted >= limit ? out.max_size() : std::size_t(wanted));
  }

  std::vector<float> chunk(chunk_out);
  std::size_t pos = 0;
  // The strict comparison sends a last slice that exactly fills a chunk to the padded path: for n
  // = 2 * chunk_in the loop runs once and rest is chunk_in.
  while (pos + chunk_in < n) {
    TRY(resampler->process(std::span(samples).subspan(pos, chunk_in), chunk));
    out.insert(out.end(), chunk.begin(), chunk.end());
    pos += chunk_in;
  }
  const std::size_t rest = n - pos;
  // Only an empty input reaches here with rest 0, since the loop always leaves at least one frame
  // for n > 0; it returns an empty result.
  if (rest == 0) return out;

  // The last chunk always goes through a zero-padded copy, even when full.
  std::vector<float> last(chunk_in, 0.0f);
  std::copy_n(samples.begin() + std::ptrdiff_t(pos), rest, last.begin());
  TRY(resampler->process(last, chunk));
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace cortts
