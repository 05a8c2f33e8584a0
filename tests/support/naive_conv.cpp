/*
 * Computes plain and transposed one-dimensional convolution over flat [batch, channels, time]
 * float arrays, summing in double. Each function first works out the output length, sizes the
 * result from it and reports it through out_len. Groups split the input and output channels into
 * equal blocks, and a block sees only the channels of its own group.
 */
#include "tests/support/naive_conv.h"

namespace tensor::test {

std::vector<double> naive_conv1d(std::span<const float> x, ConvDims xd, std::span<const float> w,
                                 std::size_t out_channels, std::size_t kernel,
                                 std::span<const float> bias, std::size_t stride,
                                 std::size_t dilation, std::size_t groups, std::size_t* out_len) {
  const std::size_t cg = xd.channels / groups, og = out_channels / groups;
  // The span of input frames that one output frame covers: kernel 3 with dilation 2 gives
  // (3-1)*2+1 = 5.
  const std::size_t reach = (kernel - 1) * dilation + 1;
  // Only full windows count, since there is no padding: time 8, reach 5 and stride 2 give
  // (8-5)/2+1 = 2 frames. An input shorter than reach gives 0 rather than an unsigned wraparound.
  const std::size_t n = xd.time >= reach ? (xd.time - reach) / stride + 1 : 0;
  std::vector<double> y(xd.batch * out_channels * n);
  for (std::size_t b = 0; b < xd.batch; ++b)
    for (std::size_t o = 0; o < out_channels; ++o)
      for (std::size_t t = 0; t < n; ++t) {
        double acc = bias.empty() ? 0.0 : bias[o];
        // Output channel o belongs to group o / og, so it reads only that group's cg input
        // channels, starting at g * cg.
        const std::size_t g = o / og;
        for (std::size_t c = 0; c < cg; ++c)
          for (std::size_t j = 0; j < kernel; ++j)
            acc += double(w[(o * cg + c) * kernel + j]) *
                   x[(b * xd.channels + g * cg + c) * xd.time + t * stride + j * dilation];
        y[(b * out_channels + o) * n + t] = acc;
      }
  *out_len = n;
  return y;
}

std::vector<double> naive_conv_transpose1d(std::span<const float> x, ConvDims xd,
                                           std::span<const float> w, std::size_t out_channels,
                                           std::size_t kernel, std::span<const float> bias,
                                           std::size_t stride, std::size_t groups,
                                           std::size_t* out_len) {
  const std::size_t cg = xd.channels / groups, og = out_channels / groups;
  // Each input frame t spreads kernel values from frame t*stride on: time 4, stride 2 and kernel 3
  // give 3*2+3 = 9 frames. The time == 0 case keeps time - 1 from wrapping.
  const std::size_t n = xd.time == 0 ? 0 : (xd.time - 1) * stride + kernel;
  // Starts at zero because the loop below adds into it with +=, and overlapping kernel windows add
  // to the same frame.
  std::vector<double> y(xd.batch * out_channels * n, 0.0);
  for (std::size_t b = 0; b < xd.batch; ++b)
    for (std::size_t c = 0; c < xd.channels; ++c) {
      // Input channel c feeds only the og output channels of its group g, which start at g * og.
      const std::size_t g = c / cg;
      for (std::size_t oo = 0; oo < og; ++oo) {
        const std::size_t o = g * og + oo;
        for (std::size_t t = 0; t < xd.time; ++t)
          for (std::size_t j = 0; j < kernel; ++j)
            y[(b * out_channels + o) * n + t * stride + j] +=
                double(x[(b * xd.channels + c) * xd.time + t]) * w[(c * og + oo) * kernel + j];
      }
    }
  // The bias is added after the scatter so each output frame gets it once, not once per input
  // frame that reaches it.
  if (!bias.empty()) {
    for (std::size_t b = 0; b < xd.batch; ++b)
      for (std::size_t o = 0; o < out_channels; ++o)
        for (std::size_t t = 0; t < n; ++t) y[(b * out_channels + o) * n + t] += bias[o];
  }
  *out_len = n;
  return y;
}

}  // namespace tensor::test
