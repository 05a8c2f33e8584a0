#include "cortts/src/audio/fft_resampler.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <numeric>
#include <vector>

#include <fftw3.h>

namespace cortts {

using tavi_voice::Error;
using tavi_voice::Result;

namespace {

// FFTW's planner keeps global tables and is not thread-safe; executing a plan
// is. Every plan creation and destruction goes through this lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

struct PlanDestroy {
  void operator()(fftwf_plan p) const {
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(p);
  }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDestroy>;

// Kaiser window design for about 90 dB of stop-band attenuation.
constexpr double kAttenuationDb = 90.0;
constexpr double kKaiserBeta = 0.1102 * (kAttenuationDb - 8.7);
// Filter length times transition width (in cycles per sample) for that
// attenuation: N = (A - 7.95) / (2.285 * 2 * pi * width).
constexpr double kLengthTimesWidth = (kAttenuationDb - 7.95) / (2.285 * 2.0 * std::numbers::pi);
// The transition band we aim for, as a fraction of the lower Nyquist frequency.
constexpr double kTargetWidth = 0.08;

double bessel_i0(double x) {
  // Power series; converges quickly for the arguments a Kaiser window uses.
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200; ++k) {
    term *= q / (double(k) * double(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Low-pass taps h[0..length], symmetric around length / 2, cut-off `cutoff`
// in cycles per input sample, unit gain at DC.
std::vector<double> lowpass_taps(std::size_t length, double cutoff) {
  std::vector<double> h(length + 1);
  const double centre = double(length) / 2.0;
  const double i0_beta = bessel_i0(kKaiserBeta);
  double sum = 0.0;
  for (std::size_t n = 0; n <= length; ++n) {
    const double t = double(n) - centre;
    const double x = 2.0 * cutoff * t;
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double r = t / centre;
    const double window = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    h[n] = 2.0 * cutoff * sinc * window;
    sum += h[n];
  }
  for (double& v : h) v /= sum;
  return h;
}

}  // namespace

struct FftResampler::Impl {
  std::size_t chunk_in = 0;   // input frames per call
  std::size_t chunk_out = 0;  // output frames per call
  std::size_t kept_bins = 0;  // spectrum bins carried from input to output
  std::size_t delay = 0;      // filter group delay in input frames

  // Filter response per kept bin, with the inverse transform's scale folded in.
  std::vector<std::complex<float>> filter;
  // What the last chunk's filtered signal spills into the next chunk.
  std::vector<float> tail;

  FftwBuffer<float> time_in;             // 2 * chunk_in real
  FftwBuffer<fftwf_complex> spec_in;     // chunk_in + 1 bins
  FftwBuffer<fftwf_complex> spec_out;    // chunk_out + 1 bins
  FftwBuffer<float> time_out;            // 2 * chunk_out real
  Plan forward;
  Plan inverse;
};

Result<FftResampler> FftResampler::create(std::uint32_t from_rate, std::uint32_t to_rate,
                                          std::size_t requested_chunk) {
  if (from_rate == 0 || to_rate == 0) {
    return tavi_voice::failf(
        "Input and output sample rates must both be > 0. Provided input: {}, provided output: {}",
        from_rate, to_rate);
  }
  const std::uint64_t lo = std::min(from_rate, to_rate), hi = std::max(from_rate, to_rate);
  if (hi > lo * kMaxRateRatio) {
    return tavi_voice::failf("cannot resample from {} Hz to {} Hz: the rates are more than {} times apart",
                             from_rate, to_rate, kMaxRateRatio);
  }
  const std::uint64_t g = std::gcd(from_rate, to_rate);
  const std::uint64_t m = from_rate / g, l = to_rate / g;
  // The chunk is a whole number of rate periods; the quotient and the ceiling
  // are taken in f32 and saturate on conversion.
  const float periods = std::ceil(float(requested_chunk) / float(m));
  const std::uint64_t w = !(periods > 0.0f) ? 0
                          : periods >= 18446744073709551616.0f ? UINT64_MAX
                                                               : std::uint64_t(periods);
  if (w == 0) {
    return tavi_voice::failf("cannot resample from {} Hz to {} Hz in chunks of {} frames", from_rate,
                             to_rate, requested_chunk);
  }
  if (w > kMaxChunkFrames / m || w > kMaxChunkFrames / l) {
    return tavi_voice::failf(
        "cannot resample from {} Hz to {} Hz: the rates have too small a common divisor ({}), "
        "which would need chunks of more than {} frames",
        from_rate, to_rate, g, kMaxChunkFrames);
  }

  auto impl = std::make_unique<Impl>();
  impl->chunk_in = std::size_t(w * m);
  impl->chunk_out = std::size_t(w * l);
  const std::size_t n_in = impl->chunk_in, n_out = impl->chunk_out;

  // The filter runs at the input rate and stops every frequency the output
  // cannot hold. Its length is at most one chunk, so a chunk's filtered
  // signal fits into the transform of twice the chunk without wrapping round.
  const double nyquist = 0.5 * std::min(1.0, double(l) / double(m));  // cycles per input sample
  const double wanted = std::ceil(kLengthTimesWidth / (kTargetWidth * nyquist));
  std::size_t length = std::min<std::size_t>(std::size_t(wanted), n_in);
  length -= length % 2;
  const double width = kLengthTimesWidth / double(length);
  const double cutoff = nyquist - width / 2.0;
  tavi_voice::ensure(length >= 2 && cutoff > 0.0, "resampler filter has no pass band");
  impl->delay = length / 2;
  impl->kept_bins = std::min(n_in, n_out);  // the bin at the lower Nyquist is in the stop band

  impl->time_in.reset(fftwf_alloc_real(2 * n_in));
  impl->spec_in.reset(fftwf_alloc_complex(n_in + 1));
  impl->spec_out.reset(fftwf_alloc_complex(n_out + 1));
  impl->time_out.reset(fftwf_alloc_real(2 * n_out));
  if (!impl->time_in || !impl->spec_in || !impl->spec_out || !impl->time_out) {
    return tavi_voice::failf("cannot allocate the buffers to resample from {} Hz to {} Hz", from_rate,
                             to_rate);
  }
  {
    std::lock_guard lock(planner_mutex());
    impl->forward.reset(fftwf_plan_dft_r2c_1d(int(2 * n_in), impl->time_in.get(),
                                              impl->spec_in.get(), FFTW_ESTIMATE));
    impl->inverse.reset(fftwf_plan_dft_c2r_1d(int(2 * n_out), impl->spec_out.get(),
                                              impl->time_out.get(), FFTW_ESTIMATE));
  }
  if (!impl->forward || !impl->inverse) {
    return tavi_voice::failf("cannot plan the transforms to resample from {} Hz to {} Hz", from_rate,
                             to_rate);
  }

  // The filter's spectrum, through the same forward transform. Trigonometric
  // interpolation of a period of 2 * n_in samples onto 2 * n_out points takes
  // the inverse transform's sum divided by 2 * n_in.
  const std::vector<double> taps = lowpass_taps(length, cutoff);
  std::fill_n(impl->time_in.get(), 2 * n_in, 0.0f);
  for (std::size_t n = 0; n < taps.size(); ++n) impl->time_in[n] = float(taps[n]);
  fftwf_execute(impl->forward.get());
  const float scale = float(1.0 / (2.0 * double(n_in)));
  impl->filter.resize(impl->kept_bins);
  for (std::size_t b = 0; b < impl->kept_bins; ++b) {
    impl->filter[b] = std::complex<float>(impl->spec_in[b][0], impl->spec_in[b][1]) * scale;
  }
  impl->tail.assign(n_out, 0.0f);
  return FftResampler(std::move(impl));
}

FftResampler::FftResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

std::size_t FftResampler::chunk_in() const { return impl_->chunk_in; }
std::size_t FftResampler::chunk_out() const { return impl_->chunk_out; }
std::size_t FftResampler::delay_frames() const { return impl_->delay; }

Result<void> FftResampler::process(std::span<const float> input, std::span<float> output) {
  Impl& s = *impl_;
  const std::size_t n_in = s.chunk_in, n_out = s.chunk_out;
  if (input.size() < n_in) {
    return tavi_voice::failf("resampler input holds {} frames, fewer than its chunk of {}",
                             input.size(), n_in);
  }
  if (output.size() < n_out) {
    return tavi_voice::failf("resampler output holds {} frames, fewer than its chunk of {}",
                             output.size(), n_out);
  }

  std::copy_n(input.data(), n_in, s.time_in.get());
  std::fill_n(s.time_in.get() + n_in, n_in, 0.0f);
  fftwf_execute(s.forward.get());

  for (std::size_t b = 0; b < s.kept_bins; ++b) {
    // Written out: the library's complex product takes a slow NaN-recovery path.
    const float xr = s.spec_in[b][0], xi = s.spec_in[b][1];
    const float hr = s.filter[b].real(), hi = s.filter[b].imag();
    s.spec_out[b][0] = xr * hr - xi * hi;
    s.spec_out[b][1] = xr * hi + xi * hr;
  }
  for (std::size_t b = s.kept_bins; b <= n_out; ++b) {
    s.spec_out[b][0] = 0.0f;
    s.spec_out[b][1] = 0.0f;
  }
  fftwf_execute(s.inverse.get());

  const float* z = s.time_out.get();
  for (std::size_t k = 0; k < n_out; ++k) {
    output[k] = z[k] + s.tail[k];
    s.tail[k] = z[n_out + k];
  }
  return {};
}

}  // namespace cortts
