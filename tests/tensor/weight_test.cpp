// Weights kept in their stored 16-bit form: what they hold, and linear
// products over them against the same products over their f32 values, bit
// for bit, at every instruction-set level and thread count.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/ops.h"
#include "tensor/weight.h"
#include "tests/support/fake_weights.h"
#include "tests/support/isa_levels.h"

namespace tensor {
namespace {

using test::random_values;

// The little-endian bytes of 16-bit elements, one byte into `store` so that
// they lie unaligned.
template <class T>
std::span<const std::byte> unaligned_bytes(const std::vector<T>& elements,
                                           std::vector<std::byte>& store) {
  store.assign(1 + elements.size() * 2, std::byte{0});
  for (std::size_t i = 0; i < elements.size(); ++i) {
    store[1 + 2 * i] = std::byte(elements[i].bits & 0xff);
    store[2 + 2 * i] = std::byte(elements[i].bits >> 8);
  }
  return std::span<const std::byte>(store).subspan(1);
}

template <class T>
Weight half_weight(const test::Rounded<T>& r, Shape shape) {
  std::vector<std::byte> store;
  return Weight::from_bytes(dtype_of<T>(), std::move(shape), unaligned_bytes(r.elements, store))
      .value();
}

TEST(Weight, KeepsTheStoredElements) {
  const auto f16 = test::rounded<F16>(random_values(6, 1));
  const Weight w = half_weight(f16, {2, 3});
  EXPECT_EQ(w.dtype(), DType::F16);
  EXPECT_EQ(w.shape(), (Shape{2, 3}));
  EXPECT_EQ(w.numel(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(w.halves<F16>()[i].bits, f16.elements[i].bits);
  EXPECT_EQ(w.to_tensor()->to_vec(), f16.values);
  EXPECT_EQ(w.to_tensor()->shape(), (Shape{2, 3}));
  // Asking for another form is a broken invariant, not a reinterpretation.
  EXPECT_THROW(w.halves<BF16>(), tavi_voice::Panic);
  EXPECT_THROW(w.f32(), tavi_voice::Panic);

  const auto bf16 = test::rounded<BF16>(random_values(4, 2));
  EXPECT_EQ(half_weight(bf16, {4}).to_tensor()->to_vec(), bf16.values);

  // F32 bytes become an f32 tensor.
  const std::vector<float> values = random_values(4, 3);
  const auto bytes = std::as_bytes(std::span<const float>(values));
  const Weight f32 = Weight::from_bytes(DType::F32, {4}, bytes).value();
  EXPECT_EQ(f32.dtype(), DType::F32);
  EXPECT_EQ(f32.f32().to_vec(), values);

  // The bytes must hold the shape exactly.
  EXPECT_EQ(Weight::from_bytes(DType::F16, {2, 3}, bytes).error().to_string(),
            "16 bytes do not hold a weight of shape [2, 3] and dtype F16");
  EXPECT_FALSE(Weight::from_bytes(DType::BF16, {SIZE_MAX, 2}, bytes));
}

struct LinearCase {
  const char* what;
  Shape x;            // the input as stored
  bool transposed;    // the input is x with its last two dimensions swapped
  std::size_t out;    // weight [out, in]
};

// One row (the dot kernel), a few rows (the tiles reading the weight), more
// rows than outputs (the weight widened into a copy), a big product (BLAS
// below AVX-512), batches that fold into one product and ones that do not.
const LinearCase LINEARS[] = {
    {"one row", {1, 1, 45}, false, 37},
    {"a few rows", {1, 5, 45}, false, 70},
    {"more rows than outputs", {40, 33}, false, 5},
    {"batches of rows", {2, 3, 19}, false, 23},
    {"rows of a transposed view", {2, 19, 3}, true, 23},
    {"one output", {4, 50}, false, 1},
    {"a big product", {64, 520}, false, 600},
};

template <class T>
void check_linears(const char* type) {
  for (const LinearCase& lc : LINEARS) {
    SCOPED_TRACE(testing::Message() << type << ", " << lc.what);
    Tensor x = test::random_tensor(lc.x, 4);
    if (lc.transposed) x = x.transpose(x.rank() - 2, x.rank() - 1).value();
    const std::size_t in = x.shape().back();
    const auto r = test::rounded<T>(random_values(lc.out * in, 5));
    const Weight w = half_weight(r, {lc.out, in});
    const Tensor twin = Tensor::from_vec(r.values, {lc.out, in}).value();
    auto want = matmul_with_t(x, twin);
    auto got = matmul_with_t(x, w);
    ASSERT_TRUE(want && got) << (got ? want.error() : got.error()).to_string();
    ASSERT_EQ(got->shape(), want->shape());
    ASSERT_EQ(test::bit_patterns(got->to_vec()), test::bit_patterns(want->to_vec()));
  }
}

TEST(Weight, LinearProductsGiveTheF32ResultsBitForBit) {
  const int saved = num_threads();
  for (int threads : {1, 4}) {
    set_num_threads(threads);
    SCOPED_TRACE(testing::Message() << threads << " threads");
    test::for_each_isa([](detail::Isa) {
      check_linears<F16>("F16");
      check_linears<BF16>("BF16");
    });
  }
  set_num_threads(saved);
}

TEST(Weight, ProductShapesAreChecked) {
  const auto r = test::rounded<F16>(random_values(6, 6));
  const Tensor x = test::random_tensor({2, 3}, 7);
  EXPECT_FALSE(matmul_with_t(x, half_weight(r, {6})));
  EXPECT_EQ(matmul_with_t(x, half_weight(r, {3, 2})).error().to_string(),
            "matmul_with_t: shapes [2, 3] and [3, 2] do not match");
  EXPECT_EQ(matmul_with_t(x, half_weight(r, {2, 3}))->shape(), (Shape{2, 2}));
}

}  // namespace
}  // namespace tensor
