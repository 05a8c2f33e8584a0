/*
 * Tests the two per-layer key/value cache kinds. The preallocated cache has a fixed capacity along
 * axis 1 of [batch, seq, heads, dim] tensors; it writes each chunk in place and returns views of
 * the filled prefix. The windowed cache grows along axis 2 of [batch, heads, seq, dim] tensors,
 * and each append returns everything held plus the new chunk. trim_to_context then cuts it back to
 * the last `context` positions, while position() keeps counting all positions seen. Across both
 * kinds the tests check three things: clones and copies own their buffers, failed appends change
 * no state, and order is preserved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cortts/src/transformer/kv_cache.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tests/support/fake_weights.h"

namespace cortts {
namespace {

using tensor::Shape;
using tensor::test::iota;

TEST(PreallocatedCache, AppendsInPlaceUpToItsCapacity) {
  // Capacity 10 along axis 1; appended chunks are [1, n, 2, 3].
  auto cache = LayerKvCache::Preallocated::zeros(1, 10, 2, 3).value();
  EXPECT_EQ(cache.capacity(), 10u);

  auto [k4, v4] = cache.append(iota({1, 4, 2, 3}, 0), iota({1, 4, 2, 3}, 100)).value();
  EXPECT_EQ(k4.shape(), (Shape{1, 4, 2, 3}));
  EXPECT_EQ(cache.filled_len(), 4u);
  // The returned keys are a view into the cache's own buffer, not a copy.
  EXPECT_TRUE(k4.shares_storage(cache.k()));
  EXPECT_EQ(v4.to_vec(), iota({1, 4, 2, 3}, 100).to_vec());

  // 4 positions of 2 * 3 elements is 24, so iota starting at 24 continues the first chunk and the
  // full buffer equals one iota of 10 positions.
  auto [k10, v10] = cache.append(iota({1, 6, 2, 3}, 24), iota({1, 6, 2, 3}, 124)).value();
  EXPECT_EQ(cache.filled_len(), 10u);
  EXPECT_EQ(k10.to_vec(), iota({1, 10, 2, 3}, 0).to_vec());
  EXPECT_EQ(v10.to_vec(), iota({1, 10, 2, 3}, 100).to_vec());

  // An 11th position would exceed capacity; the append fails and leaves the count and the contents
  // as they were.
  EXPECT_FALSE(cache.append(iota({1, 1, 2, 3}, 0), iota({1, 1, 2, 3}, 0)));
  EXPECT_EQ(cache.filled_len(), 10u);
  EXPECT_EQ(cache.k().to_vec(), iota({1, 10, 2, 3}, 0).to_vec());
}

TEST(PreallocatedCache, RefusesKeysOfAnotherGeometry) {
  auto cache = LayerKvCache::Preallocated::zeros(1, 10, 2, 3).value();
  // Wrong head count (4 against 2) and wrong rank are both refused, and nothing is stored.
  EXPECT_FALSE(cache.append(iota({1, 2, 4, 3}, 0), iota({1, 2, 4, 3}, 0)));
  EXPECT_FALSE(cache.append(iota({4}, 0), iota({4}, 0)));
  EXPECT_EQ(cache.filled_len(), 0u);
}

// A voice state is copied into working caches that are then appended to; the
// voice state itself must never see those appends.
TEST(PreallocatedCache, CopiesOwnTheirBuffers) {
  auto voice = LayerKvCache::Preallocated::zeros(1, 5, 1, 2).value();
  (void)voice.append(iota({1, 3, 1, 2}, 1), iota({1, 3, 1, 2}, 11)).value();
  const std::vector<float> voice_k = voice.k().to_vec();
  const std::vector<float> voice_v = voice.v().to_vec();

  auto same = voice.clone().value();
  // The 3 filled positions are copied into a larger buffer; the other 5 positions of 1 * 2
  // elements are the 10 zeros checked below.
  auto bigger = voice.with_capacity(8).value();
  EXPECT_EQ(same.capacity(), 5u);
  EXPECT_EQ(bigger.capacity(), 8u);
  EXPECT_EQ(bigger.filled_len(), 3u);
  EXPECT_EQ(bigger.k().narrow(1, 0, 3).value().to_vec(), iota({1, 3, 1, 2}, 1).to_vec());
  EXPECT_EQ(bigger.v().narrow(1, 0, 3).value().to_vec(), iota({1, 3, 1, 2}, 11).to_vec());
  EXPECT_EQ(bigger.k().narrow(1, 3, 5).value().to_vec(), std::vector<float>(10, 0.0f));

  (void)same.append(iota({1, 2, 1, 2}, 50), iota({1, 2, 1, 2}, 60)).value();
  (void)bigger.append(iota({1, 5, 1, 2}, 70), iota({1, 5, 1, 2}, 80)).value();
  // Wrapping a clone in LayerKvCache and cloning again must also yield a working buffer of its
  // own.
  LayerKvCache wrapped(voice.clone().value());
  auto working = wrapped.clone().value();
  (void)working.append_preallocated(iota({1, 2, 1, 2}, 90), iota({1, 2, 1, 2}, 95)).value();

  EXPECT_EQ(voice.filled_len(), 3u);
  EXPECT_EQ(voice.k().to_vec(), voice_k);
  EXPECT_EQ(voice.v().to_vec(), voice_v);
  EXPECT_EQ(wrapped.preallocated()->filled_len(), 3u);
  EXPECT_EQ(wrapped.preallocated()->k().to_vec(), voice_k);

  // A capacity of 2 is refused because it cannot hold the 3 filled positions.
  EXPECT_FALSE(voice.with_capacity(2));
}

TEST(PreallocatedCache, FromBuffersChecksGeometry) {
  Tensor k = iota({1, 4, 2, 3}, 0), v = iota({1, 4, 2, 3}, 100);
  // The filled length may not exceed the buffers' length of 4; the buffers must match each other
  // and have rank 4.
  auto ok = LayerKvCache::Preallocated::from_buffers(k, v, 4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->filled_len(), 4u);
  EXPECT_FALSE(LayerKvCache::Preallocated::from_buffers(k, v, 5));
  EXPECT_FALSE(LayerKvCache::Preallocated::from_buffers(k, iota({1, 4, 2, 2}, 0), 1));
  EXPECT_FALSE(LayerKvCache::Preallocated::from_buffers(iota({4, 2, 3}, 0), iota({4, 2, 3}, 0), 1));
  // One tensor as both keys and values would let value writes clobber keys.
  auto shared = LayerKvCache::Preallocated::from_buffers(k, k, 2).value();
  EXPECT_FALSE(shared.k().shares_storage(shared.v()));
}

TEST(WindowedCache, KeepsTheLastContextPositions) {
  LayerKvCache cache{LayerKvCache::Windowed(250)};
  cache.trim_to_context();  // fresh: nothing to trim
  auto [k1, v1] = cache.append_windowed(iota({1, 2, 1, 4}, 0), iota({1, 2, 1, 4}, 0)).value();
  EXPECT_EQ(k1.shape(), (Shape{1, 2, 1, 4}));
  EXPECT_EQ(cache.position(), 1u);

  // 300 one-position steps in all; step s writes keys starting at s * 8, since each position holds
  // 2 * 1 * 4 elements. Trimming to 250 keeps steps 50 to 299, which is why 400 comes first.
  for (int step = 1; step < 300; ++step) {
    Tensor k = iota({1, 2, 1, 4}, float(step * 8));
    (void)cache.append_windowed(k, k).value();
    cache.trim_to_context();
  }
  const auto* w = cache.windowed();
  EXPECT_EQ(w->keys().value().shape(), (Shape{1, 2, 250, 4}));
  EXPECT_EQ(w->positions(), 300u);
  // Oldest kept position is step 50: its first key element is 50 * 8.
  EXPECT_EQ(w->keys().value().to_vec()[0], 400.0f);

  // Before trimming, the returned window is the 250 held positions plus the 3 new ones. After the
  // trim, the last value is the 24th element of iota from 6000, that is 6023.
  auto [k253, v253] =
      cache.append_windowed(iota({1, 2, 3, 4}, 5000), iota({1, 2, 3, 4}, 6000)).value();
  EXPECT_EQ(k253.shape(), (Shape{1, 2, 253, 4}));
  cache.trim_to_context();
  EXPECT_EQ(cache.windowed()->held(), 250u);
  EXPECT_EQ(cache.windowed()->values().value().to_vec().back(), 6000.0f + 23.0f);
  EXPECT_EQ(cache.position(), 303u);
}

// Position p of a [1, 2, n, 3] window: head h, element e holds 1000 * h + 10 * p + e.
Tensor positions_from(std::size_t first, std::size_t n) {
  std::vector<float> v;
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t p = first; p < first + n; ++p)
      for (std::size_t e = 0; e < 3; ++e) v.push_back(float(1000 * h + 10 * p + e));
  return Tensor::from_vec(std::move(v), {1, 2, n, 3}).value();
}

// The window is kept in buffers that are written in place, refilled from the
// front now and then, and grown when a chunk is longer than any before: over
// many steps of uneven lengths it must hold exactly the last positions, in
// order, for keys and values alike.
TEST(WindowedCache, HoldsTheLastPositionsInOrderAcrossRefillsAndGrowth) {
  // Context 0 keeps nothing after a trim. Chunks of 9 and 17 are longer than every context,
  // forcing growth, and zero-length chunks must change nothing.
  for (std::size_t context : {0u, 1u, 5u, 7u}) {
    SCOPED_TRACE(context);
    LayerKvCache cache{LayerKvCache::Windowed(context)};
    std::size_t seen = 0;
    const std::size_t lengths[] = {1, 3, 0, 2, 1, 9, 1, 1, 4, 17, 2, 5, 1, 0, 3};
    for (int round = 0; round < 6; ++round)
      for (std::size_t t : lengths) {
        const std::size_t before = cache.windowed()->held();
        const Tensor k = positions_from(seen, t);
        // Values are the negated keys, so a swap of keys and values would be caught.
        const Tensor v = tensor::scale(k, -1.0f).value();
        auto [keys, values] = cache.append_windowed(k, v).value();
        seen += t;
        // Before the trim, the window is what was held plus the whole chunk: with context 5,
        // holding 5, a chunk of 9 returns 14 positions, seen - 14 through seen - 1.
        const std::size_t held = before + t;
        ASSERT_EQ(keys.shape(), (Shape{1, 2, held, 3}));
        ASSERT_EQ(keys.to_vec(), positions_from(seen - held, held).to_vec());
        ASSERT_EQ(values.to_vec(), tensor::scale(keys, -1.0f).value().to_vec());
        cache.trim_to_context();
        ASSERT_EQ(cache.windowed()->held(), std::min(held, context));
        ASSERT_EQ(cache.position(), seen);
      }
  }
}

TEST(WindowedCache, ClonesOwnTheirBuffers) {
  LayerKvCache cache{LayerKvCache::Windowed(3)};
  (void)cache.append_windowed(positions_from(0, 2), positions_from(0, 2)).value();
  auto copy = cache.clone().value();
  EXPECT_EQ(copy.position(), 2u);
  EXPECT_FALSE(copy.windowed()->keys().value().shares_storage(cache.windowed()->keys().value()));
  // Enough appends to the copy to make it refill and grow its buffers.
  for (std::size_t p = 2; p < 40; p += 4) {
    (void)copy.append_windowed(positions_from(p, 4), positions_from(p, 4)).value();
    copy.trim_to_context();
  }
  EXPECT_EQ(cache.windowed()->keys().value().to_vec(), positions_from(0, 2).to_vec());
  EXPECT_EQ(cache.windowed()->values().value().to_vec(), positions_from(0, 2).to_vec());
  EXPECT_EQ(cache.position(), 2u);
  EXPECT_EQ(copy.windowed()->keys().value().to_vec(), positions_from(39, 3).to_vec());

  // Cloning an empty window keeps its context and holds nothing.
  LayerKvCache fresh{LayerKvCache::Windowed(3)};
  auto fresh_copy = fresh.clone().value();
  EXPECT_EQ(fresh_copy.windowed()->held(), 0u);
  EXPECT_EQ(fresh_copy.windowed()->context(), 3u);
}

TEST(WindowedCache, RefusesMismatchedKeysWithoutStoring) {
  LayerKvCache cache{LayerKvCache::Windowed(4)};
  // Rank 2 and a keys/values length mismatch are refused before anything is stored.
  EXPECT_FALSE(cache.append_windowed(iota({2, 2}, 0), iota({2, 2}, 0)));
  EXPECT_FALSE(cache.append_windowed(iota({1, 2, 1, 4}, 0), iota({1, 2, 2, 4}, 0)));
  EXPECT_EQ(cache.windowed()->held(), 0u);
  Tensor k = iota({1, 2, 1, 4}, 0);
  (void)cache.append_windowed(k, k).value();
  // Once a position is stored, later chunks must match its batch 1, heads 2 and head width 4.
  EXPECT_FALSE(cache.append_windowed(iota({1, 3, 1, 4}, 0), iota({1, 3, 1, 4}, 0)));
  EXPECT_FALSE(cache.append_windowed(iota({2, 2, 1, 4}, 0), iota({2, 2, 1, 4}, 0)));
  EXPECT_FALSE(cache.append_windowed(iota({1, 2, 1, 5}, 0), iota({1, 2, 1, 5}, 0)));
  EXPECT_EQ(cache.windowed()->keys().value().to_vec(), k.to_vec());
  EXPECT_EQ(cache.position(), 1u);
}

}  // namespace
}  // namespace cortts
