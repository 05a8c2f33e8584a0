// The cos/sin embedding of one number, on which the continuous conditioner
// rests.
//
// Pure function; safe from any thread.
//
//   std::vector<float> e = TRY(sinusoidal_embedding(0.0f, 4, 10000.0f));
//   // e == {1, 1, 0, 0}: the cosines first, then the sines
//   e = TRY(sinusoidal_embedding(2.0f, 6, 10000.0f));   // angles 2, 2/100, 2/10000
#pragma once

#include <cstddef>
#include <vector>

#include "tensor/tensor.h"

namespace cortts {

// `dim` values: cos(a_0) .. cos(a_{h-1}) then sin(a_0) .. sin(a_{h-1}) with
// h = dim / 2 and a_i = value / max_period^(i / (h - 1)), all in f32, so that
// a_0 = value and a_{h-1} = value / max_period.
// REQUIRES: dim even and at least 4 (else
// "a sinusoidal embedding needs an even dim of at least 4, got {}").
tensor::Result<std::vector<float>> sinusoidal_embedding(float value, std::size_t dim,
                                                        float max_period);

}  // namespace cortts
