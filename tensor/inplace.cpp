// Element-wise arithmetic written into an existing tensor, for streaming
// states and freshly computed results that are updated where they lie.
#include <array>

#include "tensor/ops.h"
#include "tensor/strided.h"

namespace tensor {

using tavi_voice::failf;

namespace {

// dst[i] = op(dst[i], src[i]) with src broadcast to dst's shape. The operands
// are checked before anything is written.
template <class Op>
Result<void> binary_into(const char* name, Tensor& dst, const Tensor& src, Op op) {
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
                            if (st[0] == 1 && st[1] == 1) {
                              for (std::size_t i = 0; i < len; ++i) pd[i] = op(pd[i], ps[i]);
                            } else if (st[0] == 1 && st[1] == 0) {
                              const float v = ps[0];
                              for (std::size_t i = 0; i < len; ++i) pd[i] = op(pd[i], v);
                            } else {
                              for (std::size_t i = 0; i < len; ++i)
                                pd[i * st[0]] = op(pd[i * st[0]], ps[i * st[1]]);
                            }
                          });
  return {};
}

}  // namespace

Result<void> add_into(Tensor& dst, const Tensor& src) {
  return binary_into("add_into", dst, src, [](float a, float b) { return a + b; });
}
Result<void> sub_into(Tensor& dst, const Tensor& src) {
  return binary_into("sub_into", dst, src, [](float a, float b) { return a - b; });
}
Result<void> mul_into(Tensor& dst, const Tensor& src) {
  return binary_into("mul_into", dst, src, [](float a, float b) { return a * b; });
}

}  // namespace tensor
