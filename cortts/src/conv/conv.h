// Streaming one-dimensional convolutions over [batch, channels, time].
//
// The codec feeds audio and latent frames in chunks. Conv1d keeps the last
// input frames it still needs in a StreamingConvState; ConvTranspose1d keeps
// the overlapping end of its last output (its tail). Joined, the outputs of
// successive chunks equal one pass over the joined input with the layer's left
// padding (Conv1d) or the first frames of one pass (ConvTranspose1d).
//
// Ownership: a loaded layer holds its weights and never changes; it may be
// shared by any number of streams. Each stream owns its states and tails and
// passes them to every step, which updates them in place: a state's buffer
// or a tail must not be shared with another stream (StreamingConvState is
// move-only for that reason). After warm-up a step allocates only its result.
// Thread-safety: const layers may be used from many threads at once; a state
// belongs to one thread at a time.
//
//   Conv1d conv = TRY(Conv1d::load(src.push("model").push("0"),
//                                  {.in_channels = 128, .out_channels = 256, .kernel_size = 3}));
//   StreamingConvState st = TRY(StreamingConvState::new_for_conv(conv, 1));
//   Tensor y = TRY(conv.step(x, st));   // x [1, 128, T] -> y [1, 256, T]
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tensor/tensor.h"
#include "tensor/weight_source.h"

namespace cortts {

using tavi_voice::Result;
using tensor::Tensor;
using tensor::WeightSource;

// How a Conv1d treats the time before its first chunk: as zero frames, or as
// copies of the first input frame.
enum class PadMode : std::uint8_t { Constant = 0, Replicate = 1 };

class Conv1d;

// The streaming state of one Conv1d for one stream: one buffer
// [batch, in_channels, L + room] holding the last L input frames at its front
// and room for the next chunk behind them, so that a step convolves history
// and chunk where they lie. The room grows to the longest chunk seen.
class StreamingConvState {
 public:
  // Zero history [batch, in_channels, L] with first set.
  static Result<StreamingConvState> new_for_conv(const Conv1d& conv, std::size_t batch);

  StreamingConvState() = default;
  StreamingConvState(StreamingConvState&&) = default;
  StreamingConvState& operator=(StreamingConvState&&) = default;
  StreamingConvState(const StreamingConvState&) = delete;
  StreamingConvState& operator=(const StreamingConvState&) = delete;

  // The last L input frames, [batch, in_channels, L]: a view into the state's
  // own buffer (never into a chunk), valid until the next step.
  Tensor frames() const;
  // True until a Replicate layer with L > 0 has seen its first frame.
  bool first() const { return first_; }

 private:
  friend class Conv1d;
  Tensor buffer_;  // [batch, in_channels, history_ + room], compact
  std::size_t history_ = 0;
  bool first_ = true;
};

// The sizes of a Conv1d; the defaults are a plain, biased convolution.
struct Conv1dParams {
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t kernel_size = 1;
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::size_t groups = 1;
  PadMode pad_mode = PadMode::Constant;
  bool with_bias = true;
};

// The sizes of a ConvTranspose1d; the defaults are a plain, biased layer.
struct ConvTranspose1dParams {
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t kernel_size = 1;
  std::size_t stride = 1;
  std::size_t groups = 1;
  bool with_bias = true;
};

class Conv1d {
 public:
  Tensor weight;               // conv.weight [out_channels, in_channels / groups, kernel_size]
  std::optional<Tensor> bias;  // conv.bias [out_channels]
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::size_t kernel_size = 1;
  std::size_t in_channels = 0;
  std::size_t groups = 1;
  PadMode pad_mode = PadMode::Constant;

  // Reads "conv.weight" [out, in / groups, kernel] and, with with_bias,
  // "conv.bias" [out] below `source`. Sizes that cannot form a streaming
  // layer (a zero kernel, stride, dilation or group count, or a stride longer
  // than the kernel's reach) are refused before any read.
  static Result<Conv1d> load(const WeightSource& source, const Conv1dParams& params);

  // L = (kernel_size - 1) * dilation - stride + 1: the past input frames the
  // next chunk still needs.
  std::size_t history_len() const;

  // Convolves chunk x [batch, in_channels, T] (any strides) after the
  // state's frames and keeps the last L frames in `state`. With T a multiple
  // of stride the result has T / stride frames; it is new compact storage
  // shared with nothing, which the caller may update in place. A chunk of
  // another batch or channel count is an error and leaves the state as it was.
  Result<Tensor> step(const Tensor& x, StreamingConvState& state) const;

  // step() over x from a fresh state of x's batch size, dropped afterwards.
  Result<Tensor> forward_fresh(const Tensor& x) const;
};

class ConvTranspose1d {
 public:
  Tensor weight;               // convtr.weight [in_channels, out_channels / groups, kernel_size]
  std::optional<Tensor> bias;  // convtr.bias [out_channels]
  std::size_t stride = 1;
  std::size_t kernel_size = 1;
  std::size_t out_channels = 0;
  std::size_t groups = 1;

  // Reads "convtr.weight" [in, out / groups, kernel] and, with with_bias,
  // "convtr.bias" [out] below `source`. A zero kernel, stride or group count,
  // or a stride longer than the kernel, is refused before any read.
  static Result<ConvTranspose1d> load(const WeightSource& source,
                                      const ConvTranspose1dParams& params);

  // P = kernel_size - stride: output frames that overlap the next chunk.
  std::size_t tail_len() const { return kernel_size - stride; }

  // A fresh tail: zeros [batch, out_channels, P].
  Result<Tensor> new_tail(std::size_t batch) const;

  // Transposed convolution of chunk x [batch, in_channels, T], with the
  // previous tail added to its first P frames; returns the T * stride
  // finished frames and writes the rest (without the bias, which the next
  // chunk's head carries) into `tail` in place. The result is a view of new
  // storage shared with nothing (not compact when P > 0: its rows are P
  // frames apart). A tail of another shape than [batch, out_channels, P] is an
  // error and is left as it was.
  Result<Tensor> step(const Tensor& x, Tensor& tail) const;
};

}  // namespace cortts
