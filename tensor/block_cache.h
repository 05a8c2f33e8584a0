// Internal: the storage blocks of tensors, kept for reuse after their tensor
// is freed.
//
// The network makes and drops tensors of the same sizes for every frame. Large
// blocks handed back to the C library go back to the operating system, and
// the next frame faults the same pages in again; this cache keeps a bounded
// number of freed blocks (at most kCacheCapacityBytes in all) and hands them
// out again for requests of the same size class. Small blocks go straight to
// the allocator, which reuses them well by itself.
//
// Ownership: acquire_block returns a block owned by the caller until it calls
// release_block with the same count; a block is in the cache or owned by one
// caller, never both, so live tensors never share a block through it.
// Thread-safety: every function may be called from any thread; blocks may be
// released on another thread than the one that acquired them.
// Under AddressSanitizer the cached blocks are poisoned, so a read through a
// dangling pointer is still reported.
//
//   float* p = detail::acquire_block(n);   // n floats, values unspecified
//   ...
//   detail::release_block(p, n);
#pragma once

#include <cstddef>

namespace tensor::detail {

inline constexpr std::size_t kCacheCapacityBytes = std::size_t{64} << 20;

// n > 0 floats (aligned to 64 bytes when large enough to be cached, else to
// 16), or nullptr when memory runs out.
float* acquire_block(std::size_t n);
// REQUIRES: p came from acquire_block(n) and is not used after this call.
void release_block(float* p, std::size_t n);
// Bytes held by the cache now (for tests).
std::size_t cached_bytes();
// Hands every cached block back to the allocator.
void release_cached_blocks();

}  // namespace tensor::detail
