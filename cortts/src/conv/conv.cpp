#include "cortts/src/conv/conv.h"

#include <array>
#include <limits>
#include <vector>

#include "tensor/ops.h"

namespace cortts {

namespace {

// The kernel's reach minus one, (kernel_size - 1) * dilation, or nothing when
// it does not fit in 64 bits.
std::optional<std::size_t> kernel_span(std::size_t kernel_size, std::size_t dilation) {
  const std::size_t taps = kernel_size - 1;
  if (dilation != 0 && taps > std::numeric_limits<std::size_t>::max() / dilation) {
    return std::nullopt;
  }
  return taps * dilation;
}

}  // namespace

// ---- Conv1d ---------------------------------------------------------------------

Result<Conv1d> Conv1d::load(const WeightSource& source, std::size_t in_channels,
                            std::size_t out_channels, std::size_t kernel_size, std::size_t stride,
                            std::size_t dilation, PadMode pad_mode, std::size_t groups,
                            bool with_bias) {
  // Sizes come from the model configuration: refuse the ones that would make
  // the history length wrap around before anything is read or allocated.
  if (kernel_size == 0 || stride == 0 || dilation == 0 || groups == 0) {
    return tavi_voice::failf(
        "a convolution needs a kernel size, stride, dilation and group count of at least 1; "
        "got {}, {}, {} and {}",
        kernel_size, stride, dilation, groups);
  }
  const auto span = kernel_span(kernel_size, dilation);
  if (!span || stride > *span + 1) {
    return tavi_voice::failf(
        "a streaming convolution with kernel size {} and dilation {} cannot have stride {}",
        kernel_size, dilation, stride);
  }
  const WeightSource conv = source.push("conv");
  Conv1d layer;
  layer.weight = TRY(conv.get("weight", {out_channels, in_channels / groups, kernel_size}));
  if (with_bias) layer.bias = TRY(conv.get("bias", {out_channels}));
  layer.stride = stride;
  layer.dilation = dilation;
  layer.kernel_size = kernel_size;
  layer.in_channels = in_channels;
  layer.groups = groups;
  layer.pad_mode = pad_mode;
  return layer;
}

std::size_t Conv1d::history_len() const {
  // load() guarantees stride <= (kernel_size - 1) * dilation + 1 without overflow.
  return (kernel_size - 1) * dilation - stride + 1;
}

Result<StreamingConvState> StreamingConvState::new_for_conv(const Conv1d& conv,
                                                           std::size_t batch) {
  StreamingConvState state;
  state.frames = TRY(Tensor::zeros({batch, conv.in_channels, conv.history_len()}));
  state.first = true;
  return state;
}

Result<Tensor> Conv1d::step(const Tensor& x, StreamingConvState& state) const {
  const std::size_t history = TRY(state.frames.dim(2));
  if (history == 0) {
    return tensor::conv1d(x, weight, bias, stride, dilation, groups);
  }
  if (pad_mode == PadMode::Replicate && state.first) {
    const Tensor first_frame = TRY(TRY(x.narrow(2, 0, 1)).contiguous());
    if (history == 1) {
      state.frames = first_frame;
    } else {
      const std::vector<Tensor> copies(history, first_frame);
      state.frames = TRY(tensor::cat(copies, 2));
    }
  }
  const std::array<Tensor, 2> parts{state.frames, x};
  const Tensor joined = TRY(tensor::cat(parts, 2));
  Tensor y = TRY(tensor::conv1d(joined, weight, bias, stride, dilation, groups));
  const std::size_t joined_len = TRY(joined.dim(2));
  state.frames = TRY(TRY(joined.narrow(2, joined_len - history, history)).copy());
  if (pad_mode == PadMode::Replicate) state.first = false;
  return y;
}

Result<Tensor> Conv1d::forward_fresh(const Tensor& x) const {
  StreamingConvState state = TRY(StreamingConvState::new_for_conv(*this, TRY(x.dim(0))));
  return step(x, state);
}

// ---- ConvTranspose1d ------------------------------------------------------------

Result<ConvTranspose1d> ConvTranspose1d::load(const WeightSource& source, std::size_t in_channels,
                                              std::size_t out_channels, std::size_t kernel_size,
                                              std::size_t stride, std::size_t groups,
                                              bool with_bias) {
  if (kernel_size == 0 || stride == 0 || groups == 0) {
    return tavi_voice::failf(
        "a transposed convolution needs a kernel size, stride and group count of at least 1; "
        "got {}, {} and {}",
        kernel_size, stride, groups);
  }
  if (stride > kernel_size) {
    return tavi_voice::failf(
        "a streaming transposed convolution with kernel size {} cannot have stride {}",
        kernel_size, stride);
  }
  const WeightSource convtr = source.push("convtr");
  ConvTranspose1d layer;
  layer.weight = TRY(convtr.get("weight", {in_channels, out_channels / groups, kernel_size}));
  if (with_bias) layer.bias = TRY(convtr.get("bias", {out_channels}));
  layer.stride = stride;
  layer.kernel_size = kernel_size;
  layer.out_channels = out_channels;
  layer.groups = groups;
  return layer;
}

Result<Tensor> ConvTranspose1d::new_tail(std::size_t batch) const {
  return Tensor::zeros({batch, out_channels, tail_len()});
}

Result<Tensor> ConvTranspose1d::step(const Tensor& x, Tensor& tail) const {
  Tensor y = TRY(tensor::conv_transpose1d(x, weight, bias, stride, groups));
  const std::size_t y_len = TRY(y.dim(2));
  const std::size_t overlap = TRY(tail.dim(2));
  if (overlap == 0) return y;
  const Tensor head = TRY(tensor::add(TRY(y.narrow(2, 0, overlap)), tail));
  TRY(y.slice_set(head, 2, 0));
  Tensor next_tail = TRY(TRY(y.narrow(2, y_len - overlap, overlap)).copy());
  if (bias) {
    // The next chunk's head carries its own bias: keep the tail without it.
    const Tensor channel_bias = TRY(bias->reshape({1, out_channels, 1}));
    next_tail = TRY(tensor::broadcast_sub(next_tail, channel_bias));
  }
  tail = std::move(next_tail);
  return TRY(y.narrow(2, 0, y_len - overlap)).contiguous();
}

}  // namespace cortts
