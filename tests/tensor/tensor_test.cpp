/*
 * Exercises a strided float tensor. Its views (narrow, transpose, reshape, unsqueeze, squeeze and
 * broadcast_as) share one storage by changing only shape and strides. A copy, contiguous on a
 * view, and a reshape of a non-compact view each make new storage. In-place writes (slice_set,
 * scale_add_) go through a view into the shared buffer, so other views of it see them, and a
 * rejected write must leave the target untouched. Fallible calls return a Result, read here by a
 * boolean test, value() or ->. Free functions (cat, index_select, sum_keepdim, conv1d,
 * matmul_with_t) are checked on their contents, and at the end on four threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tests/support/fake_weights.h"

namespace tensor {
namespace {

using test::iota;

TEST(Tensor, CreationAndCopyOut) {
  EXPECT_EQ(Tensor::zeros({2, 3})->to_vec(), std::vector<float>(6, 0.0f));
  EXPECT_EQ(Tensor::full({3}, 2.5f)->to_vec(), std::vector<float>(3, 2.5f));
  EXPECT_EQ(Tensor::full({}, 7.0f)->to_vec(), std::vector<float>{7.0f});
  EXPECT_FALSE(Tensor::from_vec({1, 2, 3}, {2, 2}));
  EXPECT_FALSE(Tensor::zeros({SIZE_MAX, 4}));   // element count overflows
  EXPECT_FALSE(Tensor::zeros({SIZE_MAX / 2}));  // more than memory can hold
  // A dimension of size zero is allowed: creation succeeds and the element count is 0.
  Tensor empty = Tensor::zeros({3, 0, 2}).value();
  EXPECT_EQ(empty.numel(), 0u);
  EXPECT_TRUE(empty.to_vec().empty());
}

TEST(Tensor, ViewsShareStorage) {
  // iota fills the shape row-major with 0, 1, 2, ..., so x[i][j][k] = 12i + 4j + k.
  Tensor x = iota({2, 3, 4});
  Tensor n = x.narrow(2, 1, 2).value();
  EXPECT_EQ(n.shape(), (Shape{2, 3, 2}));
  EXPECT_TRUE(n.shares_storage(x));
  EXPECT_FALSE(n.is_contiguous());
  // These are elements (1, 2, 1 + k) of x: 12 + 8 + 1 = 21, then 22.
  EXPECT_EQ(n.narrow(0, 1, 1)->narrow(1, 2, 1)->to_vec(), (std::vector<float>{21, 22}));

  Tensor t = x.transpose(0, 2).value();
  EXPECT_EQ(t.shape(), (Shape{4, 3, 2}));
  // t[3][0][i] is x[i][0][3], which gives 3 and 12 + 3 = 15.
  EXPECT_EQ(t.narrow(0, 3, 1)->narrow(1, 0, 1)->to_vec(), (std::vector<float>{3, 15}));

  Tensor r = x.reshape({6, 4}).value();
  EXPECT_TRUE(r.shares_storage(x));
  Tensor rt = t.reshape({24}).value();  // not compact: copied
  EXPECT_FALSE(rt.shares_storage(x));
  // rt[1] is t[0][0][1], which is x[1][0][0] = 12.
  EXPECT_EQ(rt.to_vec()[1], 12.0f);

  Tensor u = x.unsqueeze(1).value();
  EXPECT_EQ(u.shape(), (Shape{2, 1, 3, 4}));
  EXPECT_EQ(u.squeeze(1)->shape(), x.shape());
  EXPECT_EQ(x.unsqueeze(3)->shape(), (Shape{2, 3, 4, 1}));

  Tensor b = iota({3, 1}).broadcast_as({2, 3, 4}).value();
  // The new leading dimension and the size-1 dimension stretched to 4 get stride 0. The size-3
  // dimension keeps its stride of 1.
  EXPECT_EQ(b.strides(), (std::vector<std::size_t>{0, 1, 0}));
  // Every element of row (1, 2) reads source element 2.
  EXPECT_EQ(b.narrow(0, 1, 1)->narrow(1, 2, 1)->to_vec(), (std::vector<float>{2, 2, 2, 2}));
}

TEST(Tensor, ViewErrors) {
  Tensor x = iota({2, 3});
  struct Case {
    const char* what;
    Result<Tensor> result;
  };
  // Each result is computed as the array is built, and every one of them must be an error.
  Case cases[] = {
      {"narrow past the end", x.narrow(1, 2, 2)},
      {"narrow start overflow", x.narrow(1, SIZE_MAX, 2)},
      {"narrow bad dim", x.narrow(2, 0, 1)},
      {"transpose bad dim", x.transpose(0, 5)},
      {"reshape count", x.reshape({4, 2})},
      {"squeeze size 3", x.squeeze(1)},
      {"unsqueeze past rank", x.unsqueeze(3)},
      {"broadcast mismatch", x.broadcast_as({2, 4})},
      {"broadcast lower rank", x.broadcast_as({3})},
  };
  for (auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  EXPECT_NE(x.dim(2).error().to_string().find("dim out of range"), std::string::npos);
  // An empty narrow at the very end is fine.
  EXPECT_EQ(x.narrow(1, 3, 0)->numel(), 0u);
}

TEST(Tensor, ContiguousCopiesViewsOnly) {
  Tensor x = iota({2, 3});
  EXPECT_TRUE(x.contiguous()->shares_storage(x));
  EXPECT_FALSE(x.copy()->shares_storage(x));
  // These are columns 1 and 2 of [[0, 1, 2], [3, 4, 5]].
  Tensor c = x.narrow(1, 1, 2)->contiguous().value();
  EXPECT_FALSE(c.shares_storage(x));
  EXPECT_TRUE(c.is_contiguous());
  EXPECT_EQ(c.to_vec(), (std::vector<float>{1, 2, 4, 5}));
  // A compact slice of a larger storage is copied too, so it never keeps the
  // larger buffer alive.
  EXPECT_FALSE(x.narrow(0, 1, 1)->contiguous()->shares_storage(x));
}

TEST(Tensor, SliceSetWritesInPlaceAndChecksBounds) {
  Tensor dst = Tensor::zeros({1, 5, 2}).value();
  Tensor view = dst.narrow(1, 0, 3).value();
  Tensor src = iota({1, 2, 2});
  // src lands at indices 1 and 2 of dimension 1, which are flat positions 2 to 5 of dst.
  ASSERT_TRUE(dst.slice_set(src, 1, 1));
  EXPECT_EQ(dst.to_vec(), (std::vector<float>{0, 0, 0, 1, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(view.to_vec(), (std::vector<float>{0, 0, 0, 1, 2, 3}));  // shared
  // A transposed source and a strided target.
  Tensor t = Tensor::zeros({2, 3}).value();
  Tensor tt = t.transpose(0, 1).value();  // [3, 2], strided
  // This writes rows 1 and 2 of tt, which are columns 1 and 2 of t: t[0][1] = 0, t[1][1] = 1,
  // t[0][2] = 2 and t[1][2] = 3.
  ASSERT_TRUE(tt.slice_set(iota({2, 2}), 0, 1));
  EXPECT_EQ(t.to_vec(), (std::vector<float>{0, 0, 2, 0, 1, 3}));

  struct Case {
    const char* what;
    Tensor src;
    std::size_t dim, offset;
  };
  Case bad[] = {
      {"past the end", iota({1, 2, 2}), 1, 4},
      {"offset overflow", iota({1, 2, 2}), 1, SIZE_MAX},
      {"other size", iota({1, 2, 3}), 1, 0},
      {"other rank", iota({2, 2}), 1, 0},
      {"bad dim", iota({1, 2, 2}), 3, 0},
  };
  for (auto& c : bad) {
    // Each rejected write is checked to leave dst exactly as it was.
    auto before = dst.to_vec();
    EXPECT_FALSE(dst.slice_set(c.src, c.dim, c.offset)) << c.what;
    EXPECT_EQ(dst.to_vec(), before) << c.what;
  }
  // Stride-0 dimensions make several positions alias one element, so a write into the broadcast
  // view is refused.
  Tensor b = Tensor::zeros({1, 2})->broadcast_as({3, 2}).value();
  EXPECT_FALSE(b.slice_set(iota({1, 2}), 0, 0));
}

TEST(Tensor, SliceSetFromOverlappingView) {
  Tensor x = iota({5});
  // The source overlaps the target, and positions 2 to 4 get the old values 0, 1, 2. A forward
  // copy that read the already updated buffer would give 0, 1, 0, 1, 0 instead.
  ASSERT_TRUE(x.slice_set(x.narrow(0, 0, 3).value(), 0, 2));
  EXPECT_EQ(x.to_vec(), (std::vector<float>{0, 1, 0, 1, 2}));
}

TEST(Tensor, Cat) {
  Tensor a = iota({2, 1, 2});
  Tensor b = add_scalar(iota({2, 2, 2}), 10).value();
  std::vector<Tensor> ab{a, b};
  Tensor c = cat(ab, 1).value();
  EXPECT_EQ(c.shape(), (Shape{2, 3, 2}));
  // Along dimension 1, each batch takes a's one row and then b's two: {0, 1} with {10..13}, then
  // {2, 3} with {14..17}.
  EXPECT_EQ(c.to_vec(), (std::vector<float>{0, 1, 10, 11, 12, 13, 2, 3, 14, 15, 16, 17}));
  // A piece of size 0 along the joined dimension adds nothing.
  EXPECT_EQ(cat({Tensor::zeros({2, 0, 2}).value(), a}, 1)->to_vec(), a.to_vec());
  std::vector<Tensor> mismatch{a, iota({2, 1, 3})};
  EXPECT_FALSE(cat(mismatch, 1));
  EXPECT_FALSE(cat(std::vector<Tensor>{}, 0));
  EXPECT_FALSE(cat(ab, 3));
}

TEST(Tensor, IndexSelect) {
  Tensor table = iota({4, 2});
  std::vector<std::uint32_t> ids{3, 0, 3};
  // These are rows 3, 0 and 3 of the [4, 2] table; repeated ids are allowed.
  EXPECT_EQ(index_select(table, ids)->to_vec(), (std::vector<float>{6, 7, 0, 1, 6, 7}));
  std::vector<std::int64_t> cols{1};
  // Along dimension 1, the id picks column 1 of each row.
  EXPECT_EQ(index_select(table, cols, 1)->to_vec(), (std::vector<float>{1, 3, 5, 7}));
  std::vector<std::uint32_t> out_of_range{4};
  EXPECT_FALSE(index_select(table, out_of_range));
  std::vector<std::int64_t> negative{-1};
  EXPECT_FALSE(index_select(table, negative));
  // An empty id list gives zero rows but keeps the other sizes.
  EXPECT_EQ(index_select(table, std::span<const std::uint32_t>{})->shape(), (Shape{0, 2}));
}

TEST(Tensor, ScaleAddInPlaceMultipliesFirst) {
  Tensor x = iota({2, 2});
  Tensor view = x.transpose(0, 1).value();
  ASSERT_TRUE(view.scale_add_(2.0f, 1.0f));
  // x * 2 + 1 on the values 0..3, written through the transposed view into every element of x.
  EXPECT_EQ(x.to_vec(), (std::vector<float>{1, 3, 5, 7}));
}

TEST(Tensor, InPlaceWritesOfNothingSucceed) {
  // An empty shape's compact strides may be 0; that is no broadcast view.
  for (const Shape& shape : {Shape{3, 0}, Shape{0, 3}, Shape{2, 0, 4}}) {
    SCOPED_TRACE(shape_to_string(shape));
    Tensor empty = Tensor::zeros(shape).value();
    EXPECT_TRUE(empty.scale_add_(2.0f, 1.0f));
    EXPECT_TRUE(empty.slice_set(Tensor::zeros(shape).value(), 0, 0));
  }
  Tensor target = iota({2, 3});
  // An offset equal to the dimension's size is valid when the source is empty along that
  // dimension, and nothing changes.
  EXPECT_TRUE(target.slice_set(Tensor::zeros({2, 0}).value(), 1, 3));
  EXPECT_EQ(target.to_vec(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tensor

namespace tensor {
namespace {

TEST(Tensor, DimsAndRankChecks) {
  Tensor x = Tensor::zeros({2, 3, 4}).value();
  // dims<3> unpacks the three sizes 2, 3 and 4.
  auto [b, t, c] = x.dims<3>().value();
  EXPECT_EQ(b + t + c, 9u);
  auto wrong = x.dims<2>();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "unexpected number of dims: expected 2, got 3 with shape [2, 3, 4]");
  EXPECT_TRUE(x.check_rank(3));
  // High ranks walk correctly too.
  Tensor h = Tensor::full({1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 3}, 1.0f).value();
  Tensor ht = h.transpose(1, 10).value();
  // After the swap, dimension 1 has size 3 and dimension 10 has size 2, so summing ones over
  // dimension 1 gives two 3s.
  EXPECT_EQ(sum_keepdim(ht, 1)->to_vec(), (std::vector<float>{3, 3}));
}

TEST(Tensor, OperationsRunConcurrently) {
  // No shared scratch: the same work on several threads gives the same values.
  Tensor x = Tensor::full({2, 16, 40}, 0.25f).value();
  Tensor w = Tensor::full({24, 16, 5}, -0.5f).value();
  Tensor lin = Tensor::full({32, 40}, 0.125f).value();
  auto work = [&]() {
    Tensor c = conv1d(x, w, std::nullopt, 2, 1, 1).value();
    Tensor d = conv_transpose1d(c, w, std::nullopt, 2, 1).value();
    Tensor m = matmul_with_t(x, lin).value();
    return std::pair{d.to_vec(), m.to_vec()};
  };
  // The reference values come from one run on this thread before any worker starts.
  const auto expected = work();
  std::vector<std::thread> threads;
  // This uses int rather than bool because std::vector<bool> packs bits, so threads writing their
  // own elements could still race.
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      bool same = true;
      // Each worker compares 20 repeated runs against the reference.
      for (int r = 0; r < 20; ++r) same = same && work() == expected;
      ok[i] = same;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace tensor
