// SEANet residual unit: x + conv2(elu(conv1(elu(x)))), both convolutions
// streamed through their own StreamingConvState.
//
// Ownership: a loaded unit never changes and may be shared by many streams;
// each stream owns the unit's two states and passes them to every step.
// Thread-safety: as for Conv1d (conv.h).
//
//   SEANetResBlock unit = TRY(SEANetResBlock::load(src.push("model").push("3"), 256,
//                                                  {3, 1}, {1, 1}, 2));
//   std::vector<StreamingConvState> st = TRY(unit.new_states(1));
//   Tensor y = TRY(unit.step(x, st));   // x, y [1, 256, T]
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "cortts/src/conv/conv.h"

namespace cortts {

class SEANetResBlock {
 public:
  // convs[0]: block.1 (dim -> dim / compress), convs[1]: block.3 (back to dim).
  // The ELUs at block.0 and block.2 have no weights.
  std::vector<Conv1d> convs;

  // Refuses a compress outside 1 ..= dim before any weight is read, then
  // loads both convolutions (stride 1, constant padding, with bias).
  static Result<SEANetResBlock> load(const WeightSource& source, std::size_t dim,
                                     std::array<std::size_t, 2> kernel_sizes,
                                     std::array<std::size_t, 2> dilations, std::size_t compress);

  // Fresh states for the two convolutions, in order.
  Result<std::vector<StreamingConvState>> new_states(std::size_t batch) const;

  // x + the convolutions of the ELU-activated path; updates `states`.
  Result<Tensor> step(const Tensor& x, std::vector<StreamingConvState>& states) const;
};

}  // namespace cortts
