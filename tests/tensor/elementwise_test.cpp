// The element-wise kernels on every instruction-set level this processor has,
// against double-precision references and against their f32 formulas.
//
// Bounds, in units in the last place (ulp) of the reference's f32 value, plus
// FLT_MIN where results fall to subnormals or to 0:
// - arithmetic (add, sub, mul, scale, add_scalar, affine, square, rsqrt): each
//   element is its f32 formula bit for bit, so within 0.5 ulp per rounding
//   (rsqrt: 2 ulp, as a relative error of 2^-24 can be 2 ulp of the result);
// - exp: the C library's expf bit for bit (error below 0.51 ulp), checked here
//   against 1 ulp;
// - sigmoid 3 ulp, SiLU 4 ulp (one exp, an addition, a division, a product);
// - ELU 2 ulp plus 2^-24 absolute: exp(x) - 1 cancels for x near 0;
// - tanh-form GELU: its argument v carries four roundings, which exp
//   magnifies by |v|: (4 + 4 |v|) ulp;
// - softmax and layer norm sum in another order on each level: 1e-6 and
//   1e-5 relative (as the other operation tests).
// The f32 formulas call std::exp, which the vector exp matches bit for bit
// (the C library's expf on a processor with FMA).
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tensor/cpu.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tests/support/isa_levels.h"

namespace tensor {
namespace {

using detail::Isa;
using test::for_each_isa;
using test::random_values;

double ulp_of(double v) {
  const float f = std::abs(float(v));
  if (!std::isfinite(f)) return 0.0;
  return double(std::nextafter(f, INFINITY)) - double(f);
}

bool same_bits(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Edge values first, then seeded random values over the range where the
// functions change, enough for several vectors and a remainder.
std::vector<float> test_values() {
  std::vector<float> v = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-40f, -1e-40f, 1.4e-45f, -1.4e-45f,
                          FLT_MIN, -FLT_MIN, 1.0f, -1.0f, 0.5f, -3.0f, 12.0f, -12.0f,
                          -87.0f, -88.0f, -100.0f, -103.9f, -104.0f, -1e30f, 88.0f, 88.72f,
                          88.73f, 100.0f, 1e30f, FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN};
  std::mt19937 rng(61);
  std::uniform_real_distribution<float> wide(-20.0f, 20.0f);
  std::uniform_real_distribution<float> narrow(-1.0f, 1.0f);
  for (int i = 0; i < 200; ++i) v.push_back(i % 2 ? wide(rng) : narrow(rng));
  return v;
}

// The same values as a compact tensor, as a strided view (every other
// element of a wider tensor, transposed), and every prefix length around the
// vector widths.
std::vector<Tensor> test_inputs(const std::vector<float>& v) {
  std::vector<Tensor> out;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                        std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{33}})
    out.push_back(Tensor::from_vec(std::vector<float>(v.begin(), v.begin() + n), {n}).value());
  out.push_back(Tensor::from_vec(v, {v.size()}).value());
  // [2, n] with v in column 0 and 1.0 in column 1, narrowed to column 0:
  // stride 2 in the last dimension.
  std::vector<float> wide;
  for (float f : v) {
    wide.push_back(f);
    wide.push_back(1.0f);
  }
  Tensor w = Tensor::from_vec(wide, {v.size(), 2}).value();
  out.push_back(w.narrow(1, 0, 1).value().transpose(0, 1).value());
  return out;
}

struct UnaryCase {
  const char* name;
  std::function<Result<Tensor>(const Tensor&)> op;
  std::function<float(float)> f32;        // the formula the kernels follow
  std::function<double(double)> ref;      // the exact function
  std::function<double(double)> ulps;     // bound for input x
  double abs = FLT_MIN;
};

constexpr float kLinear = std::bit_cast<float>(0x3FCC4229u);
constexpr float kCubic = std::bit_cast<float>(0x3D92227Au);

float gelu_f32(float x) {
  const float s = x * x;
  const float p = s * kCubic;
  const float u = p + kLinear;
  const float v = u * x;
  const float w = 1.0f / (1.0f + std::exp(-v));
  return w * x;
}

TEST(Elementwise, UnaryFunctionsOnEveryLevel) {
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  auto fixed = [](double u) { return [u](double) { return u; }; };
  const UnaryCase cases[] = {
      {"exp", [](const Tensor& t) { return exp(t); }, [](float x) { return std::exp(x); },
       [](double x) { return std::exp(x); }, fixed(1)},
      {"sigmoid", [](const Tensor& t) { return sigmoid(t); },
       [](float x) { return 1.0f / (1.0f + std::exp(-x)); }, sig, fixed(3)},
      {"silu", [](const Tensor& t) { return silu(t); },
       [](float x) { return x * (1.0f / (1.0f + std::exp(-x))); },
       [&](double x) { return x * sig(x); }, fixed(4)},
      {"elu", [](const Tensor& t) { return elu(t); },
       [](float x) { return x > 0.0f ? x : 1.0f * (std::exp(x) - 1.0f); },
       [](double x) { return x > 0 ? x : std::expm1(x); }, fixed(2), 0x1p-24},
      {"elu(0.5)", [](const Tensor& t) { return elu(t, 0.5f); },
       [](float x) { return x > 0.0f ? x : 0.5f * (std::exp(x) - 1.0f); },
       [](double x) { return x > 0 ? x : 0.5 * std::expm1(x); }, fixed(2), 0x1p-25},
      {"gelu_tanh", [](const Tensor& t) { return gelu_tanh(t, kLinear, kCubic); }, gelu_f32,
       [&](double x) { return x * sig(x * (double(kLinear) + double(kCubic) * x * x)); },
       [](double x) {
         return 4 + 4 * std::abs(x * (double(kLinear) + double(kCubic) * x * x));
       }},
      {"square", [](const Tensor& t) { return square(t); }, [](float x) { return x * x; },
       [](double x) { return x * x; }, fixed(0.5)},
      {"rsqrt", [](const Tensor& t) { return rsqrt(t); },
       [](float x) { return 1.0f / std::sqrt(x); }, [](double x) { return 1 / std::sqrt(x); },
       fixed(2)},
      {"scale", [](const Tensor& t) { return scale(t, 0.3f); }, [](float x) { return x * 0.3f; },
       [](double x) { return x * double(0.3f); }, fixed(0.5)},
      {"add_scalar", [](const Tensor& t) { return add_scalar(t, 0.3f); },
       [](float x) { return x + 0.3f; }, [](double x) { return x + double(0.3f); }, fixed(0.5)},
      {"affine", [](const Tensor& t) { return affine(t, 0.3f, -2.0f); },
       [](float x) {
         const float p = x * 0.3f;
         return p + -2.0f;
       },
       // two roundings: half an ulp of the product and half of the result
       [](double x) { return x * double(0.3f) - 2.0; },
       [](double x) { return 0.5 + 0.5 * ulp_of(x * double(0.3f)) / ulp_of(x * double(0.3f) - 2); }},
  };
  const std::vector<float> values = test_values();
  for_each_isa([&](Isa) {
    for (const UnaryCase& c : cases) {
      for (const Tensor& in : test_inputs(values)) {
        const std::vector<float> x = in.to_vec();
        const Tensor out = c.op(in).value();
        ASSERT_EQ(out.shape(), in.shape()) << c.name;
        const std::vector<float> got = out.to_vec();
        for (std::size_t i = 0; i < x.size(); ++i) {
          const float want = c.f32(x[i]);
          ASSERT_TRUE(same_bits(got[i], want))
              << c.name << "(" << x[i] << ") = " << got[i] << ", formula " << want;
          const double ref = c.ref(x[i]);
          if (std::isnan(ref) || std::isinf(ref) || std::isinf(got[i])) continue;
          const double tol = c.ulps(x[i]) * ulp_of(ref) + c.abs;
          ASSERT_LE(std::abs(double(got[i]) - ref), tol) << c.name << "(" << x[i] << ")";
        }
      }
    }
  });
}

// Infinities and NaN where the formula has them.
TEST(Elementwise, SpecialValues) {
  for_each_isa([&](Isa) {
    Tensor x = Tensor::from_vec({INFINITY, -INFINITY, NAN, 89.0f, -104.0f}, {5}).value();
    auto e = exp(x).value().to_vec();
    EXPECT_EQ(e[0], INFINITY);
    EXPECT_EQ(e[1], 0.0f);
    EXPECT_TRUE(std::isnan(e[2]));
    EXPECT_EQ(e[3], INFINITY);
    EXPECT_EQ(e[4], 0.0f);
    auto s = sigmoid(x).value().to_vec();
    EXPECT_EQ(s[0], 1.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_TRUE(std::isnan(s[2]));
    auto el = elu(x).value().to_vec();
    EXPECT_EQ(el[0], INFINITY);
    EXPECT_EQ(el[1], -1.0f);
    EXPECT_TRUE(std::isnan(el[2]));
  });
}

// The one-pass GELU gives the values of the five passes it replaces.
TEST(Elementwise, GeluTanhIsItsCompositionBitForBit) {
  const std::vector<float> values = test_values();
  for_each_isa([&](Isa) {
    for (const Tensor& in : test_inputs(values)) {
      Tensor s = square(in).value();
      Tensor u = affine(s, kCubic, kLinear).value();
      Tensor v = mul(u, in).value();
      Tensor w = sigmoid(v).value();
      const auto want = mul(w, in).value().to_vec();
      const auto got = gelu_tanh(in, kLinear, kCubic).value().to_vec();
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_bits(got[i], want[i])) << i;
    }
  });
}

// Every pairing of compact, strided and broadcast (stride 0) operands, with
// row lengths around the vector widths: each element is its f32 operation.
TEST(Elementwise, BinaryOnEveryLevel) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  auto random = [&](Shape shape) {
    std::vector<float> v(element_count(shape).value());
    for (float& f : v) f = dist(rng);
    return Tensor::from_vec(v, shape).value();
  };
  struct Op {
    const char* name;
    Result<Tensor> (*op)(const Tensor&, const Tensor&);
    float (*f32)(float, float);
  };
  const Op ops[] = {{"add", add, [](float a, float b) { return a + b; }},
                    {"sub", sub, [](float a, float b) { return a - b; }},
                    {"mul", mul, [](float a, float b) { return a * b; }}};
  for_each_isa([&](Isa) {
    for (std::size_t n : {1, 7, 16, 17, 40}) {
      const Tensor a = random({3, n});
      const Tensor row = random({n});                             // stride 0 across rows
      const Tensor col = random({3, 1});                          // stride 0 along rows
      const Tensor at = random({n, 3}).transpose(0, 1).value();   // stride 3 along rows
      const Tensor pairs[][2] = {{a, a}, {a, row}, {row, a}, {a, col}, {col, a}, {at, a},
                                 {a, at}, {at, col}};
      for (const auto& p : pairs) {
        for (const Op& o : ops) {
          const Tensor out = o.op(p[0], p[1]).value();
          ASSERT_EQ(out.shape(), (Shape{3, n}));
          const auto got = out.to_vec();
          const auto x = p[0].broadcast_as({3, n}).value().to_vec();
          const auto y = p[1].broadcast_as({3, n}).value().to_vec();
          for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(same_bits(got[i], o.f32(x[i], y[i]))) << o.name << " n=" << n << " " << i;
        }
      }
    }
    EXPECT_EQ(add(Tensor::zeros({0, 5}).value(), Tensor::zeros({5}).value())->shape(),
              (Shape{0, 5}));
  });
}

void expect_rows_near(const std::vector<float>& got, const std::vector<double>& want, double tol,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::abs(want[i]))) << what << " at " << i;
}

TEST(Elementwise, SoftmaxAndLayerNormOnEveryLevel) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-6.0f, 6.0f);
  for_each_isa([&](Isa) {
    for (std::size_t n : {1, 7, 8, 15, 16, 17, 100}) {
      std::vector<float> v(3 * n);
      for (float& f : v) f = dist(rng);
      if (n > 1) v[0] = -INFINITY;  // a masked entry gets 0
      const Tensor x = Tensor::from_vec(v, {3, n}).value();
      const Tensor xt = Tensor::from_vec(v, {n, 3}).value().transpose(0, 1).value();
      std::vector<float> w_v(n), b_v(n);
      for (float& f : w_v) f = dist(rng);
      for (float& f : b_v) f = dist(rng);
      const Tensor w = Tensor::from_vec(w_v, {n}).value();
      const Tensor b = Tensor::from_vec(b_v, {n}).value();
      for (const Tensor& in : {x, xt}) {
        const auto rows = in.to_vec();
        std::vector<double> sm(rows.size()), ln(rows.size()), ln_nb(rows.size());
        for (std::size_t r = 0; r < 3; ++r) {
          const float* row = rows.data() + r * n;
          double m = -INFINITY, z = 0, mean = 0, var = 0;
          for (std::size_t i = 0; i < n; ++i) m = std::max(m, double(row[i]));
          for (std::size_t i = 0; i < n; ++i) z += std::exp(row[i] - m);
          for (std::size_t i = 0; i < n; ++i) sm[r * n + i] = std::exp(row[i] - m) / z;
          // layer norm of the row with its -inf replaced (a finite input)
          std::vector<double> fin(row, row + n);
          for (double& f : fin) f = std::isinf(f) ? 1.0 : f;
          for (double f : fin) mean += f / double(n);
          for (double f : fin) var += (f - mean) * (f - mean) / double(n);
          for (std::size_t i = 0; i < n; ++i) {
            const double y = (fin[i] - mean) / std::sqrt(var + 1e-5);
            ln[r * n + i] = y * w_v[i] + b_v[i];
            ln_nb[r * n + i] = y * w_v[i];
          }
        }
        const std::string what = "n=" + std::to_string(n);
        expect_rows_near(softmax(in).value().to_vec(), sm, 1e-6, "softmax " + what);
        std::vector<float> fin_v = rows;
        for (float& f : fin_v) f = std::isinf(f) ? 1.0f : f;
        const Tensor fin = Tensor::from_vec(fin_v, {3, n}).value();
        expect_rows_near(layer_norm(fin, w, b, 1e-5f).value().to_vec(), ln, 1e-5,
                         "layer_norm " + what);
        expect_rows_near(layer_norm(fin, w, std::nullopt, 1e-5f).value().to_vec(), ln_nb, 1e-5,
                         "layer_norm without bias " + what);
      }
    }
    // Strided weights take the plain loop on every level.
    const Tensor x = Tensor::from_vec({1, 2, 3, 4}, {1, 4}).value();
    const Tensor w2 = Tensor::from_vec({2, 0, 2, 0, 2, 0, 2, 0}, {4, 2}).value();
    const Tensor w = w2.narrow(1, 0, 1).value().squeeze(1).value();
    const auto y = layer_norm(x, w, std::nullopt, 0.0f).value().to_vec();
    const double sd = std::sqrt(1.25);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], (i + 1 - 2.5) / sd * 2, 1e-6);
    EXPECT_EQ(softmax(Tensor::zeros({2, 0}).value())->shape(), (Shape{2, 0}));
  });
}

}  // namespace
}  // namespace tensor
