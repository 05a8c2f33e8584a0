// Speed of the tensor operations at the sizes the network runs them.
#include <benchmark/benchmark.h>

#include "tensor/ops.h"
#include "tests/support/fake_weights.h"

namespace {

using tensor::Tensor;
using tensor::test::random_tensor;

// One generation step's linear layer: one row through a 1024 x 1024 weight.
void BM_LinearOneRow(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  Tensor x = random_tensor({1, 1, n}, 1), w = random_tensor({n, n}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::matmul_with_t(x, w).value());
}
BENCHMARK(BM_LinearOneRow)->Arg(1024);

// A prompt through a linear layer.
void BM_LinearRows(benchmark::State& state) {
  Tensor x = random_tensor({1, std::size_t(state.range(0)), 1024}, 1);
  Tensor w = random_tensor({4096, 1024}, 2);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::matmul_with_t(x, w).value());
}
BENCHMARK(BM_LinearRows)->Arg(16)->Arg(128);

// One-position attention over a preallocated cache view.
void BM_SdpaDecode(benchmark::State& state) {
  const std::size_t F = std::size_t(state.range(0));
  Tensor q = random_tensor({1, 1, 16, 64}, 1);
  Tensor k = random_tensor({1, 1000, 16, 64}, 2).narrow(1, 0, F).value();
  Tensor v = random_tensor({1, 1000, 16, 64}, 3).narrow(1, 0, F).value();
  for (auto _ : state) benchmark::DoNotOptimize(tensor::sdpa_decode(q, k, v, 0.125f).value());
}
BENCHMARK(BM_SdpaDecode)->Arg(100)->Arg(500);

// Codec convolutions on one frame's worth of history plus input.
void BM_Conv1d(benchmark::State& state) {
  const std::size_t C = std::size_t(state.range(0)), K = std::size_t(state.range(1));
  Tensor x = random_tensor({1, C, 16 + K - 1}, 1), w = random_tensor({C, C, K}, 2);
  Tensor b = random_tensor({C}, 3);
  for (auto _ : state) benchmark::DoNotOptimize(tensor::conv1d(x, w, b, 1, 1, 1).value());
}
BENCHMARK(BM_Conv1d)->Args({512, 7})->Args({256, 3})->Args({512, 1});

void BM_ConvTranspose1d(benchmark::State& state) {
  const std::size_t C = std::size_t(state.range(0)), S = std::size_t(state.range(1));
  Tensor x = random_tensor({1, C, 16}, 1), w = random_tensor({C, C / 2, 2 * S}, 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(tensor::conv_transpose1d(x, w, std::nullopt, S, 1).value());
}
BENCHMARK(BM_ConvTranspose1d)->Args({512, 8})->Args({128, 4});

void BM_DepthwiseConvTranspose(benchmark::State& state) {
  Tensor x = random_tensor({1, 512, 1}, 1), w = random_tensor({512, 1, 32}, 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(tensor::conv_transpose1d(x, w, std::nullopt, 16, 512).value());
}
BENCHMARK(BM_DepthwiseConvTranspose);

void BM_LayerNormGelu(benchmark::State& state) {
  Tensor x = random_tensor({1, 16, 1024}, 1), w = random_tensor({1024}, 2), b = random_tensor({1024}, 3);
  for (auto _ : state) {
    Tensor y = tensor::layer_norm(x, w, b, 1e-5f).value();
    benchmark::DoNotOptimize(tensor::gelu_erf(y).value());
  }
}
BENCHMARK(BM_LayerNormGelu);

}  // namespace

// Run by corvel_bench's own main (bench/main.cpp), with the per-frame benchmarks.
