// Products and convolutions at every instruction-set level this processor
// has, against double-precision loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tensor/blas.h"
#include "tensor/cpu.h"
#include "tensor/ops.h"
#include "tensor/sgemm.h"
#include "tests/support/fake_weights.h"
#include "tests/support/isa_levels.h"

namespace tensor {
namespace {

using detail::Isa;
using test::for_each_isa;
using test::random_values;
using detail::Mat;

// Relative to the sum of |a_ik * b_kj|: float accumulation over k terms in
// any order stays well within k * 2^-24 of it; the products here have
// k <= 600.
constexpr double kTolerance = 1e-5;

// A matrix of rows x cols stored with the given layout inside `store`:
// row-major with padded rows, or transposed (column-major) with padding.
struct Layout {
  bool trans;
  std::size_t pad;
};

Mat place(std::vector<float>& store, std::size_t rows, std::size_t cols, Layout l,
          std::uint64_t seed) {
  const std::size_t inner = l.trans ? rows : cols, outer = l.trans ? cols : rows;
  const std::size_t ld = inner + l.pad;
  store = random_values(std::max<std::size_t>(outer * ld, 1), seed);
  return l.trans ? Mat{store.data(), rows, cols, 1, ld} : Mat{store.data(), rows, cols, ld, 1};
}

float at(const Mat& m, std::size_t i, std::size_t j) { return m.p[i * m.rs + j * m.cs]; }

struct Shape3 {
  std::size_t m, n, k;
};

// C = A * B + beta * C through detail::gemm, against the double-precision sum.
void check_gemm(const Shape3& s, Layout la, Layout lb, float beta) {
  SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << " a.trans " << la.trans
                                  << " pad " << la.pad << " b.trans " << lb.trans << " pad "
                                  << lb.pad << " beta " << beta);
  std::vector<float> sa, sb;
  const Mat a = place(sa, s.m, s.k, la, 11 * s.m + s.k);
  const Mat b = place(sb, s.k, s.n, lb, 13 * s.n + s.k);
  const std::size_t ldc = s.n + 2;
  std::vector<float> c = random_values(s.m * ldc, 7);
  const std::vector<float> c0 = c;
  if (beta == 0.0f)
    for (std::size_t i = 0; i < s.m; ++i)
      for (std::size_t j = 0; j < s.n; ++j) c[i * ldc + j] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(detail::gemm(a, b, c.data(), ldc, beta));
  for (std::size_t i = 0; i < s.m; ++i) {
    for (std::size_t j = 0; j < s.n; ++j) {
      double want = 0.0, mag = 0.0;
      for (std::size_t k = 0; k < s.k; ++k) {
        const double p = double(at(a, i, k)) * double(at(b, k, j));
        want += p;
        mag += std::abs(p);
      }
      if (beta != 0.0f) want += double(beta) * c0[i * ldc + j];
      mag += std::abs(double(beta) * c0[i * ldc + j]);
      ASSERT_NEAR(c[i * ldc + j], want, kTolerance * (mag + 1e-30)) << "at " << i << ", " << j;
    }
    // The padding between rows is left alone.
    ASSERT_EQ(c[i * ldc + s.n], c0[i * ldc + s.n]);
    ASSERT_EQ(c[i * ldc + s.n + 1], c0[i * ldc + s.n + 1]);
  }
}

TEST(Gemm, MatchesReferenceAtEveryLevel) {
  // Remainders against every block size (6, 8, 12, 16 rows; 8, 16, 64
  // lanes), the decoder's own shapes, and single rows or columns.
  const Shape3 shapes[] = {{2, 2, 1},    {3, 5, 7},    {16, 384, 128}, {16, 33, 65},
                           {17, 65, 31}, {7, 100, 9},  {1536, 16, 25}, {64, 97, 38},
                           {13, 1, 20},  {1, 29, 20},  {25, 31, 600},  {40, 130, 3},
                           {6, 64, 2},   {12, 32, 5},  {8, 48, 4},     {31, 17, 16},
                           {5, 43, 1024}};  // rows 4 KiB apart
  const Layout layouts[] = {{false, 0}, {false, 3}, {true, 0}, {true, 5}};
  for_each_isa([&](Isa) {
    for (const Shape3& s : shapes)
      for (Layout la : layouts)
        for (Layout lb : layouts)
          for (float beta : {0.0f, 1.0f, 0.5f}) check_gemm(s, la, lb, beta);
  });
}

TEST(Gemm, SplitOverComputeThreadsMatchesReference) {
  const int saved = num_threads();
  set_num_threads(4);
  // Split by rows, by lanes, and by rows of a transposed block.
  const Shape3 shapes[] = {{200, 40, 150}, {20, 700, 80}, {16, 600, 128}};
  for_each_isa([&](Isa) {
    for (const Shape3& s : shapes)
      for (Layout lb : {Layout{false, 0}, Layout{true, 0}})
        for (float beta : {0.0f, 1.0f}) check_gemm(s, {false, 1}, lb, beta);
  });
  set_num_threads(saved);
}

// ---- Convolutions ----

struct ConvCase {
  std::size_t batch, in, out, kernel, frames, stride, dilation, groups;
  bool bias;
  bool time_major;  // the input is a [batch, time, channels] tensor seen through a transpose
};

Tensor conv_input(const ConvCase& c, std::uint64_t seed) {
  if (!c.time_major) return test::random_tensor({c.batch, c.in, c.frames}, seed);
  return test::random_tensor({c.batch, c.frames, c.in}, seed).transpose(1, 2).value();
}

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
  for_each_isa([&](Isa) {
    for (const ConvCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "in " << c.in << " out " << c.out << " k " << c.kernel
                                      << " T " << c.frames << " stride " << c.stride << " dil "
                                      << c.dilation << " groups " << c.groups);
      const std::size_t cg = c.in / c.groups, og = c.out / c.groups;
      const Tensor x = conv_input(c, 3);
      const Tensor w = test::random_tensor({c.out, cg, c.kernel}, 4);
      const std::optional<Tensor> bias =
          c.bias ? std::optional<Tensor>(test::random_tensor({c.out}, 5)) : std::nullopt;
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
      const std::size_t cg = c.in / c.groups, og = c.out / c.groups;
      const Tensor x = conv_input(c, 6);
      const Tensor w = test::random_tensor({c.in, og, c.kernel}, 7);
      const std::optional<Tensor> bias =
          c.bias ? std::optional<Tensor>(test::random_tensor({c.out}, 8)) : std::nullopt;
      const std::size_t tout = (c.frames - 1) * c.stride + c.kernel;
      const Tensor got = conv_transpose1d(x, w, bias, c.stride, c.groups).value();
      const std::vector<float> xv = x.to_vec(), wv = w.to_vec();
      std::vector<double> want(c.batch * c.out * tout, 0.0), mag(want.size(), 0.0);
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
                const std::size_t oc = (ci / cg) * og + o;
                const double p =
                    double(xv[(b * c.in + ci) * c.frames + t]) * wv[(ci * og + o) * c.kernel + j];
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
