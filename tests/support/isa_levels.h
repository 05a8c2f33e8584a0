// Test support for the tensor library's hand-written kernels: every vector
// level the processor runs, seeded random operands, and 16-bit operands with
// the f32 values they stand for.
//
// for_each_isa forces each level in turn (see tensor/cpu.h): call it only
// while no other thread runs a kernel.
//
//   test::for_each_isa([&](detail::Isa) { EXPECT_NEAR(run(), naive(), tol); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/cpu.h"
#include "tensor/dtype.h"

namespace tensor::test {

// The levels this processor runs, narrowest first.
std::vector<detail::Isa> isa_levels();

// Runs f(level) at every level of isa_levels(), under a trace that names it;
// the level in force before is in force again afterwards.
template <class F>
void for_each_isa(F&& f) {
  const detail::Isa saved = detail::isa();
  for (detail::Isa level : isa_levels()) {
    detail::force_isa(level);
    SCOPED_TRACE(detail::isa_name(level));
    f(level);
  }
  detail::force_isa(saved);
}

// n values uniform in [-1, 1) from a generator seeded with `seed`.
std::vector<float> random_values(std::size_t n, std::uint64_t seed);

// `values` rounded to T (F16 or BF16, to nearest even), and the f32 values of
// the rounded elements: a 16-bit operand and its f32 twin.
template <class T>
struct Rounded {
  std::vector<T> elements;
  std::vector<float> values;
};
template <class T>
Rounded<T> rounded(const std::vector<float>& values);

// The bit patterns of `values`: results compared bit for bit.
std::vector<std::uint32_t> bit_patterns(const std::vector<float>& values);

}  // namespace tensor::test
