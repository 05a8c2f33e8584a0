// The cache of tensor storage blocks: reuse, its bound, and no sharing
// between live tensors, also with many threads making and freeing tensors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tensor/block_cache.h"
#include "tensor/tensor.h"

namespace tensor {
namespace {

constexpr std::size_t kLarge = 100'000;  // floats: large enough to be cached

TEST(BlockCache, AFreedBlockServesTheNextTensorOfItsSize) {
  const float* first = nullptr;
  {
    Tensor a = Tensor::uninitialized({kLarge}).value();
    first = a.data();
  }
  // A slightly shorter tensor falls in the same size class.
  Tensor b = Tensor::uninitialized({kLarge - 100}).value();
  EXPECT_EQ(b.data(), first);
  // While b lives, a tensor of its size gets another block.
  Tensor c = Tensor::zeros({kLarge}).value();
  EXPECT_NE(c.data(), b.data());
  b.mutable_data()[0] = 5.0f;
  EXPECT_EQ(c.to_vec()[0], 0.0f);
  EXPECT_EQ(Tensor::uninitialized({0}).value().data(), nullptr);
}

TEST(BlockCache, HoldsAtMostItsCapacity) {
  {
    std::vector<Tensor> many;
    // 96 MiB in blocks of 4 MiB, all freed together.
    for (int i = 0; i < 24; ++i) many.push_back(Tensor::full({std::size_t{1} << 20}, 1.0f).value());
  }
  EXPECT_LE(detail::cached_bytes(), detail::kCacheCapacityBytes);
  EXPECT_GT(detail::cached_bytes(), 0u);
  // A block larger than any the cache keeps is freed at once.
  const std::size_t before = detail::cached_bytes();
  { Tensor huge = Tensor::uninitialized({std::size_t{8} << 20}).value(); }
  EXPECT_EQ(detail::cached_bytes(), before);
}

TEST(BlockCache, ReleasingHandsEveryBlockBack) {
  { Tensor a = Tensor::full({kLarge}, 1.0f).value(); }
  ASSERT_GT(detail::cached_bytes(), 0u);
  release_cached_blocks();
  EXPECT_EQ(detail::cached_bytes(), 0u);
  // The cache serves again afterwards.
  const float* first = nullptr;
  {
    Tensor b = Tensor::full({kLarge}, 2.0f).value();
    first = b.data();
  }
  EXPECT_GT(detail::cached_bytes(), 0u);
  EXPECT_EQ(Tensor::uninitialized({kLarge}).value().data(), first);
}

// Threads make tensors of a few sizes, fill them with their own pattern, and
// hand them over to one another through a queue; whoever frees a tensor first
// checks that nobody else wrote into it.
TEST(BlockCache, ThreadsShareTheCacheWithoutSharingBlocks) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::mutex mu;
  std::deque<std::pair<std::uint32_t, Tensor>> handed;
  std::atomic<int> bad{0};
  auto check = [&](std::uint32_t tag, const Tensor& t) {
    const float want = float(tag);
    const float* p = t.data();
    for (std::size_t i = 0; i < t.numel(); i += 97)
      if (p[i] != want) ++bad;
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      std::mt19937 rng(id);
      const std::size_t sizes[] = {kLarge, kLarge + 7000, 3 * kLarge, 9000};
      for (int r = 0; r < kRounds; ++r) {
        const std::uint32_t tag = std::uint32_t(id * kRounds + r);
        Tensor t = Tensor::full({sizes[rng() % 4]}, float(tag)).value();
        check(tag, t);
        std::pair<std::uint32_t, Tensor> other;
        bool got = false;
        {
          std::lock_guard lock(mu);
          handed.emplace_back(tag, std::move(t));
          if (handed.size() > 4) {
            other = std::move(handed.front());
            handed.pop_front();
            got = true;
          }
        }
        if (got) check(other.first, other.second);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& [tag, t] : handed) check(tag, t);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(detail::cached_bytes(), detail::kCacheCapacityBytes);
}

#if defined(__SANITIZE_ADDRESS__)
// A cached block stays poisoned: reading a freed tensor's storage is reported.
TEST(BlockCacheDeathTest, ReadingAFreedTensorIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const float* p = nullptr;
        {
          Tensor a = Tensor::zeros({kLarge}).value();
          p = a.data();
        }
        volatile float v = p[10];
        (void)v;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace tensor
