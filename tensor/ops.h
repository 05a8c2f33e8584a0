// Operations on tensors: element-wise arithmetic and functions, reductions over
// the last dimension, matrix products, rotary embedding, one-position attention
// and one-dimensional convolutions.
//
// Ownership: every operation reads its inputs (any strides, views included)
// and returns a new compact tensor; nothing is changed in place.
// Thread-safety: no shared state; call from any number of threads.
// Products go through OpenBLAS or hand-written kernels and may use the
// compute threads (see set_num_threads).
//
//   Tensor y = TRY(tensor::matmul_with_t(x, weight));   // [.., M, K] x [N, K]^T
//   y = TRY(tensor::add(y, bias));                       // broadcast from the right
//   y = TRY(tensor::gelu_erf(y));
#pragma once

#include <optional>

#include "tensor/tensor.h"
#include "tensor/weight.h"

namespace tensor {

// ---- Element-wise, two tensors: shapes broadcast from the right (each pair
// of sizes equal, or one of them 1; the missing leading sizes count as 1). ----
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
inline Result<Tensor> broadcast_add(const Tensor& a, const Tensor& b) { return add(a, b); }
inline Result<Tensor> broadcast_sub(const Tensor& a, const Tensor& b) { return sub(a, b); }
inline Result<Tensor> broadcast_mul(const Tensor& a, const Tensor& b) { return mul(a, b); }

// ---- Element-wise with scalars ----
Result<Tensor> scale(const Tensor& x, float mul);        // x * mul
Result<Tensor> add_scalar(const Tensor& x, float add);   // x + add
// x * mul + add: the product is rounded first, then the sum (no fused
// multiply-add). Tensor::scale_add_ does the same in place.
Result<Tensor> affine(const Tensor& x, float mul, float add);

// ---- Element-wise functions (f32 arithmetic) ----
Result<Tensor> square(const Tensor& x);
Result<Tensor> rsqrt(const Tensor& x);     // 1 / sqrt(x)
// The values of std::exp (the C library's expf) on every instruction-set level.
Result<Tensor> exp(const Tensor& x);
Result<Tensor> cos(const Tensor& x);
Result<Tensor> sin(const Tensor& x);
Result<Tensor> sigmoid(const Tensor& x);   // 1 / (1 + exp(-x))
Result<Tensor> silu(const Tensor& x);      // x * sigmoid(x)
Result<Tensor> elu(const Tensor& x, float alpha = 1.0f);   // x > 0 ? x : alpha * (exp(x) - 1)
Result<Tensor> gelu_erf(const Tensor& x);  // 0.5 * x * (1 + erf(x / sqrt(2)))
// The tanh form of GELU in one pass, as these f32 steps per element:
//   s = x * x;  u = s * cubic + linear;  v = u * x;  w = 1 / (1 + exp(-v));  y = w * x
// (0.5 (1 + tanh(z)) = sigmoid(2 z), so linear = 2 sqrt(2 / pi) and
// cubic = 0.044715 linear give the usual form). The values are those of
// square, affine, mul, sigmoid and mul applied one after another.
Result<Tensor> gelu_tanh(const Tensor& x, float linear, float cubic);

// ---- Reductions ----
// Sum over dimension d, kept with size 1.
Result<Tensor> sum_keepdim(const Tensor& x, std::size_t d);
// Softmax over the last dimension; an entry of -inf gets 0.
Result<Tensor> softmax(const Tensor& x);
// Layer normalisation over the last dimension (size n = weight's length):
// (x - mean) / sqrt(var + eps) * weight + bias, var the biased variance.
// weight and bias are one-dimensional.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                          float eps);

// ---- Products (OpenBLAS and the library's own kernels) ----
// a [..., M, K] times b [..., K, N] -> [..., M, N]. The leading (batch)
// dimensions broadcast as for add; b may be two-dimensional.
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
// a [..., M, K] times the transpose of b [..., N, K] -> [..., M, N]: a linear
// layer when b is a weight [N, K]. Batch dimensions as for matmul.
Result<Tensor> matmul_with_t(const Tensor& a, const Tensor& b);
// The same over a weight held as f32 or in 16-bit form (tensor/weight.h): a
// 16-bit weight is read as stored and widened in the kernels; the result is
// bit for bit that of the product over its f32 values.
Result<Tensor> matmul_with_t(const Tensor& a, const Weight& b);

// ---- Attention helpers ----
// Rotary embedding over interleaved pairs. x is [batch, heads, t, d] with d
// even; cos and sin are [t, d / 2]. For pair m of step j:
//   y[2m]   = x[2m] * cos[j][m] - x[2m+1] * sin[j][m]
//   y[2m+1] = x[2m] * sin[j][m] + x[2m+1] * cos[j][m]
Result<Tensor> rope_i(const Tensor& x, const Tensor& cos, const Tensor& sin);

// Attention of one query position. q [b, 1, H, d]; keys and values
// [b, F, K, d] (any strides, e.g. views into a cache); H a multiple of K:
// query head h reads key/value head h / (H / K). For each batch and head the
// scores scale * (q . key_j), plus mask when given, go through a softmax over
// the F positions and weight the values. mask broadcasts to [b, H, 1, F].
// Result [b, 1, H * d].
Result<Tensor> sdpa_decode(const Tensor& q, const Tensor& keys, const Tensor& values, float scale,
                           const std::optional<Tensor>& mask = std::nullopt);

// ---- Convolutions over [batch, channels, time], no padding ----
// weight [out, in / groups, kernel]; bias [out]. Output length
// floor((T - dilation * (kernel - 1) - 1) / stride) + 1, or 0 when T is
// shorter than the kernel's reach. stride, dilation and groups must be >= 1;
// groups divides in and out.
Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      std::size_t stride, std::size_t dilation, std::size_t groups);
// weight [in, out / groups, kernel]; bias [out]. Output length
// (T - 1) * stride + kernel (0 when that is negative); input frame t adds
// x[t] * weight[.., j] to output frame t * stride + j.
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight,
                                const std::optional<Tensor>& bias, std::size_t stride,
                                std::size_t groups);

}  // namespace tensor

namespace tensor {

// ---- In place (the exception to "nothing is changed in place" above) ----
// dst = dst + src, dst - src or dst * src, element by element and rounded as
// add, sub and mul round, written into dst's storage (through every view of
// it). src broadcasts to dst's shape as for add; dst keeps its shape. dst may
// be any view without a broadcast (stride 0) dimension of size > 1.
// REQUIRES: src overlaps dst's elements only element for element (src may be
// dst itself), and nothing else reading dst's storage expects the old values.
Result<void> add_into(Tensor& dst, const Tensor& src);
Result<void> sub_into(Tensor& dst, const Tensor& src);
Result<void> mul_into(Tensor& dst, const Tensor& src);

}  // namespace tensor
