// Naive one-pass convolutions over flat, compact [batch, channels, time]
// arrays: the references that the tensor library's convolutions and the
// codec's streaming layers are checked against. Sums are kept in double.
//
//   std::size_t n = 0;
//   std::vector<double> y = naive_conv1d(x, {1, 3, 8}, w, 4, 3, bias, 1, 1, 1, &n);
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tensor::test {

struct ConvDims {
  std::size_t batch, channels, time;
};

// Without padding: y[b, o, t] = bias[o] + sum w[o, c, j] x[b, g*Cg + c, t*stride + j*dilation]
// with w [out_channels, channels / groups, kernel]; an empty bias is none.
// Sets *out_len to the output frames (0 when the input is shorter than the
// kernel's reach).
std::vector<double> naive_conv1d(std::span<const float> x, ConvDims xd, std::span<const float> w,
                                 std::size_t out_channels, std::size_t kernel,
                                 std::span<const float> bias, std::size_t stride,
                                 std::size_t dilation, std::size_t groups, std::size_t* out_len);

// Transposed: y[b, o, t*stride + j] += x[b, c, t] w[c, o - group start, j], plus bias[o],
// with w [channels, out_channels / groups, kernel]; all (time - 1) * stride +
// kernel frames, written to *out_len.
std::vector<double> naive_conv_transpose1d(std::span<const float> x, ConvDims xd,
                                           std::span<const float> w, std::size_t out_channels,
                                           std::size_t kernel, std::span<const float> bias,
                                           std::size_t stride, std::size_t groups,
                                           std::size_t* out_len);

}  // namespace tensor::test
