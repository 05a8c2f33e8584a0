#include "cortts/src/conv/conv.h"

#include <cstring>
#include <limits>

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

Result<Conv1d> Conv1d::load(const WeightSource& source, const Conv1dParams& params) {
  const auto [in_channels, out_channels, kernel_size, stride, dilation, groups, pad_mode,
              with_bias] = params;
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
  state.buffer_ = TRY(Tensor::zeros({batch, conv.in_channels, conv.history_len()}));
  state.history_ = conv.history_len();
  state.first_ = true;
  return state;
}

Tensor StreamingConvState::frames() const {
  auto view = buffer_.narrow(2, 0, history_);
  tavi_voice::ensure(view.has_value(), "a convolution state shorter than its history");
  return *std::move(view);
}

Result<Tensor> Conv1d::step(const Tensor& x, StreamingConvState& state) const {
  const std::size_t history = state.history_;
  if (history == 0) {
    return tensor::conv1d(x, weight, bias, stride, dilation, groups);
  }
  Tensor& buffer = state.buffer_;
  const auto [batch, channels, room_end] = TRY(buffer.dims<3>());
  if (x.rank() != 3 || x.shape()[0] != batch || x.shape()[1] != channels) {
    return tavi_voice::failf("a convolution streaming [{}, {}, T] was given a chunk of shape {}",
                             batch, channels, tensor::shape_to_string(x.shape()));
  }
  const std::size_t t = x.shape()[2];
  if (t == 0) {
    // Nothing new: the history alone reaches no output frame.
    return tensor::conv1d(TRY(buffer.narrow(2, 0, history)), weight, bias, stride, dilation,
                          groups);
  }
  const std::size_t joined_len = history + t;
  if (joined_len > room_end) {
    // First chunk, or a longer one than before: make room once.
    Tensor grown = TRY(Tensor::uninitialized({batch, channels, joined_len}));
    TRY(grown.slice_set(TRY(buffer.narrow(2, 0, history)), 2, 0));
    buffer = std::move(grown);
  }
  if (pad_mode == PadMode::Replicate && state.first_) {
    const Tensor first_frame = TRY(x.narrow(2, 0, 1));
    for (std::size_t i = 0; i < history; ++i) TRY(buffer.slice_set(first_frame, 2, i));
  }
  TRY(buffer.slice_set(x, 2, history));
  Tensor y = TRY(tensor::conv1d(TRY(buffer.narrow(2, 0, joined_len)), weight, bias, stride,
                                dilation, groups));
  // The last `history` joined frames become the next history: move them to
  // the front of each row (they may overlap it when t < history).
  const std::size_t row_len = buffer.shape()[2];
  float* p = buffer.mutable_data();
  for (std::size_t r = 0; r < batch * channels; ++r) {
    float* row = p + r * row_len;
    std::memmove(row, row + t, history * sizeof(float));
  }
  state.first_ = false;
  return y;
}

Result<Tensor> Conv1d::forward_fresh(const Tensor& x) const {
  StreamingConvState state = TRY(StreamingConvState::new_for_conv(*this, TRY(x.dim(0))));
  return step(x, state);
}

// ---- ConvTranspose1d ------------------------------------------------------------

Result<ConvTranspose1d> ConvTranspose1d::load(const WeightSource& source,
                                              const ConvTranspose1dParams& params) {
  const auto [in_channels, out_channels, kernel_size, stride, groups, with_bias] = params;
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
  const std::size_t overlap = tail_len();
  const std::size_t t = TRY(x.dim(2));
  const std::size_t finished = t * stride;  // y has finished + overlap frames when t > 0
  if (overlap == 0) return y;
  const tensor::Shape want{y.shape()[0], out_channels, overlap};
  if (tail.shape() != want) {
    return tavi_voice::failf("a transposed convolution with a tail of shape {} was given a tail "
                             "of shape {}",
                             tensor::shape_to_string(want), tensor::shape_to_string(tail.shape()));
  }
  if (t == 0) return y.narrow(2, 0, 0);
  Tensor head = TRY(y.narrow(2, 0, overlap));
  TRY(tensor::add_into(head, tail));
  // Read after the head is complete: with a chunk shorter than the overlap
  // the new tail starts inside the old one.
  TRY(tail.slice_set(TRY(y.narrow(2, finished, overlap)), 2, 0));
  if (bias) {
    // The next chunk's head carries its own bias: keep the tail without it.
    TRY(tensor::sub_into(tail, TRY(bias->unsqueeze(1))));
  }
  return y.narrow(2, 0, finished);
}

}  // namespace cortts
