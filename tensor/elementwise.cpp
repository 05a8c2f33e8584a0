// Element-wise operations and reductions over the last dimension.
//
// The functions that run over every activation of the network (ELU, sigmoid,
// SiLU, the tanh-form GELU, softmax, layer norm and the arithmetic) run on the
// kernels of tensor/kernels.h at the level detail::isa() picks, the plain
// one-lane level included.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/cpu.h"
#include "tensor/kernels.h"
#include "tensor/kernels/functions.h"
#include "tensor/ops.h"
#include "tensor/rows.h"
#include "tensor/strided.h"

namespace tensor {

using tavi_voice::fail;
using tavi_voice::failf;

namespace {

// Aligns the two shapes at their last dimensions and counts missing leading dimensions as 1; each
// output dimension is the one that is not 1. Example: [2,1,4] and [3,1] give out size 3, where i=0
// takes 2 and a padded 1, i=1 takes 1 and 3, and i=2 takes 4 and 1, so the result is [2,3,4].
Result<Shape> broadcast_shape(const char* op, const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t da = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
    std::size_t db = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
    // Sizes that differ fail unless one of them is 1; a 1 against a 0 yields 0, an empty result.
    if (da != db && da != 1 && db != 1)
      return failf("{}: shapes {} and {} do not broadcast", op, shape_to_string(a),
                   shape_to_string(b));
    out[i] = da == 1 ? db : da;
  }
  return out;
}

using detail::Add;
using detail::Affine;
using detail::AddScalar;
using detail::Elu;
using detail::Exp;
using detail::GeluTanh;
using detail::Mul;
using detail::Rsqrt;
using detail::Scale;
using detail::Sigmoid;
using detail::Silu;
using detail::Square;
using detail::Sub;

// Runs of n elements at the level in force: o[i] = op(x[i * xs]) and
// o[i] = op(a[i * sa], b[i * sb]); o may be x itself.
template <class Op>
void map(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n) {
  // The level is read on every call, so a level set by force_isa applies from the next run; builds
  // without TENSOR_X86 compile only the one-lane kernel.
  switch (detail::isa()) {
#ifdef TENSOR_X86
    case detail::Isa::avx512: return detail::map_kernel<detail::Avx512>(op, x, xs, o, n);
    case detail::Isa::avx2: return detail::map_kernel<detail::Avx2>(op, x, xs, o, n);
#endif
    default: return detail::map_kernel<detail::Scalar>(op, x, xs, o, n);
  }
}

template <class Op>
void zip(const Op& op, const float* a, std::size_t sa, const float* b, std::size_t sb, float* o,
         std::size_t n) {
  switch (detail::isa()) {
#ifdef TENSOR_X86
    case detail::Isa::avx512: return detail::zip_kernel<detail::Avx512>(op, a, sa, b, sb, o, n);
    case detail::Isa::avx2: return detail::zip_kernel<detail::Avx2>(op, a, sa, b, sb, o, n);
#endif
    default: return detail::zip_kernel<detail::Scalar>(op, a, sa, b, sb, o, n);
  }
}

// The output is always a fresh compact tensor of the broadcast shape. When both operands already
// have that shape and are contiguous, one zip covers every element; otherwise the output shape is
// walked row by row, each row carrying its own offsets and strides into out, a and b.
template <class Op>
Result<Tensor> binary(const char* name, const Tensor& a, const Tensor& b, Op op) {
  Shape shape = TRY(broadcast_shape(name, a.shape(), b.shape()));
  Tensor out = TRY(Tensor::uninitialized(shape));
  float* o = out.mutable_data();
  const float* pa = a.data();
  const float* pb = b.data();
  if (a.shape() == shape && b.shape() == shape && a.is_contiguous() && b.is_contiguous()) {
    zip(op, pa, 1, pb, 1, o, out.numel());
    return out;
  }
  auto sa = detail::broadcast_strides(a, shape);
  auto sb = detail::broadcast_strides(b, shape);
  const auto& so = out.strides();
  detail::for_each_row<3>(shape, {so.data(), sa.data(), sb.data()}, {0, 0, 0},
                          [&](const std::array<std::size_t, 3>& off, std::size_t len,
                              const std::array<std::size_t, 3>& st) {
                            zip(op, pa + off[1], st[1], pb + off[2], st[2], o + off[0], len);
                          });
  return out;
}

// Op needs no vector form: for the functions that call into libm per element.
template <class Op>
void map_scalar(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n) {
  // A plain one-lane loop; its op takes only the value, while the kernel ops also take a level
  // tag.
  for (std::size_t i = 0; i < n; ++i) o[i] = op(x[i * xs]);
}

// Writes x's elements in order into a fresh compact tensor of the same shape; a contiguous x is
// handled in one run over all numel elements.
template <class Op, class Run>
Result<Tensor> unary_with(const Tensor& x, const Op& op, Run run) {
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  if (x.is_contiguous()) {
    run(op, px, 1, o, out.numel());
    return out;
  }
  // at counts the elements written so far and each row lands at o + at, so the rows must arrive in
  // the compact order of x's shape for every value to reach its own position.
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            run(op, px + off[0], st[0], o + at, len);
                            at += len;
                          });
  return out;
}

template <class Op>
Result<Tensor> unary(const Tensor& x, const Op& op) {
  return unary_with(x, op, [](const Op& f, const float* p, std::size_t s, float* o,
                              std::size_t n) { map(f, p, s, o, n); });
}

// Same as unary, but every run goes through map_scalar whatever level is in force.
template <class Op>
Result<Tensor> unary_scalar(const Tensor& x, const Op& op) {
  return unary_with(x, op, [](const Op& f, const float* p, std::size_t s, float* o,
                              std::size_t n) { map_scalar(f, p, s, o, n); });
}

// ---- Softmax and layer norm of one compact row o[0..n) in place (the input
// is copied there first). ----

void softmax_row(float* o, std::size_t n) {
  switch (detail::isa()) {
#ifdef TENSOR_X86
    case detail::Isa::avx512: return detail::softmax_kernel<detail::Avx512>(o, n);
    case detail::Isa::avx2: return detail::softmax_kernel<detail::Avx2>(o, n);
#endif
    default: return detail::softmax_kernel<detail::Scalar>(o, n);
  }
}

// The vector levels read a compact weight and bias; other layouts take the
// plain level.
void layer_norm_row(float* o, std::size_t n, float eps, const float* w, std::size_t ws,
                    const float* b, std::size_t bs) {
  // The vector levels are always passed strides of 1, so only a weight of stride 1 with a bias
  // that is absent or of stride 1 may take them; any other layout runs the one-lane level with the
  // real strides.
  const bool compact = ws == 1 && (!b || bs == 1);
  switch (compact ? detail::isa() : detail::Isa::scalar) {
#ifdef TENSOR_X86
    case detail::Isa::avx512: {
      // The centering kernel returns the row's moments, and the finish kernel receives sqrt(var +
      // eps); for example a variance of 0.25 with eps 1e-5 gives about 0.50001.
      const detail::RowMoments mv = detail::center_kernel<detail::Avx512>(o, n);
      return detail::layer_norm_finish_kernel<detail::Avx512>(o, n, std::sqrt(mv.var + eps), w, 1,
                                                              b, 1);
    }
    case detail::Isa::avx2: {
      const detail::RowMoments mv = detail::center_kernel<detail::Avx2>(o, n);
      return detail::layer_norm_finish_kernel<detail::Avx2>(o, n, std::sqrt(mv.var + eps), w, 1, b,
                                                            1);
    }
#endif
    default: {
      const detail::RowMoments mv = detail::center_kernel<detail::Scalar>(o, n);
      return detail::layer_norm_finish_kernel<detail::Scalar>(o, n, std::sqrt(mv.var + eps), w,
                                                              ws, b, bs);
    }
  }
}

// Copies x into a new compact tensor and calls row(o, len) on each row of it.
template <class Row>
Result<Tensor> rowwise(const Tensor& x, Row row) {
  // Each row is copied with memcpy when its stride is 1 and element by element otherwise, then row
  // transforms the copy in place; at advances as in unary_with, so the output keeps x's shape in
  // compact order.
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            float* orow = o + at;
                            const float* xr = px + off[0];
                            if (st[0] == 1) {
                              std::memcpy(orow, xr, len * sizeof(float));
                            } else {
                              for (std::size_t i = 0; i < len; ++i) orow[i] = xr[i * st[0]];
                            }
                            row(orow, len);
                            at += len;
                          });
  return out;
}

}  // namespace

// Entry for callers that already hold one compact row; it dispatches at the current level like
// softmax.
void detail::softmax_in_place(float* o, std::size_t n) { softmax_row(o, n); }
// Computes mul * v + add in place over n elements spaced stride apart; stride 1 goes through map,
// which allows the output to be the input, and other strides use the one-lane op element by
// element.
void detail::affine_in_place(float* p, std::size_t stride, std::size_t n, float mul, float add) {
  const Affine op{mul, add};
  if (stride == 1) return map(op, p, 1, p, n);
  for (std::size_t i = 0; i < n; ++i) p[i * stride] = op(detail::Scalar{}, p[i * stride]);
}

// Each returns a new tensor of the broadcast shape, or the broadcast error before anything is
// allocated.
Result<Tensor> add(const Tensor& a, const Tensor& b) { return binary("add", a, b, Add{}); }
Result<Tensor> sub(const Tensor& a, const Tensor& b) { return binary("sub", a, b, Sub{}); }
Result<Tensor> mul(const Tensor& a, const Tensor& b) { return binary("mul", a, b, Mul{}); }

// Each wraps a kernel op with its constants and runs it through unary, so the level in force picks
// the kernel.
Result<Tensor> scale(const Tensor& x, float m) { return unary(x, Scale{m}); }
Result<Tensor> add_scalar(const Tensor& x, float a) { return unary(x, AddScalar{a}); }
Result<Tensor> affine(const Tensor& x, float m, float a) { return unary(x, Affine{m, a}); }

Result<Tensor> square(const Tensor& x) { return unary(x, Square{}); }
Result<Tensor> rsqrt(const Tensor& x) { return unary(x, Rsqrt{}); }
Result<Tensor> exp(const Tensor& x) { return unary(x, Exp{}); }
// cos, sin and the erf-form GELU call libm once per element through unary_scalar.
Result<Tensor> cos(const Tensor& x) {
  return unary_scalar(x, [](float v) { return std::cos(v); });
}
Result<Tensor> sin(const Tensor& x) {
  return unary_scalar(x, [](float v) { return std::sin(v); });
}
Result<Tensor> sigmoid(const Tensor& x) { return unary(x, Sigmoid{}); }
Result<Tensor> silu(const Tensor& x) { return unary(x, Silu{}); }
Result<Tensor> elu(const Tensor& x, float alpha) { return unary(x, Elu{alpha}); }
Result<Tensor> gelu_tanh(const Tensor& x, float linear, float cubic) {
  return unary(x, GeluTanh{linear, cubic});
}
Result<Tensor> gelu_erf(const Tensor& x) {
  return unary_scalar(x, [](float v) {
    // 1 / sqrt(2), so erf gets v / sqrt(2); at v = 0 the result is 0, and for large positive v it
    // approaches v.
    constexpr float kInvSqrt2 = 0.70710678118654752440f;
    return 0.5f * v * (1.0f + std::erf(v * kInvSqrt2));
  });
}

Result<Tensor> sum_keepdim(const Tensor& x, std::size_t d) {
  // dim(d) fails for a d out of range, so indexing shape[d] below stays in bounds.
  const std::size_t n = TRY(x.dim(d));
  Shape shape = x.shape();
  shape[d] = 1;
  // The output starts as zeros, so a reduced dimension of size 0 returns sums of 0 at once.
  Tensor out = TRY(Tensor::zeros(shape));
  if (n == 0) return out;
  float* o = out.mutable_data();
  const float* px = x.data();
  const std::size_t sd = x.strides()[d];
  // The walk runs over the output shape, whose dimension d is 1, so each x offset is the start of
  // one line along d, summed in order over n elements spaced sd apart. Example: x of shape [2,3]
  // with d=1 gives [2,1], each entry the sum of one row's 3 values.
  detail::for_each_row<2>(shape, {out.strides().data(), x.strides().data()}, {0, 0},
                          [&](const std::array<std::size_t, 2>& off, std::size_t len,
                              const std::array<std::size_t, 2>& st) {
                            for (std::size_t i = 0; i < len; ++i) {
                              const float* p = px + off[1] + i * st[1];
                              float s = 0.0f;
                              for (std::size_t k = 0; k < n; ++k) s += p[k * sd];
                              o[off[0] + i * st[0]] = s;
                            }
                          });
  return out;
}

Result<Tensor> softmax(const Tensor& x) {
  // A rank-0 tensor has no last dimension to normalize over.
  if (x.rank() == 0) return fail("softmax: the tensor has no dimension");
  return rowwise(x, [](float* o, std::size_t n) { softmax_row(o, n); });
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                          float eps) {
  // weight must be rank 1 of size n, x's last dimension must be n, and bias must have shape [n]
  // when given; without a bias, b is null and bs is 0, and layer_norm_row treats a null b as no
  // bias.
  TRY(weight.check_rank(1));
  const std::size_t n = weight.shape()[0];
  if (x.rank() == 0 || x.shape().back() != n)
    return failf("layer_norm: shape {} does not end in the norm's size {}",
                 shape_to_string(x.shape()), n);
  if (bias && bias->shape() != Shape{n})
    return failf("layer_norm: bias of shape {} for a norm of size {}",
                 shape_to_string(bias->shape()), n);
  const float* w = weight.data();
  const std::size_t ws = weight.strides()[0];
  const float* b = bias ? bias->data() : nullptr;
  const std::size_t bs = bias ? bias->strides()[0] : 0;
  return rowwise(x, [&](float* o, std::size_t len) { layer_norm_row(o, len, eps, w, ws, b, bs); });
}

namespace {

// dst[i] = op(dst[i], src[i]) with src broadcast to dst's shape, for
// streaming states and fresh results updated where they lie. The operands are
// checked before anything is written; the values are those of add, sub, mul.
template <class Op>
Result<void> binary_into(const char* name, Tensor& dst, const Tensor& src, Op op) {
  // Unlike broadcast_shape, dst's shape never changes: src aligns with dst's trailing dimensions
  // and each of its sizes must equal dst's or be 1, so [3] or [1,3] fit a [2,3] dst but [2,1,3]
  // does not.
  if (src.rank() > dst.rank())
    return failf("{}: shape {} does not broadcast to {}", name, shape_to_string(src.shape()),
                 shape_to_string(dst.shape()));
  const std::size_t lead = dst.rank() - src.rank();
  for (std::size_t i = 0; i < src.rank(); ++i) {
    const std::size_t s = src.shape()[i], d = dst.shape()[lead + i];
    if (s != d && s != 1)
      return failf("{}: shape {} does not broadcast to {}", name, shape_to_string(src.shape()),
                   shape_to_string(dst.shape()));
  }
  // Compact strides of an empty tensor may be 0: there is nothing to write.
  if (dst.numel() == 0) return {};
  // A stride of 0 on a dimension larger than 1 makes several indices share one element, which
  // would be updated once per index, so such a dst is rejected before anything is written.
  for (std::size_t i = 0; i < dst.rank(); ++i)
    if (dst.strides()[i] == 0 && dst.shape()[i] > 1)
      return failf("{}: cannot write into a broadcast view", name);
  const auto ss = detail::broadcast_strides(src, dst.shape());
  float* d = dst.mutable_data();
  const float* s = src.data();
  detail::for_each_row<2>(dst.shape(), {dst.strides().data(), ss.data()}, {0, 0},
                          [&](const std::array<std::size_t, 2>& off, std::size_t len,
                              const std::array<std::size_t, 2>& st) {
                            float* pd = d + off[0];
                            const float* ps = s + off[1];
                            // Rows of stride 1 in dst go through zip with dst as both first
                            // operand and output; other rows fall back to the one-lane op element
                            // by element.
                            if (st[0] == 1) {
                              zip(op, pd, 1, ps, st[1], pd, len);
                            } else {
                              for (std::size_t i = 0; i < len; ++i)
                                pd[i * st[0]] = op(detail::Scalar{}, pd[i * st[0]], ps[i * st[1]]);
                            }
                          });
  return {};
}

}  // namespace

// In-place forms of add, sub and mul; dst keeps its shape and storage, and src is broadcast to it.
Result<void> add_into(Tensor& dst, const Tensor& src) {
  return binary_into("add_into", dst, src, Add{});
}
Result<void> sub_into(Tensor& dst, const Tensor& src) {
  return binary_into("sub_into", dst, src, Sub{});
}
Result<void> mul_into(Tensor& dst, const Tensor& src) {
  return binary_into("mul_into", dst, src, Mul{});
}

}  // namespace tensor
