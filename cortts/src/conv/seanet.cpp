/*
 * Loads and streams one SEANet residual unit. load checks compress, then reads the two
 * convolutions below block.1 and block.3. new_states makes one streaming state per convolution in
 * the same order. step runs ELU then convolution for each pair and adds the input back. States
 * must come from new_states of the same unit, because step pairs convs[i] with states[i].
 */
#include "cortts/src/conv/seanet.h"

#include <algorithm>

#include "tensor/ops.h"

namespace cortts {

Result<SEANetResBlock> SEANetResBlock::load(const WeightSource& source, std::size_t dim,
                                            std::array<std::size_t, 2> kernel_sizes,
                                            std::array<std::size_t, 2> dilations,
                                            std::size_t compress) {
  if (compress < 1 || compress > dim) {
    return tavi_voice::failf("the config's SEANet compress is {}; it must be from 1 to {}", compress,
                             dim);
  }
  // Integer division: dim 256 with compress 2 gives a hidden width of 128, and the check above
  // keeps the width at least 1.
  const std::size_t hidden = dim / compress;
  const WeightSource block = source.push("block");
  SEANetResBlock unit;
  unit.convs.reserve(2);
  unit.convs.push_back(TRY(Conv1d::load(block.push("1"), {.in_channels = dim,
                                                          .out_channels = hidden,
                                                          .kernel_size = kernel_sizes[0],
                                                          .dilation = dilations[0]})));
  unit.convs.push_back(TRY(Conv1d::load(block.push("3"), {.in_channels = hidden,
                                                          .out_channels = dim,
                                                          .kernel_size = kernel_sizes[1],
                                                          .dilation = dilations[1]})));
  return unit;
}

Result<std::vector<StreamingConvState>> SEANetResBlock::new_states(std::size_t batch) const {
  std::vector<StreamingConvState> states;
  states.reserve(convs.size());
  for (const Conv1d& conv : convs) {
    states.push_back(TRY(StreamingConvState::new_for_conv(conv, batch)));
  }
  return states;
}

Result<Tensor> SEANetResBlock::step(const Tensor& x, std::vector<StreamingConvState>& states) const {
  const std::size_t n = std::min(convs.size(), states.size());
  // With no convolution or state the loop would not run and h would stay x, so the result is x +
  // x, the same residual sum the loop would give.
  if (n == 0) return tensor::add(x, x);
  Tensor h = x;
  for (std::size_t i = 0; i < n; ++i) {
    h = TRY(convs[i].step(TRY(tensor::elu(h, 1.0f)), states[i]));
  }
  // h is the last convolution's own new storage: add the residual into it.
  TRY(tensor::add_into(h, x));
  return h;
}

}  // namespace cortts
