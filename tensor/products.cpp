// Matrix products, rotary embedding and one-position attention.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include <cblas.h>

#include "tensor/blas.h"
#include "tensor/gemv.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"
#include "tensor/rows.h"
#include "tensor/sgemm.h"
#include "tensor/strided.h"
#include "tensor/weight.h"

namespace tensor {

using tavi_voice::fail;
using tavi_voice::failf;

namespace detail {
namespace {

// How BLAS reads a matrix: as stored row-major with leading dimension ld, or
// as the transpose of a row-major cols x rows matrix.
struct Operand {
  const float* p;
  bool trans;
  std::size_t ld;
};

bool fits_int(std::size_t v) { return v <= std::size_t(INT_MAX); }

// Picks the BLAS view of m, or copies it into `buf` when no view fits.
Result<Operand> blas_operand(const Mat& m, std::vector<float>& buf) {
  const std::size_t rows = std::max<std::size_t>(m.rows, 1);
  const std::size_t cols = std::max<std::size_t>(m.cols, 1);
  if (m.cs == 1 || m.cols == 1) {
    std::size_t ld = m.rows == 1 ? cols : m.rs;
    if (ld >= cols && fits_int(ld)) return Operand{m.p, false, ld};
  }
  if (m.rs == 1 || m.rows == 1) {
    std::size_t ld = m.cols == 1 ? rows : m.cs;
    if (ld >= rows && fits_int(ld)) return Operand{m.p, true, ld};
  }
  try {
    buf.resize(m.rows * m.cols);
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate a matrix buffer");
  }
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) buf[i * m.cols + j] = m.p[i * m.rs + j * m.cs];
  return Operand{buf.data(), false, cols};
}

// A 16-bit matrix widened into `buf`, laid out as it is (same strides), so
// that BLAS reads it as it would read the f32 matrix of the same values.
template <class T>
Result<Mat> widened(const MatOf<T>& m, std::vector<float>& buf) {
  const std::size_t extent = (m.rows - 1) * m.rs + (m.cols - 1) * m.cs + 1;
  try {
    buf.resize(extent);
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate a matrix buffer");
  }
  for (std::size_t i = 0; i < extent; ++i) buf[i] = widen(m.p[i]);
  return Mat{buf.data(), m.rows, m.cols, m.rs, m.cs};
}

}  // namespace

template <class T>
Result<void> gemm(const Mat& a, const MatOf<T>& b, float* c, std::size_t ldc, float beta) {
  const std::size_t M = a.rows, K = a.cols, N = b.cols;
  if (M == 0 || N == 0) return {};
  if (K == 0) {
    for (std::size_t i = 0; i < M; ++i)
      for (std::size_t j = 0; j < N; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : c[i * ldc + j] * beta;
    return {};
  }
  // One row or one column: the hand-written matrix-vector kernels.
  if ((M == 1 || N == 1) && gemv_product(a, b, c, ldc, beta)) return {};
  if (M > 1 && N > 1 && own_kernels() && own_kernels_suit(M, N, K))
    return own_gemm(a, b, c, ldc, beta);
  if constexpr (std::is_same_v<T, float>) {
    return blas_gemm(a, b, c, ldc, beta);
  } else {
    // Freed on return: a large product's widened weight is not kept.
    std::vector<float> buf;
    return blas_gemm(a, TRY(widened(b, buf)), c, ldc, beta);
  }
}

template Result<void> gemm<float>(const Mat&, const Mat&, float*, std::size_t, float);
template Result<void> gemm<F16>(const Mat&, const MatOf<F16>&, float*, std::size_t, float);
template Result<void> gemm<BF16>(const Mat&, const MatOf<BF16>&, float*, std::size_t, float);

Result<void> blas_gemm(const Mat& a, const Mat& b, float* c, std::size_t ldc, float beta) {
  const std::size_t M = a.rows, K = a.cols, N = b.cols;
  if (M == 0 || N == 0) return {};
  if (K == 0) return gemm(a, b, c, ldc, beta);
  if (!fits_int(M) || !fits_int(N) || !fits_int(K) || !fits_int(ldc))
    return fail("matrix product too large for BLAS");
  if (beta == 0.0f) {
    // C may be fresh, uninitialised storage: never let BLAS scale it by 0,
    // which some builds do by multiplying (a stray NaN would survive).
    for (std::size_t i = 0; i < M; ++i) std::fill_n(c + i * ldc, N, 0.0f);
    // C now holds zeros: accumulate onto them, which spares BLAS a second
    // pass over C to clear it.
    beta = 1.0f;
  }
  std::vector<float> abuf, bbuf;
  const int m = int(M), n = int(N), k = int(K);
  if (M == 1) {
    // c[0, :] = a[0, :] * B: one matrix-vector product.
    Mat av = a;
    if (K > 1 && a.cs == 0) {
      abuf.assign(K, a.p[0]);
      av = Mat{abuf.data(), 1, K, K, 1};
    }
    const int inca = K == 1 ? 1 : int(av.cs);
    if (K > 1 && !fits_int(av.cs)) return fail("matrix product too large for BLAS");
    Operand ob = TRY(blas_operand(b, bbuf));
    if (!ob.trans) {
      cblas_sgemv(CblasRowMajor, CblasTrans, k, n, 1.0f, ob.p, int(ob.ld), av.p, inca, beta, c, 1);
    } else {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, ob.p, int(ob.ld), av.p, inca, beta, c,
                  1);
    }
    return {};
  }
  if (N == 1) {
    // c[:, 0] = A * b[:, 0].
    Mat bv = b;
    if (K > 1 && b.rs == 0) {
      bbuf.assign(K, b.p[0]);
      bv = Mat{bbuf.data(), K, 1, 1, 1};
    }
    if (K > 1 && !fits_int(bv.rs)) return fail("matrix product too large for BLAS");
    const int incb = K == 1 ? 1 : int(bv.rs);
    Operand oa = TRY(blas_operand(a, abuf));
    if (!oa.trans) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, m, k, 1.0f, oa.p, int(oa.ld), bv.p, incb, beta, c,
                  int(ldc));
    } else {
      cblas_sgemv(CblasRowMajor, CblasTrans, k, m, 1.0f, oa.p, int(oa.ld), bv.p, incb, beta, c,
                  int(ldc));
    }
    return {};
  }
  Operand oa = TRY(blas_operand(a, abuf));
  Operand ob = TRY(blas_operand(b, bbuf));
  cblas_sgemm(CblasRowMajor, oa.trans ? CblasTrans : CblasNoTrans,
              ob.trans ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, oa.p, int(oa.ld), ob.p,
              int(ob.ld), beta, c, int(ldc));
  return {};
}

}  // namespace detail

namespace {

using detail::Mat;

// Rows of a's leading dimensions and its M dimension folded into one matrix:
// the row stride when they are evenly spaced, nothing otherwise.
std::optional<std::size_t> folded_row_stride(const Tensor& a, std::size_t K) {
  std::size_t expected = 0;
  bool first = true;
  std::optional<std::size_t> row_stride;
  for (std::size_t i = a.rank() - 1; i-- > 0;) {
    const std::size_t size = a.shape()[i], stride = a.strides()[i];
    if (size == 1) continue;
    if (first) {
      row_stride = stride;
      expected = stride * size;
      first = false;
    } else {
      if (stride != expected) return std::nullopt;
      expected = stride * size;
    }
  }
  if (first) return K;  // a single row
  return row_stride;
}

// The right operand of a product: its elements (float, or a 16-bit weight's)
// with their shape and strides.
template <class T>
struct RightOperand {
  const T* p;
  const Shape& shape;
  const std::vector<std::size_t>& strides;
};

RightOperand<float> right_operand(const Tensor& t) { return {t.data(), t.shape(), t.strides()}; }

template <class T>
Result<Tensor> batched_product(const char* name, const Tensor& a, const RightOperand<T>& b,
                               bool b_t) {
  if (a.rank() < 2 || b.shape.size() < 2)
    return failf("{}: shapes {} and {} need at least two dimensions", name,
                 shape_to_string(a.shape()), shape_to_string(b.shape));
  const std::size_t ra = a.rank(), rb = b.shape.size();
  const std::size_t M = a.shape()[ra - 2], K = a.shape()[ra - 1];
  const std::size_t Kb = b_t ? b.shape[rb - 1] : b.shape[rb - 2];
  const std::size_t N = b_t ? b.shape[rb - 2] : b.shape[rb - 1];
  if (K != Kb)
    return failf("{}: shapes {} and {} do not match", name, shape_to_string(a.shape()),
                 shape_to_string(b.shape));
  // Broadcast the batch dimensions.
  Shape ab(a.shape().begin(), a.shape().end() - 2), bb(b.shape.begin(), b.shape.end() - 2);
  Shape batch(std::max(ab.size(), bb.size()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::size_t da = i < batch.size() - ab.size() ? 1 : ab[i - (batch.size() - ab.size())];
    std::size_t db = i < batch.size() - bb.size() ? 1 : bb[i - (batch.size() - bb.size())];
    if (da != db && da != 1 && db != 1)
      return failf("{}: batch dimensions of {} and {} do not broadcast", name,
                   shape_to_string(a.shape()), shape_to_string(b.shape));
    batch[i] = da == 1 ? db : da;
  }
  Shape out_shape = batch;
  out_shape.push_back(M);
  out_shape.push_back(N);
  Tensor out = TRY(Tensor::uninitialized(out_shape));
  if (out.numel() == 0) return out;
  float* o = out.mutable_data();

  const std::size_t a_rs = a.strides()[ra - 2], a_cs = a.strides()[ra - 1];
  const std::size_t b_r = b.strides[rb - 2], b_c = b.strides[rb - 1];
  // B as a K x N matrix.
  const std::size_t b_rs = b_t ? b_c : b_r, b_cs = b_t ? b_r : b_c;

  // a's batch strides aligned to the output batch (0 where broadcast).
  std::vector<std::size_t> sa(batch.size(), 0), sb(batch.size(), 0);
  for (std::size_t i = 0; i < ab.size(); ++i) {
    std::size_t j = batch.size() - ab.size() + i;
    sa[j] = ab[i] == batch[j] ? a.strides()[i] : 0;
  }
  for (std::size_t i = 0; i < bb.size(); ++i) {
    std::size_t j = batch.size() - bb.size() + i;
    sb[j] = bb[i] == batch[j] ? b.strides[i] : 0;
  }
  std::size_t batch_count = 1;
  for (std::size_t s : batch) batch_count *= s;

  // One product over all rows when b is shared by every batch entry and a's
  // rows are evenly spaced (a linear layer over [batch, time, in]).
  const bool b_shared = std::all_of(sb.begin(), sb.end(), [](std::size_t s) { return s == 0; }) ||
                        batch_count == 1;
  if (b_shared && ab == batch) {
    if (auto rs = folded_row_stride(a, K)) {
      Mat am{a.data(), batch_count * M, K, *rs, a_cs};
      detail::MatOf<T> bm{b.p, K, N, b_rs, b_cs};
      TRY(detail::gemm(am, bm, o, N, 0.0f));
      return out;
    }
  }

  const float* pa = a.data();
  const T* pb = b.p;
  std::size_t at = 0;
  Result<void> status;
  detail::for_each_row<2>(batch, {sa.data(), sb.data()}, {0, 0},
                          [&](const std::array<std::size_t, 2>& off, std::size_t len,
                              const std::array<std::size_t, 2>& st) {
                            for (std::size_t i = 0; i < len && status; ++i) {
                              Mat am{pa + off[0] + i * st[0], M, K, a_rs, a_cs};
                              detail::MatOf<T> bm{pb + off[1] + i * st[1], K, N, b_rs, b_cs};
                              status = detail::gemm(am, bm, o + at * M * N, N, 0.0f);
                              ++at;
                            }
                          });
  if (!status) return std::unexpected(std::move(status).error());
  return out;
}

}  // namespace

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  return batched_product("matmul", a, right_operand(b), false);
}

Result<Tensor> matmul_with_t(const Tensor& a, const Tensor& b) {
  return batched_product("matmul_with_t", a, right_operand(b), true);
}

Result<Tensor> matmul_with_t(const Tensor& a, const Weight& b) {
  // A 16-bit weight is compact and row-major: the same strides as the f32
  // tensor of its values, so the product takes the same path over it.
  const auto halves = [&]<class T>(const T* p) {
    std::vector<std::size_t> strides(b.rank());
    std::size_t stride = 1;
    for (std::size_t d = b.rank(); d-- > 0;) {
      strides[d] = stride;
      stride *= b.shape()[d];
    }
    return batched_product("matmul_with_t", a, RightOperand<T>{p, b.shape(), strides}, true);
  };
  switch (b.dtype()) {
    case DType::F32: return matmul_with_t(a, b.f32());
    case DType::F16: break;
    case DType::BF16: return halves(b.halves<BF16>());
  }
  return halves(b.halves<F16>());
}

Result<Tensor> rope_i(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  if (x.rank() != 4)
    return failf("rope_i: unexpected number of dims: expected 4, got shape {}",
                 shape_to_string(x.shape()));
  const std::size_t B = x.shape()[0], H = x.shape()[1], T = x.shape()[2], D = x.shape()[3];
  if (D % 2 != 0) return failf("rope_i: the last dimension {} is odd", D);
  const Shape table{T, D / 2};
  if (cos.shape() != table || sin.shape() != table)
    return failf("rope_i: tables of shape {} and {} for an input of shape {}, expected {}",
                 shape_to_string(cos.shape()), shape_to_string(sin.shape()),
                 shape_to_string(x.shape()), shape_to_string(table));
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  const float* pc = cos.data();
  const float* ps = sin.data();
  const auto& xs = x.strides();
  const std::size_t c0 = cos.strides()[0], c1 = cos.strides()[1];
  const std::size_t s0 = sin.strides()[0], s1 = sin.strides()[1];
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t t = 0; t < T; ++t) {
        const float* xr = px + b * xs[0] + h * xs[1] + t * xs[2];
        float* orow = o + ((b * H + h) * T + t) * D;
        for (std::size_t m = 0; m < D / 2; ++m) {
          const float c = pc[t * c0 + m * c1], s = ps[t * s0 + m * s1];
          const float x0 = xr[2 * m * xs[3]], x1 = xr[(2 * m + 1) * xs[3]];
          const float a0 = x0 * c, b0 = x1 * s;
          const float a1 = x0 * s, b1 = x1 * c;
          orow[2 * m] = a0 - b0;
          orow[2 * m + 1] = a1 + b1;
        }
      }
  return out;
}

Result<Tensor> sdpa_decode(const Tensor& q, const Tensor& keys, const Tensor& values, float scale,
                           const std::optional<Tensor>& mask) {
  if (q.rank() != 4 || keys.rank() != 4 || values.rank() != 4)
    return failf("sdpa_decode: expected four dimensions, got {}, {} and {}",
                 shape_to_string(q.shape()), shape_to_string(keys.shape()),
                 shape_to_string(values.shape()));
  const std::size_t B = q.shape()[0], H = q.shape()[2], D = q.shape()[3];
  const std::size_t F = keys.shape()[1], KV = keys.shape()[2];
  if (q.shape()[1] != 1)
    return failf("sdpa_decode: one query position expected, got shape {}",
                 shape_to_string(q.shape()));
  if (keys.shape() != values.shape() || keys.shape()[0] != B || keys.shape()[3] != D)
    return failf("sdpa_decode: keys {} and values {} do not fit queries {}",
                 shape_to_string(keys.shape()), shape_to_string(values.shape()),
                 shape_to_string(q.shape()));
  if (KV == 0 || H % KV != 0)
    return failf("sdpa_decode: {} key/value heads do not divide {} query heads", KV, H);
  const std::size_t rep = H / KV;
  std::vector<std::size_t> ms;  // mask strides over [B, H, 1, F]
  std::optional<Tensor> m;
  if (mask) {
    Tensor bm = TRY(mask->broadcast_as({B, H, 1, F}));
    ms = bm.strides();
    m = std::move(bm);
  }
  Tensor out = TRY(Tensor::uninitialized({B, 1, H * D}));
  if (out.numel() == 0) return out;
  float* o = out.mutable_data();
  if (F == 0) {
    std::fill_n(o, B * H * D, 0.0f);
    return out;
  }
  const auto& qs = q.strides();
  const auto& ks = keys.strides();
  const auto& vs = values.strides();
  // A task serves one batch entry and a range of key/value heads with all
  // their query heads. It walks the cache a block of positions at a time,
  // every head of the range within the block, so that memory is read in
  // long runs rather than one head's slice of every row at a time.
  const bool shared = detail::worth_sharing(B * KV * F * D * 2 * sizeof(float));
  const std::size_t per =
      shared ? std::max<std::size_t>(1, KV / std::size_t(detail::pool_threads())) : KV;
  const std::size_t ranges = (KV + per - 1) / per;
  std::atomic<bool> out_of_memory{false};
  auto task = [&](std::size_t t) {
    constexpr std::size_t BLOCK = 16;  // positions
    const std::size_t b = t / ranges, g0 = t % ranges * per, g1 = std::min(KV, g0 + per);
    const std::size_t h0 = g0 * rep, nh = (g1 - g0) * rep;
    thread_local std::vector<float> scratch;  // the queries, then their scores
    try {
      if (scratch.size() < nh * (D + F)) scratch.resize(nh * (D + F));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return;
    }
    float* qv = scratch.data();
    float* scores = qv + nh * D;
    for (std::size_t i = 0; i < nh; ++i) {
      const float* qp = q.data() + b * qs[0] + (h0 + i) * qs[2];
      for (std::size_t d = 0; d < D; ++d) qv[i * D + d] = qp[d * qs[3]];
    }
    const float* kb = keys.data() + b * ks[0];
    for (std::size_t j0 = 0; j0 < F; j0 += BLOCK) {
      const std::size_t n = std::min(BLOCK, F - j0);
      for (std::size_t i = 0; i < nh; ++i) {
        const float* kp = kb + j0 * ks[1] + (g0 + i / rep) * ks[2];
        float* sc = scores + i * F + j0;
        if (ks[3] == 1) {
          detail::gemv_dot_serial(kp, ks[1], n, D, qv + i * D, sc, 1, 0.0f);
        } else {
          for (std::size_t j = 0; j < n; ++j) {
            float s = 0.0f;
            for (std::size_t d = 0; d < D; ++d) s += qv[i * D + d] * kp[j * ks[1] + d * ks[3]];
            sc[j] = s;
          }
        }
      }
    }
    for (std::size_t i = 0; i < nh; ++i) {
      float* sc = scores + i * F;
      for (std::size_t j = 0; j < F; ++j) sc[j] *= scale;
      if (m) {
        const float* mp = m->data() + b * ms[0] + (h0 + i) * ms[1];
        for (std::size_t j = 0; j < F; ++j) sc[j] += mp[j * ms[3]];
      }
      detail::softmax_in_place(sc, F);
    }
    const float* vb = values.data() + b * vs[0];
    for (std::size_t j0 = 0; j0 < F; j0 += BLOCK) {
      const std::size_t n = std::min(BLOCK, F - j0);
      for (std::size_t i = 0; i < nh; ++i) {
        const float* vp = vb + j0 * vs[1] + (g0 + i / rep) * vs[2];
        const float* p = scores + i * F + j0;
        float* orow = o + (b * H + h0 + i) * D;
        // The first block writes the output, the others add to it.
        const float beta = j0 == 0 ? 0.0f : 1.0f;
        if (vs[3] == 1) {
          detail::gemv_axpy_serial(vp, vs[1], n, D, p, 1, orow, beta);
        } else {
          for (std::size_t d = 0; d < D; ++d) {
            float s = 0.0f;
            for (std::size_t j = 0; j < n; ++j) s += p[j] * vp[j * vs[1] + d * vs[3]];
            orow[d] = j0 == 0 ? s : orow[d] + s;
          }
        }
      }
    }
  };
  if (shared) {
    detail::parallel_tasks(B * ranges, task);
  } else {
    for (std::size_t t = 0; t < B * ranges; ++t) task(t);
  }
  if (out_of_memory) return fail("sdpa_decode: cannot allocate the attention scores");
  return out;
}

}  // namespace tensor
