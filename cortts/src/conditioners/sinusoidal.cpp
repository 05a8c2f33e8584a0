#include "cortts/src/conditioners/sinusoidal.h"

#include <math.h>

#include "common/error.h"

namespace cortts {

tensor::Result<std::vector<float>> sinusoidal_embedding(float value, std::size_t dim,
                                                        float max_period) {
  if (dim < 4 || dim % 2 != 0) {
    return tavi_voice::failf("a sinusoidal embedding needs an even dim of at least 4, got {}", dim);
  }
  const std::size_t half = dim / 2;
  // The last exponent is exactly 1: the divisor is half - 1, not half.
  const float last = static_cast<float>(half - 1);
  std::vector<float> out(dim);
  for (std::size_t i = 0; i < half; ++i) {
    // The C library's f32 functions: the trained model's embedding was made
    // with single-precision arithmetic throughout.
    const float angle = value / ::powf(max_period, static_cast<float>(i) / last);
    out[i] = ::cosf(angle);
    out[half + i] = ::sinf(angle);
  }
  return out;
}

}  // namespace cortts
