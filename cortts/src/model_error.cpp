#include "cortts/src/model_error.h"

namespace cortts {

ModelError promote_io_error(tensor::TensorError error) {
  // The error's kind is that of its innermost cause; Other means not I/O.
  if (error.kind() == tavi_voice::ErrorKind::Other)
    return ModelError{ModelError::Kind::Tensor, std::move(error)};
  return ModelError{ModelError::Kind::Io, tensor::TensorError(error.to_string(), error.kind())};
}

tensor::TensorError convert_model_error(ModelError error) { return std::move(error.error); }

}  // namespace cortts
