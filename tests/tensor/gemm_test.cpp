// Matrix products at every instruction-set level this processor has, against
// double-precision loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "tensor/blas.h"
#include "tensor/cpu.h"
#include "tensor/ops.h"
#include "tensor/sgemm.h"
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

const Layout kLayouts[] = {{false, 0}, {false, 3}, {true, 0}, {true, 5}};

void check_gemm_shapes(std::span<const Shape3> shapes) {
  for_each_isa([&](Isa) {
    for (const Shape3& s : shapes)
      for (Layout la : kLayouts)
        for (Layout lb : kLayouts)
          for (float beta : {0.0f, 1.0f, 0.5f}) check_gemm(s, la, lb, beta);
  });
}

// Remainders against every block size (6, 8, 12, 16 rows; 8, 16, 64 lanes),
// and single rows or columns.
TEST(Gemm, MatchesReferenceAtEveryLevel) {
  const Shape3 shapes[] = {{2, 2, 1},   {3, 5, 7},  {16, 33, 65}, {17, 65, 31}, {7, 100, 9},
                           {13, 1, 20}, {1, 29, 20}, {40, 130, 3}, {6, 64, 2},   {12, 32, 5},
                           {8, 48, 4},  {31, 17, 16}};
  check_gemm_shapes(shapes);
}

// The decoder's own shapes, long sums, and rows 4 KiB apart.
TEST(GemmSlowTest, LargeShapesMatchReferenceAtEveryLevel) {
  const Shape3 shapes[] = {{16, 384, 128}, {1536, 16, 25}, {64, 97, 38}, {25, 31, 600},
                           {5, 43, 1024}};
  check_gemm_shapes(shapes);
}

TEST(GemmSlowTest, SplitOverComputeThreadsMatchesReference) {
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

// C = A * B + beta * C with B stored as T gives bit for bit what B's f32
// values give: the tiles read a 16-bit weight where they broadcast it, the
// copies widen it, BLAS reads it widened in its own layout.
template <class T>
void check_half_gemm(const Shape3& s, Layout la, Layout lb, float beta) {
  SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << " a.trans " << la.trans
                                  << " b.trans " << lb.trans << " pad " << lb.pad << " beta "
                                  << beta);
  std::vector<float> sa, sb;
  const Mat a = place(sa, s.m, s.k, la, 11 * s.m + s.k);
  const Mat b = place(sb, s.k, s.n, lb, 13 * s.n + s.k);
  const test::Rounded<T> half = test::rounded<T>(sb);
  const std::size_t ldc = s.n + 2;
  const std::vector<float> c0 = random_values(s.m * ldc, 7);
  std::vector<float> want = c0, got = c0;
  ASSERT_TRUE(detail::gemm(a, Mat{half.values.data(), b.rows, b.cols, b.rs, b.cs}, want.data(),
                           ldc, beta));
  ASSERT_TRUE(detail::gemm(a, detail::MatOf<T>{half.elements.data(), b.rows, b.cols, b.rs, b.cs},
                           got.data(), ldc, beta));
  ASSERT_EQ(test::bit_patterns(got), test::bit_patterns(want));
}

void check_half_gemm_shapes(std::span<const Shape3> shapes, int threads) {
  const int saved = num_threads();
  set_num_threads(threads);
  for_each_isa([&](Isa) {
    for (const Shape3& s : shapes)
      for (Layout la : {Layout{false, 1}, Layout{true, 0}})
        for (Layout lb : kLayouts)
          for (float beta : {0.0f, 1.0f}) {
            check_half_gemm<F16>(s, la, lb, beta);
            check_half_gemm<BF16>(s, la, lb, beta);
          }
  });
  set_num_threads(saved);
}

TEST(Gemm, HalfWeightsGiveTheF32ResultsBitForBit) {
  const Shape3 shapes[] = {{2, 2, 1},   {3, 5, 7},  {17, 65, 31}, {7, 100, 9}, {13, 1, 20},
                           {1, 29, 20}, {6, 64, 2}, {31, 17, 16}};
  check_half_gemm_shapes(shapes, 1);
}

// The large shapes on one thread, then the shared ones on four.
TEST(GemmSlowTest, HalfWeightsOfLargeShapesGiveTheF32ResultsBitForBit) {
  const Shape3 single[] = {{16, 384, 128}, {1536, 16, 25}, {25, 31, 600}, {5, 43, 1024}};
  const Shape3 shared[] = {{200, 40, 150}, {20, 700, 80}, {16, 600, 128}, {6, 2000, 128}};
  check_half_gemm_shapes(single, 1);
  check_half_gemm_shapes(shared, 4);
}

}  // namespace
}  // namespace tensor
