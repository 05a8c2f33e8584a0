// In-place arithmetic against the allocating operations, which round the same
// single operation per element and so must agree exactly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tests/support/fake_weights.h"

namespace tensor {
namespace {

using test::iota;
using test::random_tensor;

struct Op {
  const char* name;
  std::function<Result<void>(Tensor&, const Tensor&)> in_place;
  std::function<Result<Tensor>(const Tensor&, const Tensor&)> reference;
};

const Op kOps[] = {
    {"add", add_into, add},
    {"sub", sub_into, sub},
    {"mul", mul_into, mul},
};

// dst is a view into `whole` (narrowed or transposed); everything of `whole`
// outside the view must stay as it was.
struct Case {
  const char* name;
  Shape whole;
  std::function<Tensor(const Tensor&)> view;
  Shape src;
  bool src_transposed;  // src as a transposed view of a compact tensor
};

const Case kCases[] = {
    {"compact, same shape", {2, 3, 5}, [](const Tensor& w) { return w; }, {2, 3, 5}, false},
    {"odd sizes", {1, 7, 13}, [](const Tensor& w) { return w; }, {1, 7, 13}, false},
    {"time window of a buffer", {2, 3, 9},
     [](const Tensor& w) { return w.narrow(2, 2, 4).value(); }, {2, 3, 4}, false},
    {"per-channel column", {2, 3, 9},
     [](const Tensor& w) { return w.narrow(2, 5, 4).value(); }, {3, 1}, false},
    {"row vector from the right", {4, 6}, [](const Tensor& w) { return w; }, {6}, false},
    {"transposed destination", {5, 4},
     [](const Tensor& w) { return w.transpose(0, 1).value(); }, {4, 5}, false},
    {"transposed source", {3, 4, 6}, [](const Tensor& w) { return w; }, {3, 4, 6}, true},
    {"scalar source", {3, 4}, [](const Tensor& w) { return w; }, {1}, false},
    {"empty time", {2, 3, 0}, [](const Tensor& w) { return w; }, {2, 3, 0}, false},
    {"empty window", {2, 3, 4},
     [](const Tensor& w) { return w.narrow(2, 1, 0).value(); }, {3, 1}, false},
};

Tensor make_source(const Case& c) {
  if (!c.src_transposed) return random_tensor(c.src, 77);
  Shape swapped = c.src;
  std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
  return random_tensor(swapped, 77).transpose(c.src.size() - 2, c.src.size() - 1).value();
}

TEST(InPlace, EqualsTheAllocatingOperationAndWritesOnlyItsView) {
  for (const Op& op : kOps)
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(op.name) + ": " + c.name);
      Tensor whole = random_tensor(c.whole, 5);
      const std::vector<float> whole_before = whole.to_vec();
      Tensor dst = c.view(whole);
      const Tensor before = dst.copy().value();
      const Tensor src = make_source(c);
      const std::vector<float> want = op.reference(before, src).value().to_vec();

      ASSERT_TRUE(op.in_place(dst, src)) << "in place";
      EXPECT_EQ(dst.to_vec(), want);
      // Put the expected view values over a copy of the original whole and
      // compare everything: elements outside the view are untouched.
      Tensor expected_whole = Tensor::from_vec(whole_before, c.whole).value();
      Tensor expected_view = c.view(expected_whole);
      ASSERT_TRUE(op.in_place(expected_view, src));
      EXPECT_EQ(whole.to_vec(), expected_whole.to_vec());
    }
}

TEST(InPlace, SourceMayBeTheDestinationItself) {
  Tensor x = iota({2, 3}, -2.0f);
  ASSERT_TRUE(add_into(x, x));
  EXPECT_EQ(x.to_vec(), (std::vector<float>{-4, -2, 0, 2, 4, 6}));
  ASSERT_TRUE(mul_into(x, x));
  EXPECT_EQ(x.to_vec(), (std::vector<float>{16, 4, 0, 4, 16, 36}));
}

TEST(InPlace, RefusesWhatCannotBeWrittenAndLeavesItAlone) {
  Tensor x = iota({2, 3});
  const std::vector<float> before = x.to_vec();
  auto wide = add_into(x, iota({2, 4}));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(), "add_into: shape [2, 4] does not broadcast to [2, 3]");
  auto longer = sub_into(x, iota({1, 2, 3}));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().to_string(), "sub_into: shape [1, 2, 3] does not broadcast to [2, 3]");
  // The destination cannot grow: a size-1 destination does not broadcast.
  Tensor row = iota({1, 3});
  EXPECT_FALSE(add_into(row, iota({2, 3})));
  Tensor shared = iota({3}).broadcast_as({2, 3}).value();
  auto broadcast = mul_into(shared, iota({2, 3}));
  ASSERT_FALSE(broadcast);
  EXPECT_EQ(broadcast.error().to_string(), "mul_into: cannot write into a broadcast view");
  EXPECT_EQ(x.to_vec(), before);
  EXPECT_EQ(row.to_vec(), (std::vector<float>{0, 1, 2}));
}

}  // namespace
}  // namespace tensor
