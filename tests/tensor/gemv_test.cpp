// The matrix-vector kernels at every vector level this processor has, the
// compute pool, and one-position attention, against naive double-precision
// references.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/blas.h"
#include "tensor/cpu.h"
#include "tensor/gemv.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"
#include "tests/support/fake_weights.h"
#include "tests/support/isa_levels.h"

namespace tensor {
namespace {

using detail::Isa;
using test::for_each_isa;
using test::random_values;
using detail::Mat;
using test::random_tensor;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

class IsaAndThreads {
 public:
  IsaAndThreads() : threads_(num_threads()) {}
  ~IsaAndThreads() {
    detail::force_isa(detail::best_isa());
    set_num_threads(threads_);
  }

 private:
  int threads_;
};

// A float sum of n products stays within n units of rounding of the sum of
// their magnitudes.
double tolerance(std::size_t n, double magnitude) {
  return double(n + 2) * std::numeric_limits<float>::epsilon() * magnitude + 1e-30;
}

// C = A * B + beta * C in doubles, with the bound each entry must meet.
struct Reference {
  std::vector<double> value, bound;
};

Reference naive(const Mat& a, const Mat& b, const std::vector<float>& c, std::size_t ldc,
                float beta) {
  Reference r;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.cols; ++j) {
      double sum = 0, mag = 0;
      for (std::size_t k = 0; k < a.cols; ++k) {
        const double p = double(a.p[i * a.rs + k * a.cs]) * b.p[k * b.rs + j * b.cs];
        sum += p;
        mag += std::abs(p);
      }
      if (beta != 0.0f) {
        sum += double(beta) * c[i * ldc + j];
        mag += std::abs(double(beta) * c[i * ldc + j]);
      }
      r.value.push_back(sum);
      r.bound.push_back(tolerance(a.cols, mag));
    }
  return r;
}

struct ProductCase {
  const char* what;
  std::size_t M, K, N;
  // Element strides of A (M x K) and B (K x N) inside buffers of their own.
  std::size_t a_rs, a_cs, b_rs, b_cs;
  std::size_t ldc;
};

// Sizes cross the vector widths (8, 16), the four-row groups, the column
// blocks (64, 128) and chunks (1024), with remainders everywhere.
const ProductCase PRODUCTS[] = {
    // A linear layer: one row against the transposed weight [N, K].
    {"row x weight^T", 1, 37, 29, 37, 1, 1, 37, 29},
    {"row x weight^T, wide", 1, 1000, 131, 1000, 1, 1, 1000, 131},
    {"row x weight^T, padded rows", 1, 33, 9, 33, 1, 1, 40, 9},
    {"strided row x weight^T", 1, 21, 7, 0, 3, 1, 21, 7},
    {"broadcast row x weight^T", 1, 21, 7, 0, 0, 1, 21, 7},
    {"one input", 1, 1, 45, 1, 1, 1, 1, 45},
    // The axpy form: one row against a row-major [K, N].
    {"row x matrix", 1, 23, 150, 23, 1, 150, 1, 150},
    {"row x matrix, padded", 1, 19, 77, 19, 1, 90, 1, 77},
    {"strided row x matrix", 1, 18, 300, 0, 2, 300, 1, 300},
    {"row x wide matrix", 1, 9, 1100, 9, 1, 1100, 1, 1100},
    {"row x column", 1, 50, 1, 50, 1, 1, 1, 1},
    {"row x strided column", 1, 50, 1, 50, 1, 3, 1, 1},
    // One column out: a row-major A, or a transposed one.
    {"matrix x column", 70, 45, 1, 45, 1, 1, 1, 1},
    {"matrix x strided column, spaced output", 70, 45, 1, 50, 1, 2, 1, 3},
    {"transposed matrix x column", 130, 17, 1, 1, 130, 1, 1, 1},
    {"transposed matrix x column, spaced output", 67, 20, 1, 1, 70, 4, 1, 2},
    // Neither operand has a unit stride: the general path still answers.
    {"row x scattered matrix", 1, 9, 11, 9, 1, 2, 30, 11},
    {"scattered matrix x column", 12, 9, 1, 2, 30, 1, 1, 1},
};

std::size_t extent(std::size_t rows, std::size_t cols, std::size_t rs, std::size_t cs) {
  return (rows - 1) * rs + (cols - 1) * cs + 1;
}

TEST(Gemv, ProductsMatchNaiveAtEveryLevelAndThreadCount) {
  IsaAndThreads restore;
  for (Isa level : test::isa_levels()) {
    ASSERT_TRUE(detail::force_isa(level));
    for (int threads : {1, 4}) {
      set_num_threads(threads);
      for (const ProductCase& pc : PRODUCTS) {
        for (float beta : {0.0f, 0.5f}) {
          SCOPED_TRACE(testing::Message() << pc.what << ", " << detail::isa_name(level) << ", "
                                          << threads << " threads, beta " << beta);
          const auto av = random_values(extent(pc.M, pc.K, pc.a_rs, pc.a_cs), 1);
          const auto bv = random_values(extent(pc.K, pc.N, pc.b_rs, pc.b_cs), 2);
          const Mat a{av.data(), pc.M, pc.K, pc.a_rs, pc.a_cs};
          const Mat b{bv.data(), pc.K, pc.N, pc.b_rs, pc.b_cs};
          // Fresh output is garbage: beta 0 must overwrite it, NaN included.
          std::vector<float> c = beta == 0.0f ? std::vector<float>(pc.M * pc.ldc, NaN)
                                              : random_values(pc.M * pc.ldc, 3);
          const Reference want = naive(a, b, c, pc.ldc, beta);
          ASSERT_TRUE(detail::gemm(a, b, c.data(), pc.ldc, beta));
          for (std::size_t i = 0; i < pc.M; ++i)
            for (std::size_t j = 0; j < pc.N; ++j)
              ASSERT_NEAR(c[i * pc.ldc + j], want.value[i * pc.N + j], want.bound[i * pc.N + j])
                  << "at " << i << ", " << j;
        }
      }
    }
  }
}

TEST(Gemv, KernelsHandleEmptyAndSharedProducts) {
  IsaAndThreads restore;
  for (Isa level : test::isa_levels()) {
    ASSERT_TRUE(detail::force_isa(level));
    SCOPED_TRACE(detail::isa_name(level));
    // No input: the sums are 0, and beta still scales.
    std::vector<float> y{NaN, 2.0f};
    detail::gemv_dot<float>(nullptr, 0, 1, 0, nullptr, y.data(), 1, 0.0f);
    detail::gemv_axpy<float>(nullptr, 0, 0, 1, nullptr, 1, y.data() + 1, 0.5f);
    EXPECT_EQ(y, (std::vector<float>{0.0f, 1.0f}));
    // No output: nothing is touched.
    detail::gemv_dot<float>(nullptr, 0, 0, 5, nullptr, nullptr, 1, 0.0f);
    detail::gemv_axpy<float>(nullptr, 0, 5, 0, nullptr, 1, nullptr, 0.0f);

    // Large enough for the pool, with remainders in both directions.
    set_num_threads(4);
    const std::size_t rows = 1027, k = 301;
    const auto w = random_values(rows * k, 4), x = random_values(rows, 5);
    std::vector<float> dot(rows), axpy(k);
    detail::gemv_dot(w.data(), k, rows, k, x.data(), dot.data(), 1, 0.0f);
    detail::gemv_axpy(w.data(), k, rows, k, x.data(), 1, axpy.data(), 0.0f);
    for (std::size_t i = 0; i < rows; ++i) {
      double want = 0, mag = 0;
      for (std::size_t j = 0; j < k; ++j) {
        want += double(w[i * k + j]) * x[j];
        mag += std::abs(double(w[i * k + j]) * x[j]);
      }
      ASSERT_NEAR(dot[i], want, tolerance(k, mag)) << "row " << i;
    }
    for (std::size_t j = 0; j < k; ++j) {
      double want = 0, mag = 0;
      for (std::size_t i = 0; i < rows; ++i) {
        want += double(w[i * k + j]) * x[i];
        mag += std::abs(double(w[i * k + j]) * x[i]);
      }
      ASSERT_NEAR(axpy[j], want, tolerance(rows, mag)) << "column " << j;
    }
  }
}

// ---- 16-bit matrices ----

// Products whose B is big enough for the pool, on top of PRODUCTS.
const ProductCase SHARED_PRODUCTS[] = {
    {"row x weight^T, shared", 1, 515, 1031, 515, 1, 1, 515, 1031},
    {"row x wide matrix, shared", 1, 301, 1100, 301, 1, 1100, 1, 1100},
};

// B's values in [-1, 1) rounded to T, every seventh scaled into F16's
// subnormal range, which the conversion must widen exactly too.
template <class T>
test::Rounded<T> half_operand(std::size_t n, std::uint64_t seed) {
  std::vector<float> v = random_values(n, seed);
  for (std::size_t i = 0; i < n; i += 7) v[i] *= 1e-5f;
  return test::rounded<T>(v);
}

// Every product with B stored as T gives bit for bit what B's f32 values
// give: the dot and axpy kernels read T (tails included), B as the vector is
// widened first, and the pool splits both the same way.
template <class T>
void check_half_products(const char* type, std::span<const ProductCase> cases,
                         std::initializer_list<int> thread_counts) {
  for (Isa level : test::isa_levels()) {
    ASSERT_TRUE(detail::force_isa(level));
    for (int threads : thread_counts) {
      set_num_threads(threads);
      for (const ProductCase& pc : cases)
        for (float beta : {0.0f, 0.5f}) {
          SCOPED_TRACE(testing::Message() << type << ", " << pc.what << ", "
                                          << detail::isa_name(level) << ", " << threads
                                          << " threads, beta " << beta);
          const auto av = random_values(extent(pc.M, pc.K, pc.a_rs, pc.a_cs), 1);
          const auto bv = half_operand<T>(extent(pc.K, pc.N, pc.b_rs, pc.b_cs), 2);
          const Mat a{av.data(), pc.M, pc.K, pc.a_rs, pc.a_cs};
          const std::vector<float> c0 = beta == 0.0f ? std::vector<float>(pc.M * pc.ldc, NaN)
                                                     : random_values(pc.M * pc.ldc, 3);
          std::vector<float> want = c0, got = c0;
          ASSERT_TRUE(detail::gemm(a, Mat{bv.values.data(), pc.K, pc.N, pc.b_rs, pc.b_cs},
                                   want.data(), pc.ldc, beta));
          ASSERT_TRUE(detail::gemm(
              a, detail::MatOf<T>{bv.elements.data(), pc.K, pc.N, pc.b_rs, pc.b_cs},
              got.data(), pc.ldc, beta));
          ASSERT_EQ(test::bit_patterns(got), test::bit_patterns(want));
        }
    }
  }
}

TEST(Gemv, HalfMatricesGiveTheF32ResultsBitForBit) {
  IsaAndThreads restore;
  check_half_products<F16>("F16", PRODUCTS, {1});
  check_half_products<BF16>("BF16", PRODUCTS, {1});
}

// The same on the pool: the products big enough to be shared out, and the
// others again on four threads.
TEST(GemvSlowTest, HalfMatricesOnThePoolGiveTheF32ResultsBitForBit) {
  IsaAndThreads restore;
  check_half_products<F16>("F16", SHARED_PRODUCTS, {1, 4});
  check_half_products<BF16>("BF16", SHARED_PRODUCTS, {1, 4});
  check_half_products<F16>("F16", PRODUCTS, {4});
  check_half_products<BF16>("BF16", PRODUCTS, {4});
}

TEST(Pool, RunsEveryTaskOnceAndPassesExceptionsBack) {
  IsaAndThreads restore;
  for (int threads : {1, 4}) {
    set_num_threads(threads);
    EXPECT_EQ(num_threads(), threads);
    std::vector<std::atomic<int>> runs(1000);
    detail::parallel_tasks(runs.size(), [&](std::size_t i) {
      // A task that asks for the pool itself runs its own tasks inline.
      detail::parallel_tasks(3, [&](std::size_t) { runs[i].fetch_add(1); });
    });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 3) << "task " << i;

    std::atomic<int> ran{0};
    EXPECT_THROW(detail::parallel_tasks(64,
                                        [&](std::size_t i) {
                                          ran.fetch_add(1);
                                          if (i % 7 == 3) throw std::runtime_error("task failed");
                                        }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 64);  // the others still ran, and the call waited for them
  }
}

TEST(Pool, BackToBackJobsRunEachTaskOnceAndNeverAfterTheirCall) {
  IsaAndThreads restore;
  set_num_threads(4);
  // A worker that is late for a job must not take a task of the next one,
  // nor run an ended job's task: jobs of changing sizes, each with its own
  // short-lived context, follow each other from two callers.
  struct Job {
    std::atomic<int> ran{0};
    std::atomic<bool> ended{false};
  };
  std::atomic<int> wrong{0};
  auto caller = [&](std::size_t seed) {
    for (std::size_t round = 0; round < 100000; ++round) {
      const std::size_t count = (round + seed) % 3 == 0 ? 2 : 48;
      auto job = std::make_unique<Job>();
      detail::parallel_tasks(count, [&, j = job.get()](std::size_t) {
        if (j->ended.load()) wrong.fetch_add(1);
        j->ran.fetch_add(1);
      });
      job->ended.store(true);
      if (job->ran.load() != int(count)) wrong.fetch_add(1);
    }
  };
  std::thread other(caller, 1);
  caller(0);
  other.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Pool, ConcurrentCallersGetTheirOwnResults) {
  IsaAndThreads restore;
  set_num_threads(4);
  // Big enough that every call is shared out when the pool is free.
  const std::size_t rows = 700, k = 512, callers = 4, rounds = 25;
  const auto w = random_values(rows * k, 6);
  std::vector<std::vector<float>> xs;
  std::vector<std::vector<float>> want;
  for (std::size_t c = 0; c < callers; ++c) {
    xs.push_back(random_values(k, 10 + c));
    want.emplace_back(rows);
    detail::gemv_dot_serial(w.data(), k, rows, k, xs[c].data(), want[c].data(), 1, 0.0f);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      std::vector<float> y(rows);
      for (std::size_t r = 0; r < rounds; ++r) {
        std::fill(y.begin(), y.end(), NaN);
        detail::gemv_dot(w.data(), k, rows, k, xs[c].data(), y.data(), 1, 0.0f);
        // The split changes no sum: each row is one kernel call either way.
        if (y != want[c]) mismatches.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- One-position attention ----

struct AttentionCase {
  const char* what;
  std::size_t B, H, KV, D, F;
  bool mask;
  bool spread_dims;  // keys and values with a non-unit last stride
};

const AttentionCase ATTENTION[] = {
    {"one head", 1, 1, 1, 16, 5, false, false},
    {"grouped heads, odd width", 2, 6, 2, 19, 37, true, false},
    {"a long cache", 1, 8, 4, 64, 301, true, false},
    {"no cached position", 2, 4, 2, 8, 0, false, false},
    {"spread head dimension", 2, 4, 1, 12, 23, true, true},
};

TEST(SdpaDecode, MatchesNaiveOverCacheViews) {
  IsaAndThreads restore;
  for (Isa level : test::isa_levels()) {
    ASSERT_TRUE(detail::force_isa(level));
    for (int threads : {1, 4}) {
      set_num_threads(threads);
      for (const AttentionCase& ac : ATTENTION) {
        SCOPED_TRACE(testing::Message()
                     << ac.what << ", " << detail::isa_name(level) << ", " << threads << " threads");
        const std::size_t cap = ac.F + 3;  // a cache with room beyond the filled part
        Tensor q = random_tensor({ac.B, 1, ac.H, ac.D}, 1);
        Tensor kc, vc;
        if (ac.spread_dims) {
          // [B, cap, KV, D] whose last dimension is the slowest in memory.
          kc = random_tensor({ac.D, ac.B, cap, ac.KV}, 2);
          vc = random_tensor({ac.D, ac.B, cap, ac.KV}, 3);
          for (Tensor* t : {&kc, &vc})
            *t = t->transpose(0, 1).value().transpose(1, 2).value().transpose(2, 3).value();
        } else {
          kc = random_tensor({ac.B, cap, ac.KV, ac.D}, 2);
          vc = random_tensor({ac.B, cap, ac.KV, ac.D}, 3);
        }
        Tensor k = kc.narrow(1, 0, ac.F).value(), v = vc.narrow(1, 0, ac.F).value();
        std::optional<Tensor> mask;
        std::vector<float> mv(ac.F, 0.0f);
        if (ac.mask) {
          for (std::size_t j = 0; j < ac.F; j += 3) mv[j] = -INFINITY;
          mask = Tensor::from_vec(mv, {1, 1, 1, ac.F}).value();
        }
        const float scale = 1.0f / std::sqrt(float(ac.D));
        const auto qv = q.to_vec(), kv = k.to_vec(), vv = v.to_vec();
        std::vector<double> want(ac.B * ac.H * ac.D, 0.0);
        for (std::size_t b = 0; b < ac.B; ++b)
          for (std::size_t h = 0; h < ac.H; ++h) {
            const std::size_t g = h / (ac.H / ac.KV);
            std::vector<double> p(ac.F);
            double mx = -INFINITY, sum = 0;
            for (std::size_t j = 0; j < ac.F; ++j) {
              double d = 0;
              for (std::size_t i = 0; i < ac.D; ++i)
                d += double(qv[(b * ac.H + h) * ac.D + i]) *
                     kv[((b * ac.F + j) * ac.KV + g) * ac.D + i];
              p[j] = d * scale + mv[j];
              mx = std::max(mx, p[j]);
            }
            for (double& x : p) sum += (x = std::exp(x - mx));
            for (std::size_t j = 0; j < ac.F; ++j)
              for (std::size_t i = 0; i < ac.D; ++i)
                want[(b * ac.H + h) * ac.D + i] +=
                    p[j] / sum * vv[((b * ac.F + j) * ac.KV + g) * ac.D + i];
          }
        auto got = sdpa_decode(q, k, v, scale, mask);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(got->shape(), (Shape{ac.B, 1, ac.H * ac.D}));
        const auto g = got->to_vec();
        for (std::size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], 1e-5) << "at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tensor
