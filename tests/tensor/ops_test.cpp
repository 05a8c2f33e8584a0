// Operations against plain double-precision loops written here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tests/support/fake_weights.h"
#include "tests/support/naive_conv.h"

namespace tensor {
namespace {

using test::random_tensor;

// The product of the dimensions, unwrapped from element_count; a shape holding a 0, such as {0,
// 3}, counts 0, so loops over it run no iterations.
std::size_t count(const Shape& s) { return element_count(s).value(); }

// Checks the shape, then the size, so that indexing `want` stays in bounds.
void expect_near(const Tensor& got, const Shape& shape, const std::vector<double>& want,
                 double tol, const std::string& what) {
  ASSERT_EQ(got.shape(), shape) << what;
  auto v = got.to_vec();
  ASSERT_EQ(v.size(), want.size()) << what;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The tolerance is absolute near zero and relative for large values: tol 1e-6 with want 100
    // allows 1.01e-4. A tol of 0 demands exact equality.
    ASSERT_NEAR(v[i], want[i], tol * (1.0 + std::abs(want[i]))) << what << " at " << i;
  }
}

// Row-major index of `idx` in `shape`, reading dimensions of size 1 as 0
// (broadcasting) and aligning from the right.
std::size_t bindex(const Shape& shape, const std::vector<std::size_t>& idx) {
  std::size_t off = 0;
  // Aligns `shape` with the trailing part of `idx`, so idx must be at least as long as shape.
  // Example: shape {3, 1} and idx {1, 2, 3} give lead 1, then off = 2, then off = 2 * 1 + 0 = 2. A
  // scalar shape {} gives 0.
  const std::size_t lead = idx.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i)
    off = off * shape[i] + (shape[i] == 1 ? 0 : idx[lead + i]);
  return off;
}

// Row-major inverse of a flat index, last dimension fastest. Example: 5 in {2, 3} gives idx[1] = 5
// % 3 = 2, flat 1, then idx[0] = 1, so {1, 2}.
std::vector<std::size_t> unravel(std::size_t flat, const Shape& shape) {
  std::vector<std::size_t> idx(shape.size());
  for (std::size_t i = shape.size(); i-- > 0;) {
    idx[i] = flat % shape[i];
    flat /= shape[i];
  }
  return idx;
}

// ---- Element-wise ----

TEST(Ops, BroadcastingBinaryMatchesReference) {
  struct Case {
    Shape a, b, out;
    bool transpose_a;
  };
  // These cover a scalar {}, an empty {0, 3}, size-1 dimensions broadcast on both sides ({1, 3}
  // with {2, 1}), and a transposed operand.
  const Case cases[] = {
      {{2, 3}, {2, 3}, {2, 3}, false}, {{2, 3}, {3}, {2, 3}, false},
      {{2, 1, 4}, {3, 1}, {2, 3, 4}, false}, {{1}, {2, 2}, {2, 2}, false},
      {{}, {2, 2}, {2, 2}, false}, {{4, 3}, {3, 4}, {3, 4}, true},
      {{0, 3}, {3}, {0, 3}, false}, {{1, 3}, {2, 1}, {2, 3}, false},
  };
  int seed = 1;
  for (const Case& c : cases) {
    Tensor a = random_tensor(c.a, seed++);
    Tensor b = random_tensor(c.b, seed++);
    if (c.transpose_a) a = a.transpose(0, 1).value();
    // Taken after the transpose, so {4, 3} is read as {3, 4}. va is indexed in that view's order.
    const Shape a_shape = a.shape();
    auto va = a.to_vec(), vb = b.to_vec();
    const std::size_t n = count(c.out);
    std::vector<double> sum(n), diff(n), prod(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto idx = unravel(i, c.out);
      // Both operands are read through broadcasting indices and combined in double.
      double x = va[bindex(a_shape, idx)], y = vb[bindex(c.b, idx)];
      sum[i] = x + y;
      diff[i] = x - y;
      prod[i] = x * y;
    }
    std::string what = shape_to_string(c.a) + " op " + shape_to_string(c.b);
    expect_near(add(a, b).value(), c.out, sum, 1e-6, what);
    expect_near(sub(a, b).value(), c.out, diff, 1e-6, what);
    expect_near(mul(a, b).value(), c.out, prod, 1e-6, what);
  }
  // Trailing sizes 3 and 2 neither match nor are 1, so no broadcast exists.
  EXPECT_FALSE(add(random_tensor({2, 3}, 1), random_tensor({2}, 2)));
}

TEST(Ops, UnaryFunctionsMatchReference) {
  Tensor x = Tensor::from_vec({-3.0f, -1.0f, -0.25f, 0.0f, 0.5f, 1.0f, 2.0f, 4.0f}, {2, 4}).value();
  // Same [2, 4] shape as x, but with non-unit strides and a different order of values.
  Tensor xt = x.reshape({4, 2})->transpose(0, 1).value();  // strided input
  struct Case {
    const char* name;
    // A plain function pointer cannot carry elu's defaulted second argument, hence the lambda
    // wrapping elu below.
    Result<Tensor> (*op)(const Tensor&);
    double (*ref)(double);
  };
  const Case cases[] = {
      {"square", square, [](double v) { return v * v; }},
      {"cos", cos, [](double v) { return std::cos(v); }},
      {"sin", sin, [](double v) { return std::sin(v); }},
      {"sigmoid", sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
      {"silu", silu, [](double v) { return v / (1 + std::exp(-v)); }},
      {"gelu_erf", gelu_erf, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {"elu", [](const Tensor& t) { return elu(t); },
       [](double v) { return v > 0 ? v : std::exp(v) - 1; }},
  };
  // Every function runs on both the compact and the strided layout.
  for (const Tensor& in : {x, xt}) {
    auto v = in.to_vec();
    for (const Case& c : cases) {
      std::vector<double> want;
      for (float f : v) want.push_back(c.ref(f));
      expect_near(c.op(in).value(), in.shape(), want, 1e-6, c.name);
    }
  }
  Tensor pos = Tensor::from_vec({0.25f, 1.0f, 4.0f}, {3}).value();
  expect_near(rsqrt(pos).value(), {3}, {2.0, 1.0, 0.5}, 1e-7, "rsqrt");
  // 0.25 * 2 - 1 = -0.5, 1 * 2 - 1 = 1 and 4 * 2 - 1 = 7, all exact in float, so the tolerance is
  // 0.
  expect_near(affine(pos, 2.0f, -1.0f).value(), {3}, {-0.5, 1.0, 7.0}, 0, "affine");
  expect_near(scale(pos, 4.0f).value(), {3}, {1, 4, 16}, 0, "scale");
  expect_near(add_scalar(pos, 1.0f).value(), {3}, {1.25, 2, 5}, 0, "add_scalar");
  // 0.8413447 is the standard normal CDF at 1, which is what gelu_erf gives for an input of 1.
  EXPECT_NEAR(gelu_erf(Tensor::full({1}, 1.0f).value())->to_vec()[0], 0.8413447, 1e-6);
  // Zero-length tensors pass through every function.
  EXPECT_EQ(silu(Tensor::zeros({0, 4}).value())->shape(), (Shape{0, 4}));
}

// ELU on compact and strided inputs, special values included: every entry is
// exactly its f32 formula.
TEST(Ops, EluIsItsFormulaOnEveryEntry) {
  std::vector<float> v = random_tensor({3, 333}, 5, 4.0f).to_vec();  // several blocks
  const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, -1e-40f, 1e-40f, -100.0f};
  // The eight specials land at flat positions 0, 97, ..., 679, inside the 999 values. They include
  // subnormals of both signs.
  for (std::size_t i = 0; i < std::size(specials); ++i) v[i * 97] = specials[i];
  Tensor x = Tensor::from_vec(v, {3, 333}).value();
  Tensor xt = x.transpose(0, 1).value();  // strided input
  for (float alpha : {1.0f, 0.5f}) {
    for (const Tensor& in : {x, xt}) {
      auto in_v = in.to_vec();
      auto got = elu(in, alpha).value().to_vec();
      ASSERT_EQ(got.size(), in_v.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        const float e = in_v[i];
        // Computed in float, like the kernel's formula. Example: -0.0 is not > 0, so want is alpha
        // * (exp(-0) - 1) = +0, and the bit comparison then requires +0, not -0.
        const float want = e > 0.0f ? e : alpha * (std::exp(e) - 1.0f);
        // NaN sign and payload are not compared, only that the result is NaN.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
          // Bit patterns, not ==, so that +0 and -0 count as different.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
              << i << ": elu(" << e << ")";
        }
      }
    }
  }
  EXPECT_EQ(elu(Tensor::zeros({0}).value()).value().shape(), (Shape{0}));
}

TEST(Ops, SumSoftmaxLayerNorm) {
  Tensor x = random_tensor({2, 3, 5}, 11, 3.0f);
  auto v = x.to_vec();
  for (std::size_t d = 0; d < 3; ++d) {
    Shape out = x.shape();
    // Reducing dimension d keeps it as size 1 in the output.
    out[d] = 1;
    std::vector<double> want(count(out), 0.0);
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto idx = unravel(i, x.shape());
      // Zeroing the reduced coordinate and re-raveling it over `out` sends every element of one
      // slice to the same output slot.
      idx[d] = 0;
      std::size_t o = 0;
      for (std::size_t k = 0; k < 3; ++k) o = o * out[k] + idx[k];
      want[o] += v[i];
    }
    expect_near(sum_keepdim(x, d).value(), out, want, 1e-5, "sum_keepdim");
  }
  // Rank 3 has no dimension 3.
  EXPECT_FALSE(sum_keepdim(x, 3));

  // Softmax runs along the last dimension. Row 0 has one -inf, which must come out 0. Row 1 has
  // two -inf and two equal zeros, which split 0.5 and 0.5.
  Tensor s = Tensor::from_vec({1, 2, -INFINITY, 3, -INFINITY, -INFINITY, 0, 0}, {2, 4}).value();
  auto sm = softmax(s)->to_vec();
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  std::vector<double> want{std::exp(1.0) / z, std::exp(2.0) / z, 0, std::exp(3.0) / z, 0, 0, 0.5, 0.5};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(sm[i], want[i], 1e-6);
  // The masked entry must be exactly 0, not merely near it.
  EXPECT_EQ(sm[2], 0.0f);

  Tensor w = random_tensor({5}, 12), b = random_tensor({5}, 13);
  auto wv = w.to_vec(), bv = b.to_vec();
  std::vector<double> ln(v.size());
  // Six rows of width 5. The variance divides by 5, not 4, and eps is added inside the square
  // root.
  for (std::size_t r = 0; r < 6; ++r) {
    double m = 0, var = 0;
    for (std::size_t i = 0; i < 5; ++i) m += v[r * 5 + i];
    m /= 5;
    for (std::size_t i = 0; i < 5; ++i) var += (v[r * 5 + i] - m) * (v[r * 5 + i] - m);
    var /= 5;
    for (std::size_t i = 0; i < 5; ++i)
      ln[r * 5 + i] = (v[r * 5 + i] - m) / std::sqrt(var + 1e-5) * wv[i] + bv[i];
  }
  expect_near(layer_norm(x, w, b, 1e-5f).value(), x.shape(), ln, 1e-5, "layer_norm");
  // Equal elements give the bias exactly.
  Tensor flat = Tensor::full({1, 5}, 3.0f).value();
  // All five elements equal 3, so x - mean is exactly 0, and 0 * w + b leaves b bit for bit.
  EXPECT_EQ(layer_norm(flat, w, b, 1e-5f)->to_vec(), bv);
  // A weight of length 4 does not match the normalized width 5.
  EXPECT_FALSE(layer_norm(x, random_tensor({4}, 1), b, 1e-5f));
  // A weight shaped {1, 5} is refused even with no bias given.
  EXPECT_FALSE(layer_norm(x, random_tensor({1, 5}, 1), std::nullopt, 1e-5f));
}

// ---- Products ----

// Reference batched product of compact values: a [..., M, K], b [..., K, N]
// (or [..., N, K] when b_t), batch dimensions broadcast.
std::vector<double> ref_matmul(const Tensor& a, const Tensor& b, bool b_t, const Shape& out) {
  auto va = a.to_vec(), vb = b.to_vec();
  const Shape& sa = a.shape();
  const Shape& sb = b.shape();
  // The last two dimensions are matrix dimensions, and the rest are batch dimensions. N comes from
  // `out`, which covers both b layouts.
  const std::size_t M = sa[sa.size() - 2], K = sa.back();
  const std::size_t N = out.back();
  Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2), bo(out.begin(), out.end() - 2);
  std::vector<double> r(count(out), 0.0);
  for (std::size_t bi = 0; bi < count(bo); ++bi) {
    auto idx = unravel(bi, bo);
    // Batch offsets broadcast through bindex. Example for "broadcast batch": ba {2, 1}, bb {3}, bo
    // {2, 3}; bi 4 unravels to {1, 1}, so a's batch is 1 and b's batch is 1.
    std::size_t oa = bindex(ba, idx) * M * K, ob = bindex(bb, idx) * K * N;
    for (std::size_t i = 0; i < M; ++i)
      for (std::size_t j = 0; j < N; ++j) {
        double s = 0;
        for (std::size_t k = 0; k < K; ++k)
          s += double(va[oa + i * K + k]) * vb[ob + (b_t ? j * K + k : k * N + j)];
        r[(bi * M + i) * N + j] = s;
      }
  }
  return r;
}

TEST(Ops, MatmulMatchesReference) {
  struct Case {
    const char* what;
    Shape a, b;  // stored shapes
    bool b_t;
    int view;    // 0 none, 1 transpose a's last two dims, 2 narrow a's columns, 3 broadcast a rows
    Shape out;
  };
  const Case cases[] = {
      {"plain", {3, 4}, {4, 5}, false, 0, {3, 5}},
      {"linear over batch", {2, 3, 4}, {5, 4}, true, 0, {2, 3, 5}},
      {"batched", {2, 3, 4}, {2, 4, 5}, false, 0, {2, 3, 5}},
      {"batched with t", {2, 3, 4}, {2, 5, 4}, true, 0, {2, 3, 5}},
      {"one row", {1, 4}, {4, 5}, false, 0, {1, 5}},
      {"one row with t", {1, 1, 4}, {5, 4}, true, 0, {1, 1, 5}},
      {"one column", {3, 4}, {4, 1}, false, 0, {3, 1}},
      {"one column with t", {3, 4}, {1, 4}, true, 0, {3, 1}},
      {"empty inner", {3, 0}, {0, 5}, false, 0, {3, 5}},
      {"no rows", {0, 4}, {4, 5}, false, 0, {0, 5}},
      {"transposed a", {4, 3}, {4, 5}, false, 1, {3, 5}},
      {"transposed a, one column", {4, 3}, {1, 4}, true, 1, {3, 1}},
      {"narrowed a", {3, 6}, {4, 5}, false, 2, {3, 5}},
      {"narrowed a over batch", {2, 3, 6}, {5, 4}, true, 2, {2, 3, 5}},
      {"broadcast a", {1, 4}, {4, 5}, false, 3, {3, 5}},
      {"broadcast batch", {2, 1, 3, 4}, {3, 4, 5}, false, 0, {2, 3, 3, 5}},
      {"single element", {1, 1}, {1, 1}, false, 0, {1, 1}},
  };
  int seed = 100;
  for (const Case& c : cases) {
    Tensor a = random_tensor(c.a, seed++);
    Tensor b = random_tensor(c.b, seed++);
    const std::size_t r = a.rank();
    // View 2 keeps columns 1 to 4 of 6, so K is 4 with a row stride of 6. View 3 shares one stored
    // row across 3.
    if (c.view == 1) a = a.transpose(r - 2, r - 1).value();
    if (c.view == 2) a = a.narrow(r - 1, 1, 4).value();
    if (c.view == 3) a = a.broadcast_as({3, 4}).value();
    auto got = c.b_t ? matmul_with_t(a, b) : matmul(a, b);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    expect_near(*got, c.out, ref_matmul(a, b, c.b_t, c.out), 1e-5, c.what);
  }
  // The inner sizes 4 and 5 differ.
  EXPECT_FALSE(matmul(random_tensor({3, 4}, 1), random_tensor({5, 4}, 2)));
  // A rank-1 a is refused.
  EXPECT_FALSE(matmul_with_t(random_tensor({4}, 1), random_tensor({5, 4}, 2)));
  // Batch sizes 2 and 3 do not broadcast.
  EXPECT_FALSE(matmul(random_tensor({2, 3, 4}, 1), random_tensor({3, 4, 5}, 2)));
}

TEST(Ops, ProductsIgnoreWhatTheirFreshStorageHeld) {
  for (std::size_t m : {1u, 3u}) {
    { Tensor junk = Tensor::full({m, 64}, NAN).value(); }  // freed; its memory may be reused
    // Each output entry is a sum of eight 1 * 1 products, exactly 8. A leftover NaN read from the
    // fresh storage would break that.
    Tensor y = matmul_with_t(Tensor::full({m, 8}, 1.0f).value(), Tensor::full({64, 8}, 1.0f).value())
                   .value();
    for (float v : y.to_vec()) ASSERT_EQ(v, 8.0f);
  }
}

TEST(Ops, AttentionProductsOverTransposedViews) {
  // [b, t, H, hd] computed layout, attended as [b, H, t, hd].
  Tensor q = random_tensor({2, 3, 4, 8}, 7).transpose(1, 2).value();
  Tensor k = random_tensor({2, 5, 4, 8}, 8).transpose(1, 2).value();
  Tensor v = random_tensor({2, 5, 4, 8}, 9).transpose(1, 2).value();
  Tensor s = matmul_with_t(q, k).value();
  expect_near(s, {2, 4, 3, 5}, ref_matmul(q, k, true, {2, 4, 3, 5}), 1e-5, "scores");
  // Softmax over the 5 key positions of each query row.
  Tensor p = softmax(s).value();
  expect_near(matmul(p, v).value(), {2, 4, 3, 8}, ref_matmul(p, v, false, {2, 4, 3, 8}), 1e-5,
              "weighted values");
}

TEST(Ops, RopeInterleavedPairs) {
  const Shape shapes[] = {{1, 1, 1, 2}, {2, 3, 4, 6}};
  int seed = 20;
  for (const Shape& sh : shapes) {
    for (bool strided : {false, true}) {
      const std::size_t B = sh[0], H = sh[1], T = sh[2], D = sh[3];
      // The strided case stores [B, T, H, D] and views it as [B, H, T, D], like attention heads.
      Tensor x = strided ? random_tensor({B, T, H, D}, seed++).transpose(1, 2).value()
                         : random_tensor(sh, seed++);
      // One cos and sin entry per position and per pair of the last dimension.
      Tensor c = random_tensor({T, D / 2}, seed++), s = random_tensor({T, D / 2}, seed++);
      auto xv = x.to_vec(), cv = c.to_vec(), sv = s.to_vec();
      std::vector<double> want(xv.size());
      for (std::size_t r = 0; r < B * H * T; ++r) {
        // Rows run over b, h and t with t fastest, so the position is r % T.
        const std::size_t t = r % T;
        for (std::size_t m = 0; m < D / 2; ++m) {
          double x0 = xv[r * D + 2 * m], x1 = xv[r * D + 2 * m + 1];
          double cc = cv[t * D / 2 + m], ss = sv[t * D / 2 + m];
          // Each adjacent pair (x0, x1) is rotated by its position's angle.
          want[r * D + 2 * m] = x0 * cc - x1 * ss;
          want[r * D + 2 * m + 1] = x0 * ss + x1 * cc;
        }
      }
      expect_near(rope_i(x, c, s).value(), sh, want, 1e-6, "rope_i " + shape_to_string(sh));
    }
  }
  // An odd last dimension 3 has no pairing.
  EXPECT_FALSE(rope_i(random_tensor({1, 1, 2, 3}, 1), random_tensor({2, 1}, 2), random_tensor({2, 1}, 3)));
  // The tables have 3 positions, but the input has 2.
  EXPECT_FALSE(rope_i(random_tensor({1, 1, 2, 4}, 1), random_tensor({3, 2}, 2), random_tensor({3, 2}, 3)));
  // A rank-2 input is refused.
  EXPECT_FALSE(rope_i(random_tensor({2, 4}, 1), random_tensor({2, 2}, 2), random_tensor({2, 2}, 3)));
}

TEST(Ops, SdpaDecodeMatchesReference) {
  struct Case {
    const char* what;
    std::size_t B, H, KV, F, cap, D;
    bool mask;
  };
  const Case cases[] = {
      {"one head", 1, 1, 1, 4, 4, 8, false},
      {"cache view", 1, 4, 4, 6, 10, 8, false},
      {"grouped heads", 2, 4, 2, 5, 7, 4, false},
      {"with mask", 2, 4, 1, 5, 5, 4, true},
      {"one position", 1, 2, 2, 1, 3, 4, false},
      {"empty cache", 1, 2, 2, 0, 3, 4, false},
  };
  int seed = 40;
  for (const Case& c : cases) {
    Tensor q = random_tensor({c.B, 1, c.H, c.D}, seed++);
    // Keys and values are the filled prefix of a larger cache buffer.
    Tensor kc = random_tensor({c.B, c.cap, c.KV, c.D}, seed++);
    Tensor vc = random_tensor({c.B, c.cap, c.KV, c.D}, seed++);
    // Keys and values are the first F of cap positions, so their batch stride spans cap rows.
    Tensor k = kc.narrow(1, 0, c.F).value(), v = vc.narrow(1, 0, c.F).value();
    std::optional<Tensor> mask;
    std::vector<float> mv;
    if (c.mask) {
      mv.assign(c.F, 0.0f);
      mv[1] = -INFINITY;
      // Position 1 is masked with -inf. The mask case has F 5, so index 1 exists.
      mask = Tensor::from_vec(mv, {c.F}).value();
    }
    const float scale = 1.0f / std::sqrt(float(c.D));
    auto qv = q.to_vec(), kv = k.to_vec(), vv = v.to_vec();
    // With F 0, no term is added, so the "empty cache" case expects all zeros.
    std::vector<double> want(c.B * c.H * c.D, 0.0);
    for (std::size_t b = 0; b < c.B; ++b)
      for (std::size_t h = 0; h < c.H; ++h) {
        // Query heads share key heads in groups of H / KV. For H 4 and KV 2, heads 0 and 1 use
        // group 0, and heads 2 and 3 use group 1.
        const std::size_t g = h / (c.H / c.KV);
        std::vector<double> sc(c.F);
        double mx = -INFINITY, sum = 0;
        for (std::size_t j = 0; j < c.F; ++j) {
          double d = 0;
          for (std::size_t i = 0; i < c.D; ++i)
            d += double(qv[(b * c.H + h) * c.D + i]) * kv[((b * c.F + j) * c.KV + g) * c.D + i];
          sc[j] = d * scale + (c.mask ? mv[j] : 0.0);
          mx = std::max(mx, sc[j]);
        }
        // Subtracting the row maximum before exp keeps exp from overflowing, and a masked -inf
        // becomes exactly 0.
        for (double& x : sc) sum += (x = std::exp(x - mx));
        for (std::size_t j = 0; j < c.F; ++j)
          for (std::size_t i = 0; i < c.D; ++i)
            want[(b * c.H + h) * c.D + i] += sc[j] / sum * vv[((b * c.F + j) * c.KV + g) * c.D + i];
      }
    auto got = sdpa_decode(q, k, v, scale, mask);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    // The heads come out flattened into one row of H * D per batch.
    expect_near(*got, {c.B, 1, c.H * c.D}, want, 1e-5, c.what);
  }
  Tensor q = random_tensor({1, 1, 3, 4}, 1), k = random_tensor({1, 2, 2, 4}, 2);
  EXPECT_FALSE(sdpa_decode(q, k, k, 1.0f));  // 2 kv heads do not divide 3
  EXPECT_FALSE(sdpa_decode(random_tensor({1, 2, 2, 4}, 1), k, k, 1.0f));  // two positions
}

// ---- Convolutions ----

struct ConvCase {
  const char* what;
  std::size_t B, Cin, Cout, T, K, stride, dilation, groups;
  bool bias, strided_input;
};

TEST(Ops, Conv1dMatchesReference) {
  const ConvCase cases[] = {
      {"dense k3", 1, 3, 4, 8, 3, 1, 1, 1, true, false},
      {"dilation 2", 1, 3, 4, 9, 3, 1, 2, 1, true, false},
      {"stride 2 k4", 2, 2, 3, 10, 4, 2, 1, 1, true, false},
      {"groups 2", 2, 4, 6, 7, 3, 1, 1, 2, false, false},
      {"depthwise", 2, 3, 3, 7, 5, 1, 3, 3, true, false},
      {"depthwise stride 2", 1, 3, 3, 8, 4, 2, 1, 3, false, true},
      {"channel multiplier", 1, 2, 4, 6, 3, 1, 1, 2, true, false},
      {"kernel 1", 2, 4, 3, 5, 1, 1, 1, 1, true, false},
      {"kernel 1 stride 2", 1, 4, 3, 5, 1, 2, 1, 1, false, true},
      {"kernel 1 groups 2", 1, 4, 6, 5, 1, 1, 1, 2, true, false},
      {"strided input", 2, 3, 2, 6, 2, 1, 1, 1, true, true},
      {"input exactly the reach", 1, 2, 2, 5, 3, 1, 2, 1, true, false},
      {"input shorter than the reach", 1, 2, 2, 4, 3, 1, 2, 1, true, false},
      {"empty input", 1, 2, 2, 0, 1, 1, 1, 1, true, false},
  };
  int seed = 60;
  for (const ConvCase& c : cases) {
    // Input channels each output channel sees; the weight is [Cout, Cg, K].
    const std::size_t Cg = c.Cin / c.groups;
    // The strided input stores [B, T, Cin] and views it as [B, Cin, T].
    Tensor x = c.strided_input ? random_tensor({c.B, c.T, c.Cin}, seed++).transpose(1, 2).value()
                               : random_tensor({c.B, c.Cin, c.T}, seed++);
    Tensor w = random_tensor({c.Cout, Cg, c.K}, seed++);
    std::optional<Tensor> bias;
    if (c.bias) bias = random_tensor({c.Cout}, seed++);
    const std::vector<float> bv = c.bias ? bias->to_vec() : std::vector<float>{};
    std::size_t Tout = 0;
    // naive_conv1d writes the output length through the Tout pointer, and the shape check below
    // uses it.
    const std::vector<double> want = test::naive_conv1d(x.to_vec(), {c.B, c.Cin, c.T}, w.to_vec(), c.Cout,
                                                        c.K, bv, c.stride, c.dilation, c.groups, &Tout);
    auto got = conv1d(x, w, bias, c.stride, c.dilation, c.groups);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    expect_near(*got, {c.B, c.Cout, Tout}, want, 1e-5, c.what);
  }
  Tensor x = random_tensor({1, 4, 6}, 1), w = random_tensor({2, 2, 3}, 2);
  // Stride 0, dilation 0 and groups 0 are each refused.
  EXPECT_FALSE(conv1d(x, w, std::nullopt, 0, 1, 2));
  EXPECT_FALSE(conv1d(x, w, std::nullopt, 1, 0, 2));
  EXPECT_FALSE(conv1d(x, w, std::nullopt, 1, 1, 0));
  EXPECT_FALSE(conv1d(x, w, std::nullopt, 1, 1, 3));                    // groups do not divide
  // With one group, the weight's second dimension would have to be 4, not 2.
  EXPECT_FALSE(conv1d(x, w, std::nullopt, 1, 1, 1));                    // in / groups mismatch
  // The bias length 3 differs from the 2 output channels.
  EXPECT_FALSE(conv1d(x, w, random_tensor({3}, 3), 1, 1, 2));           // bias size
  EXPECT_FALSE(conv1d(x, w, std::nullopt, 1, SIZE_MAX, 2).value().numel());  // huge reach: empty
}

TEST(Ops, ConvTranspose1dMatchesReference) {
  const ConvCase cases[] = {
      {"dense k4 s2", 1, 3, 2, 5, 4, 2, 1, 1, true, false},
      {"batch 2", 2, 2, 3, 4, 3, 1, 1, 1, true, false},
      {"groups 2", 1, 4, 6, 3, 4, 2, 1, 2, true, false},
      {"depthwise k8 s4", 2, 3, 3, 4, 8, 4, 1, 3, true, true},
      {"kernel equals stride", 1, 2, 2, 3, 2, 2, 1, 1, false, false},
      {"one frame", 1, 2, 3, 1, 4, 2, 1, 1, true, false},
      {"strided input", 2, 3, 2, 5, 4, 2, 1, 1, false, true},
      {"kernel shorter than stride", 1, 2, 2, 3, 2, 3, 1, 1, true, false},
  };
  int seed = 80;
  for (const ConvCase& c : cases) {
    // Here Cout is the total output channel count.
    const std::size_t Og = c.Cout / c.groups;
    Tensor x = c.strided_input ? random_tensor({c.B, c.T, c.Cin}, seed++).transpose(1, 2).value()
                               : random_tensor({c.B, c.Cin, c.T}, seed++);
    Tensor w = random_tensor({c.Cin, Og, c.K}, seed++);
    std::optional<Tensor> bias;
    if (c.bias) bias = random_tensor({c.Cout}, seed++);
    const std::vector<float> bv = c.bias ? bias->to_vec() : std::vector<float>{};
    std::size_t Tout = 0;
    const std::vector<double> want = test::naive_conv_transpose1d(
        x.to_vec(), {c.B, c.Cin, c.T}, w.to_vec(), c.Cout, c.K, bv, c.stride, c.groups, &Tout);
    auto got = conv_transpose1d(x, w, bias, c.stride, c.groups);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    expect_near(*got, {c.B, c.Cout, Tout}, want, 1e-5, c.what);
  }
  // No input frames: the kernel's overhang beyond one stride, holding the bias.
  Tensor none = conv_transpose1d(Tensor::zeros({1, 2, 0}).value(), random_tensor({2, 1, 4}, 1),
                                 Tensor::full({1}, 0.5f).value(), 2, 1)
                    .value();
  // Zero frames, kernel 4, stride 2: the output keeps 4 - 2 = 2 frames, and the 1 * 1 output
  // channel holds only the bias.
  EXPECT_EQ(none.shape(), (Shape{1, 1, 2}));
  EXPECT_EQ(none.to_vec(), (std::vector<float>{0.5f, 0.5f}));
  Tensor x = random_tensor({1, 4, 3}, 1), w = random_tensor({4, 1, 2}, 2);
  // Stride 0 is refused.
  EXPECT_FALSE(conv_transpose1d(x, w, std::nullopt, 0, 1));
  // Groups 0 is refused.
  EXPECT_FALSE(conv_transpose1d(x, w, std::nullopt, 1, 0));
  // Three groups do not divide 4 input channels.
  EXPECT_FALSE(conv_transpose1d(x, w, std::nullopt, 1, 3));
  // The weight's first dimension, 3, must equal the 4 input channels.
  EXPECT_FALSE(conv_transpose1d(x, random_tensor({3, 1, 2}, 2), std::nullopt, 1, 1));
  // The output channels are Og 1 times groups 1, so a bias of 2 does not fit.
  EXPECT_FALSE(conv_transpose1d(x, w, random_tensor({2}, 3), 1, 1));
}

}  // namespace
}  // namespace tensor
