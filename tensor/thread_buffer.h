// Internal: scratch buffers of the calling thread that only grow.
//
// The per-frame path runs the same products and convolutions every frame; a
// buffer kept per thread spares each call a page-faulting allocation. Each
// Tag type names its own buffer, so that two users can hold theirs at once.
// The pointer stays valid until the same thread asks the same Tag for more.
//
//   float* cols = detail::thread_buffer<struct ColumnsTag>(n);
//   if (!cols) return fail("cannot allocate the column buffer");
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace tensor::detail {

// At least n floats, or nullptr when memory runs out.
template <class Tag>
float* thread_buffer(std::size_t n) noexcept {
  thread_local std::unique_ptr<float[]> buf;
  thread_local std::size_t cap = 0;
  if (n > cap) {
    buf.reset();
    cap = 0;
    try {
      buf.reset(new float[n]);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    cap = n;
  }
  return buf.get();
}

}  // namespace tensor::detail
