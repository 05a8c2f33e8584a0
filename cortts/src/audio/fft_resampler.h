// FftResampler: a synchronous sample-rate converter for one channel of f32
// samples, working in fixed chunks through FFT overlap-add.
//
// Each chunk of chunk_in() input frames is filtered in the frequency domain by
// a Kaiser-windowed sinc low-pass below the lower of the two Nyquist
// frequencies; its spectrum is then cut or zero-extended to the output length,
// which performs the rate change, and the part of the result that reaches past
// the chunk is kept and added to the next chunk's output. Successive calls
// therefore continue one band-limited resampling of the concatenated input,
// delayed by the filter's group delay (half its length, in input frames).
//
// Ownership: the resampler owns its FFT buffers and plans; it is move-only.
// Thread-safety: one resampler belongs to one thread at a time. Creating and
// destroying resamplers is safe from any thread (the FFT planner is guarded).
//
//   auto r = TRY(FftResampler::create(48000, 24000, 1024));
//   std::vector<float> in(r.chunk_in()), out(r.chunk_out());
//   TRY(r.process(in, out));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace cortts {

class FftResampler {
 public:
  // Builds a converter from `from_rate` to `to_rate` Hz whose chunks hold
  // about `requested_chunk` input frames (the exact sizes follow from the
  // rates' common divisor). Fails when a rate is 0, when the rates are more
  // than kMaxRateRatio apart, or when the chunks would exceed kMaxChunkFrames.
  static tavi_voice::Result<FftResampler> create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                 std::size_t requested_chunk);

  // The largest accepted ratio between the two rates, either way round.
  static constexpr std::uint64_t kMaxRateRatio = 64;
  // The largest accepted input or output chunk, in frames.
  static constexpr std::uint64_t kMaxChunkFrames = std::uint64_t{1} << 20;

  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  std::size_t chunk_in() const;
  std::size_t chunk_out() const;
  // The filter's delay in input frames: an input event at frame t appears at
  // output time (t + delay_frames()) / from_rate seconds.
  std::size_t delay_frames() const;

  // Resamples the next chunk_in() frames of `input` into the first
  // chunk_out() frames of `output`. Fails, changing nothing, when either
  // buffer is shorter than its chunk.
  tavi_voice::Result<void> process(std::span<const float> input, std::span<float> output);

 private:
  struct Impl;
  explicit FftResampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cortts
