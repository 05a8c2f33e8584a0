// ModelError: the model package's error as model loading uses it when a
// weight read fails: a tensor-library error, or an I/O error with its kind.
//
// A plain value; safe to copy and read from any thread.
//
//   auto w = source.get("speaker_proj_weight", shape);
//   if (!w) return std::unexpected(
//       cortts::convert_model_error(cortts::promote_io_error(std::move(w).error())));
#pragma once

#include <string>

#include "tensor/tensor.h"

namespace cortts {

struct ModelError {
  enum class Kind { Tensor, Io };
  Kind kind;
  // Tensor: the tensor library's error unchanged. Io: an I/O error whose kind
  // is the innermost failure's and whose text is one message.
  tensor::TensorError error;

  // The text of the error: the held error's own text.
  std::string display() const { return error.to_string(); }
};

// An error whose innermost cause is an I/O failure becomes ModelError::Io: an
// I/O error of the same kind whose text is the whole error's text, causes
// included. Anything else is ModelError::Tensor, unchanged.
ModelError promote_io_error(tensor::TensorError error);

// Back to the tensor library's error: the held error, unchanged.
tensor::TensorError convert_model_error(ModelError error);

}  // namespace cortts
