#include "cortts/src/mlp/rms_norm.h"

#include "common/error.h"
#include "tensor/ops.h"

namespace cortts {

using tensor::Tensor;

tensor::Result<Tensor> RmsNorm::forward(const Tensor& x) const {
  if (x.rank() == 0) return tavi_voice::fail("an rms norm needs at least one dimension");
  const std::size_t last = x.rank() - 1;
  const float n = static_cast<float>(x.shape()[last]);
  // The factors are rounded to f32 once and applied as multiplications, as
  // the trained model computed them; a division per element would round
  // differently.
  const float inv_n = 1.0f / n;

  Tensor y;
  if (kind == RmsNormKind::rms) {
    Tensor sq = TRY(tensor::square(x));
    Tensor mean_sq = TRY(tensor::scale(TRY(tensor::sum_keepdim(sq, last)), inv_n));
    Tensor inv_rms = TRY(tensor::rsqrt(TRY(tensor::add_scalar(mean_sq, RMS_NORM_EPS))));
    y = TRY(tensor::mul(x, inv_rms));
  } else {
    const float inv_n_minus_1 = 1.0f / (n - 1.0f);
    Tensor mean = TRY(tensor::scale(TRY(tensor::sum_keepdim(x, last)), inv_n));
    Tensor centred = TRY(tensor::sub(x, mean));
    Tensor sq = TRY(tensor::square(centred));
    Tensor var = TRY(tensor::scale(TRY(tensor::sum_keepdim(sq, last)), inv_n_minus_1));
    Tensor inv_std = TRY(tensor::rsqrt(TRY(tensor::add_scalar(var, RMS_NORM_EPS))));
    y = TRY(tensor::mul(x, inv_std));
  }
  return tensor::mul(y, alpha);
}

}  // namespace cortts
