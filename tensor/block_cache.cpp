#include "tensor/block_cache.h"

#include <bit>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, bytes) ASAN_POISON_MEMORY_REGION(p, bytes)
#define UNPOISON(p, bytes) ASAN_UNPOISON_MEMORY_REGION(p, bytes)
#else
#define POISON(p, bytes) ((void)(p), (void)(bytes))
#define UNPOISON(p, bytes) ((void)(p), (void)(bytes))
#endif

namespace tensor::detail {
namespace {

constexpr std::size_t kMinCachedBytes = std::size_t{32} << 10;  // the allocator's bins serve these
constexpr std::size_t kMaxCachedBytes = std::size_t{16} << 20;  // a larger block is not kept
constexpr std::size_t kMaxBlocks = 256;
constexpr std::align_val_t kAlign{64};

// Size classes a quarter octave apart: a tensor one step longer than last
// frame's still finds last frame's block, and a block wastes at most a quarter.
// REQUIRES: bytes >= kMinCachedBytes.
std::size_t class_bytes(std::size_t bytes) {
  const std::size_t step = std::bit_floor(bytes - 1) / 4;
  return (bytes + step - 1) / step * step;
}

// Cached blocks are aligned to cache lines; small ones take the allocator's
// plain (faster) path, which aligns to 16 bytes.
float* allocate(std::size_t bytes) {
  return static_cast<float*>(::operator new(bytes, kAlign, std::nothrow));
}
void deallocate(float* p) { ::operator delete(p, kAlign); }
float* allocate_small(std::size_t bytes) {
  return static_cast<float*>(::operator new(bytes, std::nothrow));
}
void deallocate_small(float* p) { ::operator delete(p); }

struct Cache {
  std::mutex mu;
  std::vector<std::pair<std::size_t, float*>> blocks;  // (class bytes, block), oldest first
  std::size_t held = 0;
};

// Never destroyed: tensors held by static objects may be freed after it.
Cache& cache() {
  static Cache* c = [] {
    auto* fresh = new Cache;
    fresh->blocks.reserve(kMaxBlocks);
    return fresh;
  }();
  return *c;
}

}  // namespace

float* acquire_block(std::size_t n) {
  const std::size_t bytes = n * sizeof(float);
  if (bytes < kMinCachedBytes) return allocate_small(bytes);
  if (bytes > kMaxCachedBytes) return allocate(bytes);
  const std::size_t cls = class_bytes(bytes);
  float* p = nullptr;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    for (std::size_t i = c.blocks.size(); i-- > 0;) {
      if (c.blocks[i].first == cls) {
        p = c.blocks[i].second;
        c.blocks.erase(c.blocks.begin() + std::ptrdiff_t(i));
        c.held -= cls;
        break;
      }
    }
  }
  if (!p) {
    p = allocate(cls);
    if (!p) return nullptr;
    POISON(p, cls);
  }
  // The tail past the request stays poisoned: an overrun is still caught.
  UNPOISON(p, bytes);
  return p;
}

void release_block(float* p, std::size_t n) {
  const std::size_t bytes = n * sizeof(float);
  if (bytes < kMinCachedBytes) return deallocate_small(p);
  if (bytes > kMaxCachedBytes) return deallocate(p);
  const std::size_t cls = class_bytes(bytes);
  POISON(p, cls);
  std::vector<std::pair<std::size_t, float*>> evicted;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    // The oldest blocks go first: sizes the network stopped using.
    std::size_t drop = 0;
    std::size_t held = c.held;
    while (drop < c.blocks.size() &&
           (held + cls > kCacheCapacityBytes || c.blocks.size() - drop >= kMaxBlocks)) {
      held -= c.blocks[drop].first;
      ++drop;
    }
    if (drop > 0) {
      evicted.assign(c.blocks.begin(), c.blocks.begin() + std::ptrdiff_t(drop));
      c.blocks.erase(c.blocks.begin(), c.blocks.begin() + std::ptrdiff_t(drop));
    }
    c.held = held + cls;
    c.blocks.emplace_back(cls, p);
  }
  for (auto [size, block] : evicted) {
    UNPOISON(block, size);
    deallocate(block);
  }
}

std::size_t cached_bytes() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return c.held;
}

void release_cached_blocks() {
  std::vector<std::pair<std::size_t, float*>> blocks;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    blocks.swap(c.blocks);
    c.blocks.reserve(kMaxBlocks);
    c.held = 0;
  }
  for (auto [size, block] : blocks) {
    UNPOISON(block, size);
    deallocate(block);
  }
}

}  // namespace tensor::detail
