// Internal: which vector instruction set the hand-written kernels use.
//
// The kernels are written once over vector traits (tensor/simd.h), compiled
// for each level in its own unit (tensor/kernels/) and chosen at run time, so
// one binary runs on any x86-64 processor and uses the widest vectors that the
// processor has. Every level computes the same operation; results may differ
// between levels in the last bits, as sums are taken in a different order.
//
// Thread-safety: isa() may be called from any thread. force_isa() is for
// tests, which run each level they can against a naive reference; call it
// only while no other thread runs a kernel.
//
//   switch (detail::isa()) {
//     case Isa::avx512: return dot_kernel<Avx512>(...);
//     ...
#pragma once

namespace tensor::detail {

enum class Isa { scalar, avx2, avx512 };

// The widest level this processor supports: avx512 needs AVX-512 F, and avx2
// needs AVX2, FMA and F16C (the half-precision conversion of 16-bit
// weights; every processor with AVX2 has it).
Isa best_isa();
// The level kernels use: best_isa(), or the level a test forced.
Isa isa();
// Makes kernels use `level` (at most best_isa()); returns false, changing
// nothing, when the processor lacks it.
bool force_isa(Isa level);

const char* isa_name(Isa level);

}  // namespace tensor::detail
