// One-dimensional convolutions over [batch, channels, time].
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "tensor/blas.h"
#include "tensor/ops.h"
#include "tensor/sgemm.h"
#include "tensor/thread_buffer.h"

namespace tensor {

using tavi_voice::fail;
using tavi_voice::failf;
using detail::Mat;

namespace {

Result<void> check_rank3(const char* op, const char* what, const Tensor& t) {
  if (t.rank() != 3)
    return failf("{}: unexpected number of dims for the {}: expected 3, got shape {}", op, what,
                 shape_to_string(t.shape()));
  return {};
}

// Fills out [B, C, T] with the bias of each channel, or zeros.
void fill_bias(Tensor& out, const std::optional<Tensor>& bias) {
  const std::size_t B = out.shape()[0], C = out.shape()[1], T = out.shape()[2];
  float* o = out.mutable_data();
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t c = 0; c < C; ++c) {
      const float v = bias ? bias->data()[c * bias->strides()[0]] : 0.0f;
      std::fill_n(o + (b * C + c) * T, T, v);
    }
}

Result<void> check_bias(const char* op, const std::optional<Tensor>& bias, std::size_t out_ch) {
  if (bias && bias->shape() != Shape{out_ch})
    return failf("{}: bias of shape {} for {} output channels", op, shape_to_string(bias->shape()),
                 out_ch);
  return {};
}

// Column buffer of the calling thread, kept between calls: the decoder runs
// the same convolutions every frame.
Result<float*> scratch(std::size_t n, const char* op) {
  float* buf = detail::thread_buffer<struct ColumnTag>(n);
  if (!buf) return failf("{}: cannot allocate the column buffer", op);
  return buf;
}

// The weight as a compact tensor, so that [out, in/groups * kernel] is a
// plain matrix.
Result<Tensor> compact_weight(const Tensor& w) {
  if (w.is_contiguous()) return w;
  return w.copy();
}

}  // namespace

Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      std::size_t stride, std::size_t dilation, std::size_t groups) {
  TRY(check_rank3("conv1d", "input", x));
  TRY(check_rank3("conv1d", "kernel", weight));
  if (stride == 0 || dilation == 0 || groups == 0)
    return failf("conv1d: stride {}, dilation {} and groups {} must all be at least 1", stride,
                 dilation, groups);
  const std::size_t B = x.shape()[0], Cin = x.shape()[1], T = x.shape()[2];
  const std::size_t Cout = weight.shape()[0], Cg = weight.shape()[1], K = weight.shape()[2];
  if (K == 0) return fail("conv1d: the kernel has no taps");
  if (Cin % groups != 0 || Cout % groups != 0 || Cin / groups != Cg)
    return failf("conv1d: input of shape {} and kernel of shape {} do not fit {} groups",
                 shape_to_string(x.shape()), shape_to_string(weight.shape()), groups);
  TRY(check_bias("conv1d", bias, Cout));
  // Frames one output reaches: dilation * (K - 1) + 1, in signed 64-bit.
  __int128 reach = __int128(dilation) * __int128(K - 1) + 1;
  std::size_t Tout = 0;
  if (__int128(T) >= reach) Tout = std::size_t((__int128(T) - reach) / __int128(stride)) + 1;
  Tensor out = TRY(Tensor::uninitialized({B, Cout, Tout}));
  fill_bias(out, bias);
  if (out.numel() == 0 || Cg == 0) return out;

  float* o = out.mutable_data();
  const float* px = x.data();
  const auto& xs = x.strides();
  const std::size_t Og = Cout / groups;

  if (Cg == 1 && Og == 1) {
    // Depthwise: one input channel per output channel.
    const auto& ws = weight.strides();
    const float* pw = weight.data();
    for (std::size_t b = 0; b < B; ++b)
      for (std::size_t c = 0; c < Cout; ++c) {
        const float* xr = px + b * xs[0] + c * xs[1];
        const float* wr = pw + c * ws[0];
        float* orow = o + (b * Cout + c) * Tout;
        for (std::size_t j = 0; j < K; ++j) {
          const float wj = wr[j * ws[2]];
          const float* xj = xr + j * dilation * xs[2];
          const std::size_t step = stride * xs[2];
          if (step == 1) {
            for (std::size_t t = 0; t < Tout; ++t) orow[t] += wj * xj[t];
          } else {
            for (std::size_t t = 0; t < Tout; ++t) orow[t] += wj * xj[t * step];
          }
        }
      }
    return out;
  }

  if (K == 1) {
    // A plain product per group: [Og, Cg] x [Cg, Tout].
    const auto& ws = weight.strides();
    for (std::size_t b = 0; b < B; ++b)
      for (std::size_t g = 0; g < groups; ++g) {
        Mat wm{weight.data() + g * Og * ws[0], Og, Cg, ws[0], ws[1]};
        Mat xm{px + b * xs[0] + g * Cg * xs[1], Cg, Tout, xs[1], xs[2] * stride};
        TRY(detail::gemm(wm, xm, o + (b * Cout + g * Og) * Tout, Tout, 1.0f));
      }
    return out;
  }

  if (stride * xs[2] == 1 && detail::own_kernels() && detail::own_kernels_suit(Og, Tout, Cg * K)) {
    // The column row of (channel c, tap j) is input row c from frame
    // j * dilation on: the kernels read it there, tap by tap.
    const auto& ws = weight.strides();
    for (std::size_t b = 0; b < B; ++b)
      for (std::size_t g = 0; g < groups; ++g)
        detail::run_tiles(detail::Tile{Og, Tout, K, Cg, weight.data() + g * Og * ws[0], ws[0],
                                       ws[2], ws[1], px + b * xs[0] + g * Cg * xs[1], dilation,
                                       xs[1], o + (b * Cout + g * Og) * Tout, Tout, 1, 1.0f});
    return out;
  }

  // im2col: col[c * K + j, t] = x[b, g * Cg + c, t * stride + j * dilation].
  Tensor w = TRY(compact_weight(weight));
  std::size_t rows, col_size;
  if (__builtin_mul_overflow(Cg, K, &rows) || __builtin_mul_overflow(rows, Tout, &col_size))
    return fail("conv1d: the column buffer is too large");
  // Every element is written by the im2col copy below before the product reads it.
  float* col = TRY(scratch(col_size, "conv1d"));
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t c = 0; c < Cg; ++c) {
        const float* xr = px + b * xs[0] + (g * Cg + c) * xs[1];
        for (std::size_t j = 0; j < K; ++j) {
          float* cr = col + (c * K + j) * Tout;
          const float* xj = xr + j * dilation * xs[2];
          const std::size_t step = stride * xs[2];
          if (step == 1) {
            std::copy_n(xj, Tout, cr);
          } else {
            for (std::size_t t = 0; t < Tout; ++t) cr[t] = xj[t * step];
          }
        }
      }
      Mat wm{w.data() + g * Og * rows, Og, rows, rows, 1};
      Mat cm{col, rows, Tout, Tout, 1};
      TRY(detail::gemm(wm, cm, o + (b * Cout + g * Og) * Tout, Tout, 1.0f));
    }
  return out;
}

Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight,
                                const std::optional<Tensor>& bias, std::size_t stride,
                                std::size_t groups) {
  TRY(check_rank3("conv_transpose1d", "input", x));
  TRY(check_rank3("conv_transpose1d", "kernel", weight));
  if (stride == 0 || groups == 0)
    return failf("conv_transpose1d: stride {} and groups {} must both be at least 1", stride,
                 groups);
  const std::size_t B = x.shape()[0], Cin = x.shape()[1], T = x.shape()[2];
  const std::size_t Wc = weight.shape()[0], Og = weight.shape()[1], K = weight.shape()[2];
  if (Wc != Cin || Cin % groups != 0)
    return failf("conv_transpose1d: input of shape {} and kernel of shape {} do not fit {} groups",
                 shape_to_string(x.shape()), shape_to_string(weight.shape()), groups);
  const std::size_t Cg = Cin / groups;
  std::size_t Cout;
  if (__builtin_mul_overflow(Og, groups, &Cout)) return fail("conv_transpose1d: too many channels");
  TRY(check_bias("conv_transpose1d", bias, Cout));
  // (T - 1) * stride + K in signed arithmetic; 0 when negative.
  __int128 len = (__int128(T) - 1) * __int128(stride) + __int128(K);
  if (len < 0) len = 0;
  if (len > __int128(PTRDIFF_MAX)) return fail("conv_transpose1d: the output is too long");
  const std::size_t Tout = std::size_t(len);
  Tensor out = TRY(Tensor::uninitialized({B, Cout, Tout}));
  fill_bias(out, bias);
  if (out.numel() == 0 || T == 0 || Cg == 0 || K == 0) return out;

  float* o = out.mutable_data();
  const float* px = x.data();
  const auto& xs = x.strides();

  if (Cg == 1 && Og == 1) {
    // Depthwise.
    const auto& ws = weight.strides();
    const float* pw = weight.data();
    for (std::size_t b = 0; b < B; ++b)
      for (std::size_t c = 0; c < Cout; ++c) {
        const float* xr = px + b * xs[0] + c * xs[1];
        const float* wr = pw + c * ws[0];
        float* orow = o + (b * Cout + c) * Tout;
        for (std::size_t t = 0; t < T; ++t) {
          const float xv = xr[t * xs[2]];
          float* dst = orow + t * stride;
          for (std::size_t j = 0; j < K; ++j) dst[j] += xv * wr[j * ws[2]];
        }
      }
    return out;
  }

  // cols[t, o * K + j] = sum over c of x[b, g * Cg + c, t] * w[g * Cg + c, o, j]:
  // the weight is read as it lies, a [Cg, Og * K] matrix, and each frame's K
  // taps of an output channel are contiguous, so the overlap-add adds them
  // to output frames t * stride .. t * stride + K - 1 in one run.
  Tensor w = TRY(compact_weight(weight));
  std::size_t rows, cols_size;
  if (__builtin_mul_overflow(Og, K, &rows) || __builtin_mul_overflow(rows, T, &cols_size))
    return fail("conv_transpose1d: the column buffer is too large");
  // The product writes every element (beta 0) before the overlap-add reads it.
  float* cols = TRY(scratch(cols_size, "conv_transpose1d"));
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t g = 0; g < groups; ++g) {
      Mat xt{px + b * xs[0] + g * Cg * xs[1], T, Cg, xs[2], xs[1]};
      Mat wm{w.data() + g * Cg * rows, Cg, rows, rows, 1};
      TRY(detail::gemm(xt, wm, cols, rows, 0.0f));
      for (std::size_t oc = 0; oc < Og; ++oc) {
        float* orow = o + (b * Cout + g * Og + oc) * Tout;
        for (std::size_t t = 0; t < T; ++t) {
          const float* src = cols + t * rows + oc * K;
          float* dst = orow + t * stride;
          for (std::size_t j = 0; j < K; ++j) dst[j] += src[j];
        }
      }
    }
  return out;
}

}  // namespace tensor
