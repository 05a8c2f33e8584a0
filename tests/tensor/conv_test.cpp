// Convolutions at every instruction-set level this processor has, against
// double-precision loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "tensor/cpu.h"
#include "tensor/ops.h"
#include "tests/support/fake_weights.h"
#include "tests/support/isa_levels.h"

namespace tensor {
namespace {

using detail::Isa;
using test::for_each_isa;

// Relative to the sum of the magnitudes of an output's terms: float
// accumulation over n terms in any order stays well within n * 2^-24 of it;
// the outputs here have a few hundred terms at most.
constexpr double kTolerance = 1e-5;

// Describes one convolution shape. The same struct serves both tests, which read kernel, stride,
// dilation and groups in their own ways. The transposed test ignores dilation.
struct ConvCase {
  std::size_t batch, in, out, kernel, frames, stride, dilation, groups;
  bool bias;
  bool time_major;  // the input is a [batch, time, channels] tensor seen through a transpose
};

// In the time_major case the tensor is made as [batch, frames, in] and then transposed, so the
// kernel sees a non-contiguous input of logical shape [batch, in, frames]. The references index
// to_vec() in that logical order.
Tensor conv_input(const ConvCase& c, std::uint64_t seed) {
  if (!c.time_major) return test::random_tensor({c.batch, c.in, c.frames}, seed);
  return test::random_tensor({c.batch, c.frames, c.in}, seed).transpose(1, 2).value();
}

// The tolerance scales with each output's sum of term magnitudes, not with its value, so outputs
// near zero from cancelling terms are still judged fairly. The 1e-30 keeps the bound from being
// exactly zero.
void expect_close(const Tensor& got, const Shape& shape, const std::vector<double>& want,
                  const std::vector<double>& mag) {
  ASSERT_EQ(got.shape(), shape);
  const std::vector<float> v = got.to_vec();
  for (std::size_t i = 0; i < v.size(); ++i)
    ASSERT_NEAR(v[i], want[i], kTolerance * (mag[i] + 1e-30)) << "at " << i;
}

TEST(Conv, Conv1dMatchesReferenceAtEveryLevel) {
  const ConvCase cases[] = {
      {1, 128, 256, 3, 18, 1, 1, 1, true, false},   // the decoder's shapes
      {1, 16, 32, 1, 1920, 1, 1, 1, true, false},
      {1, 32, 1, 3, 1922, 1, 1, 1, true, false},
      {2, 6, 10, 3, 37, 1, 1, 1, false, false},     // remainders, batches
      {1, 7, 13, 7, 70, 1, 3, 1, true, false},      // dilation
      {2, 8, 12, 4, 41, 2, 1, 1, true, false},      // stride
      {1, 8, 12, 3, 33, 3, 2, 4, true, false},      // stride, dilation and groups
      {1, 12, 6, 5, 29, 1, 1, 3, false, false},     // groups
      {2, 9, 9, 4, 23, 1, 2, 9, true, false},       // depthwise
      {1, 10, 17, 3, 50, 1, 1, 1, true, true},      // strided input
      {1, 10, 17, 1, 50, 1, 1, 1, false, true},
      {1, 4, 5, 6, 5, 1, 1, 1, true, false},        // shorter than the kernel's reach
  };
  // The whole case list runs once per instruction-set level, so a fault in any one code path fails
  // here.
  for_each_isa([&](Isa) {
    for (const ConvCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "in " << c.in << " out " << c.out << " k " << c.kernel
                                      << " T " << c.frames << " stride " << c.stride << " dil "
                                      << c.dilation << " groups " << c.groups);
      // Input and output channels per group. For example, 12 in, 6 out and 3 groups give cg 4 and
      // og 2.
      const std::size_t cg = c.in / c.groups, og = c.out / c.groups;
      const Tensor x = conv_input(c, 3);
      const Tensor w = test::random_tensor({c.out, cg, c.kernel}, 4);
      const std::optional<Tensor> bias =
          c.bias ? std::optional<Tensor>(test::random_tensor({c.out}, 5)) : std::nullopt;
      // The span of input one output reads. For example, kernel 7 with dilation 3 reaches 19
      // frames, so 70 frames at stride 1 give 52 outputs. The last case (kernel 6, 5 frames) gives
      // 0, which checks an empty [1, 5, 0] result.
      const std::size_t reach = c.dilation * (c.kernel - 1) + 1;
      const std::size_t tout = c.frames >= reach ? (c.frames - reach) / c.stride + 1 : 0;
      const Tensor got = conv1d(x, w, bias, c.stride, c.dilation, c.groups).value();
      const std::vector<float> xv = x.to_vec(), wv = w.to_vec();
      std::vector<double> want(c.batch * c.out * tout), mag(want.size());
      for (std::size_t b = 0; b < c.batch; ++b)
        for (std::size_t o = 0; o < c.out; ++o)
          for (std::size_t t = 0; t < tout; ++t) {
            const std::size_t i = (b * c.out + o) * tout + t;
            want[i] = bias ? bias->to_vec()[o] : 0.0;
            mag[i] = std::abs(want[i]);
            for (std::size_t ci = 0; ci < cg; ++ci)
              for (std::size_t j = 0; j < c.kernel; ++j) {
                // Output channel o belongs to group o / og, whose inputs start at channel (o / og)
                // * cg. For example, with og 2 and cg 4, o = 5 reads input channels 8 to 11.
                const double p = double(wv[(o * cg + ci) * c.kernel + j]) *
                                 xv[(b * c.in + (o / og) * cg + ci) * c.frames + t * c.stride +
                                    j * c.dilation];
                want[i] += p;
                mag[i] += std::abs(p);
              }
          }
      expect_close(got, {c.batch, c.out, tout}, want, mag);
    }
  });
}

TEST(Conv, ConvTranspose1dMatchesReferenceAtEveryLevel) {
  const ConvCase cases[] = {
      {1, 256, 128, 12, 16, 6, 1, 1, true, false},  // the decoder's shapes
      {1, 64, 32, 8, 480, 4, 1, 1, true, false},
      {2, 7, 5, 3, 11, 2, 1, 1, false, false},      // remainders, batches
      {1, 6, 9, 4, 13, 3, 1, 3, true, false},       // groups
      {2, 8, 8, 4, 10, 2, 1, 8, true, false},       // depthwise
      {1, 5, 3, 2, 9, 4, 1, 1, true, false},        // stride beyond the kernel: gaps
      {1, 10, 6, 4, 20, 2, 1, 1, false, true},      // strided input
  };
  for_each_isa([&](Isa) {
    for (const ConvCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "in " << c.in << " out " << c.out << " k " << c.kernel
                                      << " T " << c.frames << " stride " << c.stride
                                      << " groups " << c.groups);
      // Here the weight is [in, og, kernel], the transposed layout, so og sets its middle
      // dimension.
      const std::size_t cg = c.in / c.groups, og = c.out / c.groups;
      const Tensor x = conv_input(c, 6);
      const Tensor w = test::random_tensor({c.in, og, c.kernel}, 7);
      const std::optional<Tensor> bias =
          c.bias ? std::optional<Tensor>(test::random_tensor({c.out}, 8)) : std::nullopt;
      // Full output length with no padding. For example, 16 frames at stride 6 with kernel 12 give
      // 15 * 6 + 12 = 102.
      const std::size_t tout = (c.frames - 1) * c.stride + c.kernel;
      const Tensor got = conv_transpose1d(x, w, bias, c.stride, c.groups).value();
      const std::vector<float> xv = x.to_vec(), wv = w.to_vec();
      std::vector<double> want(c.batch * c.out * tout, 0.0), mag(want.size(), 0.0);
      // Every output starts at its bias. In the gap case (stride 4, kernel 2, 9 frames, 34
      // outputs), positions 2 and 3 of each stride of 4 receive nothing else.
      for (std::size_t b = 0; b < c.batch; ++b) {
        for (std::size_t o = 0; o < c.out; ++o)
          for (std::size_t t = 0; t < tout; ++t) {
            want[(b * c.out + o) * tout + t] = bias ? bias->to_vec()[o] : 0.0;
            mag[(b * c.out + o) * tout + t] = std::abs(want[(b * c.out + o) * tout + t]);
          }
        for (std::size_t ci = 0; ci < c.in; ++ci)
          for (std::size_t o = 0; o < og; ++o)
            for (std::size_t t = 0; t < c.frames; ++t)
              for (std::size_t j = 0; j < c.kernel; ++j) {
                // Input channel ci scatters only into the outputs of its own group.
                const std::size_t oc = (ci / cg) * og + o;
                const double p =
                    double(xv[(b * c.in + ci) * c.frames + t]) * wv[(ci * og + o) * c.kernel + j];
                // Each input frame t adds into outputs t * stride through t * stride + kernel - 1.
                // Where the stride is shorter than the kernel, these windows overlap and sum.
                want[(b * c.out + oc) * tout + t * c.stride + j] += p;
                mag[(b * c.out + oc) * tout + t * c.stride + j] += std::abs(p);
              }
      }
      expect_close(got, {c.batch, c.out, tout}, want, mag);
    }
  });
}

}  // namespace
}  // namespace tensor
