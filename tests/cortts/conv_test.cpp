// Streaming convolutions against plain one-pass references computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cortts/src/conv/conv.h"
#include "cortts/src/conv/seanet.h"
#include "tensor/ops.h"
#include "tests/support/fake_weights.h"
#include "tests/support/naive_conv.h"

namespace cortts {
namespace {

using tensor::Shape;
using tensor::test::FakeWeights;
using tensor::test::naive_conv1d;
using tensor::test::naive_conv_transpose1d;
using tensor::test::random_tensor;

// ---- References over flat [batch, channels, time] arrays ----

using Dims = tensor::test::ConvDims;

// Converts the double-precision reference results to float, element by element, so that
// expect_close can compare them with tensor values.
std::vector<float> as_floats(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// x preceded by `pad` frames: zeros, or copies of each row's first frame.
std::vector<float> left_pad(const std::vector<float>& x, Dims xd, std::size_t pad, PadMode mode) {
  // Each of the batch * channels rows is contiguous, with n = time + pad frames. For example, time
  // 8 and pad 2 put row r at y[r * 10] through y[r * 10 + 9], and its first two slots are padding.
  const std::size_t n = xd.time + pad;
  std::vector<float> y(xd.batch * xd.channels * n, 0.0f);
  // One index covers batch and channel together, because both arrays are flat [batch, channels,
  // time] with time innermost.
  for (std::size_t r = 0; r < xd.batch * xd.channels; ++r) {
    for (std::size_t t = 0; t < pad; ++t)
      y[r * n + t] = mode == PadMode::Replicate ? x[r * xd.time] : 0.0f;
    // The real frames are shifted right by pad, so the reference convolution sees the padded
    // history before them.
    for (std::size_t t = 0; t < xd.time; ++t) y[r * n + pad + t] = x[r * xd.time + t];
  }
  return y;
}

// Runs `step` over x cut into chunks of `chunk` frames along time, joining the outputs.
template <typename Step>
Tensor run_chunked(const Tensor& x, std::size_t chunk, Step step) {
  // Dimension 2 is time in the [batch, channels, time] layout.
  const std::size_t total = x.shape()[2];
  std::vector<Tensor> outs;
  for (std::size_t start = 0; start < total; start += chunk) {
    // The last chunk takes whatever is left: 8 frames in chunks of 5 give steps of 5 and 3.
    const std::size_t len = std::min(chunk, total - start);
    auto y = step(x.narrow(2, start, len).value());
    // A failed step is recorded as a test failure, and the run stops with an empty Tensor, so no
    // partial output is joined.
    EXPECT_TRUE(y.has_value()) << y.error().to_string();
    if (!y) return Tensor();
    outs.push_back(*y);
  }
  // Outputs are joined along time in the order the chunks were fed, so the result lines up frame
  // for frame with one pass.
  return tensor::cat(outs, 2).value();
}

// As run_chunked, with chunk lengths taken in turn from `lengths` (scaled by
// `unit`), zeros included, until x is used up.
template <typename Step>
Tensor run_uneven(const Tensor& x, const std::vector<std::size_t>& lengths, std::size_t unit,
                  Step step) {
  const std::size_t total = x.shape()[2];
  std::vector<Tensor> outs;
  std::size_t start = 0;
  for (std::size_t i = 0; start < total; ++i) {
    // The index cycles through lengths, each multiplied by unit so every chunk stays a multiple of
    // the stride. min clips the final chunk to the frames left. A zero length still calls step,
    // with an empty chunk.
    const std::size_t len = std::min(lengths[i % lengths.size()] * unit, total - start);
    auto y = step(x.narrow(2, start, len).value());
    EXPECT_TRUE(y.has_value()) << y.error().to_string();
    if (!y) return Tensor();
    outs.push_back(*y);
    // start moves only by len, so an empty chunk leaves it unchanged and the next length is tried.
    start += len;
  }
  return tensor::cat(outs, 2).value();
}

// Chunk lengths for the many-step tests: empty, single, shorter and longer
// than any kernel's history or overlap, growing and shrinking.
const std::vector<std::size_t> kUnevenLengths = {1, 0, 3, 1, 1, 0, 7, 2, 1, 13, 0, 1, 4, 1, 9, 2};

// The tolerance grows with the expected value: tol 1e-5 and want 3 allow a difference of 4e-5.
// Large outputs are judged relatively, values near zero absolutely.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol,
                  const std::string& what) {
  // An ASSERT inside a void helper only leaves the helper. The size check must come first so the
  // loop never reads past either vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << what << " at " << i;
  }
}

// Flattens a tensor to its row-major floats, for comparison with the flat references.
std::vector<float> values(const Tensor& t) { return t.to_vec(); }

// ---- Conv1d ----

struct ConvCase {
  const char* name;
  // Channel counts, kernel size, stride, dilation and group count of the convolution under test.
  std::size_t in_ch, out_ch, kernel, stride, dilation, groups;
  PadMode pad;
  bool bias;
  // Input length in frames. Every case makes it divisible by stride.
  std::size_t time;
  std::vector<std::size_t> chunks;  // multiples of stride

  // Maps the case onto the loader's parameters. Fields not named keep Conv1dParams' defaults.
  Conv1dParams params() const {
    return {.in_channels = in_ch,
            .out_channels = out_ch,
            .kernel_size = kernel,
            .stride = stride,
            .dilation = dilation,
            .groups = groups,
            .pad_mode = pad,
            .with_bias = bias};
  }
};

// The cases cover constant and replicate padding, dilation, stride with its shorter history,
// depthwise and grouped channels, and a 1x1 kernel whose history is empty. Each time is a multiple
// of its stride, for example 12 / 2 = 6 and 16 / 4 = 4 output frames.
const ConvCase kConvCases[] = {
    {"k3 constant", 3, 4, 3, 1, 1, 1, PadMode::Constant, true, 8, {1, 2, 5}},
    {"k3 replicate", 3, 4, 3, 1, 1, 1, PadMode::Replicate, true, 8, {1, 2, 5}},
    {"k3 dilated constant", 2, 3, 3, 1, 2, 1, PadMode::Constant, true, 11, {1, 2, 5}},
    {"k3 dilated replicate", 2, 3, 3, 1, 2, 1, PadMode::Replicate, false, 11, {1, 2, 5}},
    {"k4 s2 replicate", 3, 2, 4, 2, 1, 1, PadMode::Replicate, true, 12, {2, 4, 6}},
    {"k8 s4 depthwise replicate", 4, 4, 8, 4, 1, 4, PadMode::Replicate, false, 16, {4, 8, 12}},
    {"k3 depthwise constant", 4, 4, 3, 1, 1, 4, PadMode::Constant, true, 9, {1, 2, 5}},
    {"k5 grouped constant", 4, 6, 5, 1, 1, 2, PadMode::Constant, true, 9, {1, 2, 5}},
    {"1x1", 3, 5, 1, 1, 1, 1, PadMode::Constant, true, 7, {1, 2, 5}},
};

TEST(Conv1d, ChunkedStreamingEqualsOnePassOverPaddedInput) {
  for (const ConvCase& c : kConvCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeWeights>(11);
    // push prefixes every name read with "layer".
    auto conv = Conv1d::load(tensor::WeightSource(fake).push("layer"), c.params());
    ASSERT_TRUE(conv.has_value()) << conv.error().to_string();
    // Frames the state must keep so that the first output of a chunk sees its whole receptive
    // field. k3 with dilation 2 gives 2 * 2 - 1 + 1 = 4, k4 stride 2 gives 3 - 2 + 1 = 2, k8
    // stride 4 gives 4, and 1x1 gives 0.
    const std::size_t history = (c.kernel - 1) * c.dilation - c.stride + 1;
    ASSERT_EQ(conv->history_len(), history);

    // Batch 2 checks that the rows of different batch entries keep separate histories.
    const Dims xd{2, c.in_ch, c.time};
    const Tensor x = random_tensor({xd.batch, xd.channels, xd.time}, 5);
    // The reference takes an empty bias vector when the case has none.
    const std::vector<float> bias = c.bias ? values(*conv->bias) : std::vector<float>{};
    std::size_t n = 0;
    // The reference is one plain convolution over x with history frames prepended, zeros or
    // replicated first frames as the case's padding says. n receives its output length.
    const std::vector<float> want = as_floats(
        naive_conv1d(left_pad(values(x), xd, history, c.pad), {xd.batch, xd.channels, xd.time + history},
                     values(conv->weight), c.out_ch, c.kernel, bias, c.stride, c.dilation, c.groups, &n));
    // With time + history padded frames, the output count is (time + history - (kernel - 1) *
    // dilation - 1) / stride + 1 = (time - stride) / stride + 1 = time / stride.
    ASSERT_EQ(n, c.time / c.stride);

    auto whole_state = StreamingConvState::new_for_conv(*conv, 2);
    ASSERT_TRUE(whole_state.has_value());
    // One step over all of x from a fresh state is the streaming path's own one-pass result.
    auto whole = conv->step(x, *whole_state);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ(whole->shape(), (Shape{2, c.out_ch, n}));
    expect_close(values(*whole), want, 1e-5f, "one chunk");

    // forward_fresh takes no state, yet it must equal the same padded reference, the result of one
    // step from a fresh state.
    auto fresh = conv->forward_fresh(x);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    expect_close(values(*fresh), want, 1e-5f, "forward_fresh");

    for (std::size_t chunk : c.chunks) {
      // Each chunk size starts from a fresh state. Reusing one would carry the previous run's
      // history into this run.
      auto state = StreamingConvState::new_for_conv(*conv, 2);
      ASSERT_TRUE(state.has_value());
      const Tensor joined = run_chunked(x, chunk, [&](const Tensor& part) {
        return conv->step(part, *state);
      });
      // Chunked output is compared with the single-step output, which was checked against the
      // reference above.
      expect_close(values(joined), values(*whole), 1e-5f, "chunks of " + std::to_string(chunk));
      // After any split, the state holds exactly history frames per input channel, however long
      // the last chunk was.
      EXPECT_EQ(state->frames().shape(), (Shape{2, c.in_ch, history}));
    }
  }
}

// The state keeps its history in one buffer that is refilled from the front
// after every step and grows with the longest chunk: over many steps of
// uneven lengths (empty chunks included) the joined output must still equal
// one pass.
TEST(Conv1d, ManyUnevenChunksEqualOnePass) {
  for (const ConvCase& c : kConvCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeWeights>(12);
    auto conv = Conv1d::load(tensor::WeightSource(fake).push("layer"), c.params());
    ASSERT_TRUE(conv.has_value()) << conv.error().to_string();
    // This gives sixty output frames per row. kUnevenLengths sums to 46 units, so the list wraps:
    // after 46 it restarts with 1, 0, 3, 1, 1, 0, 7 to reach 59, and the next length, 2, is
    // clipped to 1.
    const std::size_t time = 60 * c.stride;
    const Tensor x = random_tensor({2, c.in_ch, time}, 6);
    // The stateless one pass serves as the reference here.
    const Tensor whole = conv->forward_fresh(x).value();
    ASSERT_EQ(whole.shape(), (Shape{2, c.out_ch, time / c.stride}));

    auto state = StreamingConvState::new_for_conv(*conv, 2);
    ASSERT_TRUE(state.has_value());
    // unit is the stride, so every chunk is a whole number of strides.
    const Tensor joined = run_uneven(x, kUnevenLengths, c.stride, [&](const Tensor& part) {
      return conv->step(part, *state);
    });
    expect_close(values(joined), values(whole), 1e-5f, "uneven chunks");
    // The history is the input's last frames.
    const std::size_t history = conv->history_len();
    EXPECT_EQ(values(state->frames()), values(x.narrow(2, time - history, history).value()));
  }
}

TEST(Conv1d, ChunkOfAnotherGeometryIsRefusedWithoutTouchingTheState) {
  auto fake = std::make_shared<FakeWeights>(3);
  // With no push, the names read start at the root.
  auto conv = Conv1d::load(tensor::WeightSource(fake),
                           {.in_channels = 3, .out_channels = 2, .kernel_size = 3, .pad_mode = PadMode::Replicate});
  ASSERT_TRUE(conv.has_value());
  auto state = StreamingConvState::new_for_conv(*conv, 1);
  ASSERT_TRUE(state.has_value());
  const Tensor first = random_tensor({1, 3, 4}, 1);
  // One good step comes first, so the history holds real frames rather than the fresh zeros.
  ASSERT_TRUE(conv->step(first, *state).has_value());
  const std::vector<float> history = values(state->frames());
  // Wrong batch, wrong channel count and a rank-2 tensor: each must be refused.
  for (const Shape& bad : {Shape{2, 3, 4}, Shape{1, 4, 4}, Shape{3, 4}}) {
    auto r = conv->step(random_tensor(bad, 2), *state);
    ASSERT_FALSE(r.has_value());
  }
  // The message names the geometry the state was built for, with T standing for any length.
  EXPECT_EQ(conv->step(random_tensor({2, 3, 4}, 2), *state).error().to_string(),
            "a convolution streaming [1, 3, T] was given a chunk of shape [2, 3, 4]");
  // None of the refused steps may have changed the history.
  EXPECT_EQ(values(state->frames()), history);
}

TEST(Conv1d, FreshStateIsZeroHistoryMarkedFirst) {
  auto fake = std::make_shared<FakeWeights>(3);
  auto conv = Conv1d::load(tensor::WeightSource(fake),
                           {.in_channels = 3, .out_channels = 2, .kernel_size = 3, .dilation = 2});
  ASSERT_TRUE(conv.has_value());
  auto state = StreamingConvState::new_for_conv(*conv, 1);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->first());
  EXPECT_EQ(state->frames().shape(), (Shape{1, 3, 4}));
  for (float v : values(state->frames())) EXPECT_EQ(v, 0.0f);
}

TEST(Conv1d, ReplicateClearsFirstFlagAndKeepsRealHistory) {
  auto fake = std::make_shared<FakeWeights>(4);
  auto conv = Conv1d::load(tensor::WeightSource(fake), {.in_channels = 2,
                                                      .out_channels = 2,
                                                      .kernel_size = 4,
                                                      .stride = 2,
                                                      .pad_mode = PadMode::Replicate});
  ASSERT_TRUE(conv.has_value());
  auto state = StreamingConvState::new_for_conv(*conv, 1);
  ASSERT_TRUE(state.has_value());
  // Two channels of four frames each: 1 to 4 and 10 to 40. Kernel 4 with stride 2 keeps 3 - 2 + 1
  // = 2 frames per channel.
  const Tensor x = tensor::Tensor::from_vec({1, 2, 3, 4, 10, 20, 30, 40}, {1, 2, 4}).value();
  ASSERT_TRUE(conv->step(x, *state).has_value());
  EXPECT_FALSE(state->first());
  // The history is the chunk's last two frames, a compact tensor of its own.
  EXPECT_EQ(values(state->frames()), (std::vector<float>{3, 4, 30, 40}));
  // The history must be a copy rather than a view of the caller's chunk, so later changes to x
  // cannot reach it.
  EXPECT_FALSE(state->frames().shares_storage(x));
}

TEST(Conv1d, PointwiseLayerNeverTouchesItsEmptyState) {
  auto fake = std::make_shared<FakeWeights>(5);
  auto conv = Conv1d::load(tensor::WeightSource(fake),
                           {.in_channels = 3, .out_channels = 2, .kernel_size = 1, .pad_mode = PadMode::Replicate});
  ASSERT_TRUE(conv.has_value());
  // Kernel 1 keeps (1 - 1) * 1 - 1 + 1 = 0 history frames.
  auto state = StreamingConvState::new_for_conv(*conv, 1);
  ASSERT_TRUE(state.has_value());
  const Tensor before = state->frames();
  ASSERT_TRUE(conv->step(random_tensor({1, 3, 4}, 1), *state).has_value());
  EXPECT_EQ(state->frames().shape(), (Shape{1, 3, 0}));
  // The step neither replaces the empty buffer nor clears the first flag, even with replicate
  // padding.
  EXPECT_TRUE(state->frames().shares_storage(before));
  EXPECT_TRUE(state->first());
}

TEST(Conv1d, LoadReadsConvWeightThenBias) {
  auto fake = std::make_shared<FakeWeights>(6);
  // Each push adds one level to the dotted name prefix.
  const tensor::WeightSource src = tensor::WeightSource(fake).push("mimi").push("decoder").push("model").push("0");
  ASSERT_TRUE(Conv1d::load(src, {.in_channels = 8, .out_channels = 4, .kernel_size = 3, .groups = 2}).has_value());
  // names() lists the reads in order: the weight is read before the bias, both under a conv
  // sublevel.
  EXPECT_EQ(fake->names(), (std::vector<std::string>{"mimi.decoder.model.0.conv.weight",
                                                     "mimi.decoder.model.0.conv.bias"}));
  // With 2 groups, the weight is [out, in / groups, kernel] = [4, 8 / 2, 3].
  EXPECT_EQ(fake->tensors()[0].value.shape(), (Shape{4, 4, 3}));

  auto no_bias = std::make_shared<FakeWeights>(6);
  ASSERT_TRUE(Conv1d::load(tensor::WeightSource(no_bias),
                           {.in_channels = 8, .out_channels = 4, .kernel_size = 3, .with_bias = false})
                  .has_value());
  // with_bias false reads no bias at all.
  EXPECT_EQ(no_bias->names(), (std::vector<std::string>{"conv.weight"}));
}

TEST(Conv1d, LoadReportsMissingAndMisshapenTensors) {
  auto missing = std::make_shared<FakeWeights>(6);
  // omit makes the named tensor absent. The error gives its full prefixed name.
  missing->omit("m.conv.bias");
  auto r = Conv1d::load(tensor::WeightSource(missing).push("m"),
                        {.in_channels = 2, .out_channels = 2, .kernel_size = 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "cannot find tensor m.conv.bias");

  auto wrong = std::make_shared<FakeWeights>(6);
  // A kernel length of 5 where 3 is expected is refused, and both shapes are reported.
  wrong->set("conv.weight", random_tensor({2, 2, 5}, 1));
  r = Conv1d::load(tensor::WeightSource(wrong), {.in_channels = 2, .out_channels = 2, .kernel_size = 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "tensor 'conv.weight' has wrong shape; expected [2, 2, 3], got [2, 2, 5]");
}

TEST(Conv1d, LoadRefusesSizesWithoutAHistoryBeforeReading) {
  struct Bad {
    std::size_t kernel, stride, dilation, groups;
    const char* message;
  };
  // Each size must be at least 1. Stride 4 would make the history 2 - 4 + 1 negative. Dilation
  // SIZE_MAX makes (kernel - 1) * dilation exceed size_t and is refused with the stride message.
  const Bad cases[] = {
      {0, 1, 1, 1, "a convolution needs a kernel size, stride, dilation and group count of at least 1; got 0, 1, 1 and 1"},
      {3, 0, 1, 1, "a convolution needs a kernel size, stride, dilation and group count of at least 1; got 3, 0, 1 and 1"},
      {3, 1, 1, 0, "a convolution needs a kernel size, stride, dilation and group count of at least 1; got 3, 1, 1 and 0"},
      {3, 4, 1, 1, "a streaming convolution with kernel size 3 and dilation 1 cannot have stride 4"},
      {3, 2, SIZE_MAX, 1, "a streaming convolution with kernel size 3 and dilation 18446744073709551615 cannot have stride 2"},
  };
  for (const Bad& b : cases) {
    auto fake = std::make_shared<FakeWeights>(1);
    auto r = Conv1d::load(tensor::WeightSource(fake), {.in_channels = 2,
                                                      .out_channels = 2,
                                                      .kernel_size = b.kernel,
                                                      .stride = b.stride,
                                                      .dilation = b.dilation,
                                                      .groups = b.groups});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), b.message);
    // The geometry is validated before any tensor is read.
    EXPECT_TRUE(fake->names().empty());
  }
}

// ---- ConvTranspose1d ----

struct ConvTrCase {
  const char* name;
  std::size_t in_ch, out_ch, kernel, stride, groups;
  bool bias;

  ConvTranspose1dParams params() const {
    return {.in_channels = in_ch,
            .out_channels = out_ch,
            .kernel_size = kernel,
            .stride = stride,
            .groups = groups,
            .with_bias = bias};
  }
};

// The overlaps, kernel - stride, are 4, 6, 16 and 4 frames, and 0 for k3 s3, whose output frames
// never overlap.
const ConvTrCase kConvTrCases[] = {
    {"k8 s4 with bias", 3, 2, 8, 4, 1, true},
    {"k12 s6 with bias", 4, 2, 12, 6, 1, true},
    {"k32 s16 depthwise", 3, 3, 32, 16, 3, false},
    {"k6 s2 grouped with bias", 4, 6, 6, 2, 2, true},
    {"k3 s3 no overlap", 2, 3, 3, 3, 1, true},
};

TEST(ConvTranspose1d, ChunkedStreamingEqualsOnePass) {
  // Ten input frames per row.
  const std::size_t time = 10;
  for (const ConvTrCase& c : kConvTrCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeWeights>(21);
    auto convtr = ConvTranspose1d::load(tensor::WeightSource(fake), c.params());
    ASSERT_TRUE(convtr.has_value()) << convtr.error().to_string();
    const Dims xd{2, c.in_ch, time};
    const Tensor x = random_tensor({2, c.in_ch, time}, 8);
    const std::vector<float> bias = c.bias ? values(*convtr->bias) : std::vector<float>{};
    std::size_t n = 0;
    // full holds the whole one-pass output, n frames per row. That includes the trailing frames
    // that later input would still add to.
    const std::vector<float> full =
        as_floats(naive_conv_transpose1d(values(x), xd, values(convtr->weight), c.out_ch, c.kernel,
                                         bias, c.stride, c.groups, &n));
    // The finished frames: the first time * stride of one pass.
    std::vector<float> want;
    // Rows run over batch * out_ch, and row r starts at r * n in full. Its first time * stride
    // frames are kept: 40 for k8 s4.
    for (std::size_t r = 0; r < 2 * c.out_ch; ++r)
      want.insert(want.end(), full.begin() + r * n, full.begin() + r * n + time * c.stride);

    // Chunks of 1, 2, 5 and all ten frames, each from a fresh tail.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, time}) {
      Tensor tail = convtr->new_tail(2).value();
      // The tail holds the kernel - stride overlapping frames per output channel: 4 for k8 s4 and
      // none for k3 s3.
      EXPECT_EQ(tail.shape(), (Shape{2, c.out_ch, c.kernel - c.stride}));
      const Tensor joined = run_chunked(x, chunk, [&](const Tensor& part) {
        return convtr->step(part, tail);
      });
      // Each step emits chunk * stride finished frames, so the joined output is time * stride long
      // whatever the split.
      EXPECT_EQ(joined.shape(), (Shape{2, c.out_ch, time * c.stride}));
      expect_close(values(joined), want, 1e-5f, "chunks of " + std::to_string(chunk));
    }
  }
}

// The tail is updated in place; with chunks shorter than the overlap the new
// tail starts inside the old one. Many uneven steps must still give the
// first frames of one pass, and the output of each step only its own frames.
TEST(ConvTranspose1d, ManyUnevenChunksEqualOnePass) {
  // Seventy frames use the whole list once (46), then 1, 0, 3, 1, 1, 0, 7, 2, 1 to reach 62, with
  // 13 clipped to 8.
  const std::size_t time = 70;
  for (const ConvTrCase& c : kConvTrCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeWeights>(22);
    auto convtr = ConvTranspose1d::load(tensor::WeightSource(fake), c.params());
    ASSERT_TRUE(convtr.has_value()) << convtr.error().to_string();
    const Tensor x = random_tensor({2, c.in_ch, time}, 9);
    const std::vector<float> bias = c.bias ? values(*convtr->bias) : std::vector<float>{};
    std::size_t n = 0;
    const std::vector<float> full =
        as_floats(naive_conv_transpose1d(values(x), {2, c.in_ch, time}, values(convtr->weight),
                                         c.out_ch, c.kernel, bias, c.stride, c.groups, &n));
    std::vector<float> want;
    for (std::size_t r = 0; r < 2 * c.out_ch; ++r)
      want.insert(want.end(), full.begin() + r * n, full.begin() + r * n + time * c.stride);

    Tensor tail = convtr->new_tail(2).value();
    // With unit 1, chunk lengths are input frames. Single frames are shorter than every overlap
    // except k3 s3's.
    const Tensor joined = run_uneven(x, kUnevenLengths, 1, [&](const Tensor& part) {
      auto y = convtr->step(part, tail);
      if (y) {
        // Every step, empty ones included, must emit exactly its own input length times stride.
        EXPECT_EQ(y->shape(), (Shape{2, c.out_ch, part.shape()[2] * c.stride}));
      }
      return y;
    });
    expect_close(values(joined), want, 1e-5f, "uneven chunks");
    // What is left in the tail is the pass's last frames without the bias.
    const std::size_t overlap = c.kernel - c.stride;
    std::vector<float> rest;
    for (std::size_t r = 0; r < 2 * c.out_ch; ++r)
      for (std::size_t j = 0; j < overlap; ++j)
        rest.push_back(full[r * n + time * c.stride + j] - (c.bias ? bias[r % c.out_ch] : 0.0f));
    expect_close(values(tail), rest, 1e-5f, "tail");
  }
}

TEST(ConvTranspose1d, TailOfAnotherShapeIsRefusedAndLeftAlone) {
  auto fake = std::make_shared<FakeWeights>(2);
  auto convtr = ConvTranspose1d::load(tensor::WeightSource(fake),
                                      {.in_channels = 2, .out_channels = 3, .kernel_size = 8, .stride = 4});
  ASSERT_TRUE(convtr.has_value());
  // Kernel 8 with stride 4 needs a tail of [1, 3, 4], so a tail one frame short must be refused.
  Tensor tail = random_tensor({1, 3, 3}, 4);
  const std::vector<float> before = values(tail);
  auto r = convtr->step(random_tensor({1, 2, 2}, 5), tail);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "a transposed convolution with a tail of shape [1, 3, 4] was given a tail of shape "
            "[1, 3, 3]");
  // The refusal leaves the caller's tail unchanged.
  EXPECT_EQ(values(tail), before);
}

TEST(ConvTranspose1d, BiasCountedOncePerFrameAcrossChunks) {
  // Zero kernel, so every output frame must be exactly its bias.
  auto fake = std::make_shared<FakeWeights>(2);
  // The weight is [in, out / groups, kernel]: one input channel, two outputs, kernel 8.
  fake->set("convtr.weight", tensor::Tensor::zeros({1, 2, 8}).value());
  fake->set("convtr.bias", tensor::Tensor::from_vec({0.5f, -2.0f}, {2}).value());
  auto convtr = ConvTranspose1d::load(tensor::WeightSource(fake),
                                      {.in_channels = 1, .out_channels = 2, .kernel_size = 8, .stride = 4});
  ASSERT_TRUE(convtr.has_value());
  Tensor tail = convtr->new_tail(1).value();
  for (int chunk = 0; chunk < 3; ++chunk) {
    // Two input frames at stride 4 finish 8 output frames per step.
    auto y = convtr->step(random_tensor({1, 1, 2}, chunk), tail);
    ASSERT_TRUE(y.has_value());
    ASSERT_EQ(y->shape(), (Shape{1, 2, 8}));
    const std::vector<float> v = values(*y);
    for (std::size_t t = 0; t < 8; ++t) {
      EXPECT_EQ(v[t], 0.5f);
      EXPECT_EQ(v[8 + t], -2.0f);
    }
    // The tail stays zero: the bias is not carried into the overlap, so it is never added twice to
    // a frame that spans two chunks.
    for (float z : values(tail)) EXPECT_EQ(z, 0.0f);
  }
}

TEST(ConvTranspose1d, LoadReadsConvtrWeightThenBias) {
  auto fake = std::make_shared<FakeWeights>(6);
  ASSERT_TRUE(ConvTranspose1d::load(tensor::WeightSource(fake).push("up"),
                                    {.in_channels = 8, .out_channels = 4, .kernel_size = 12, .stride = 6, .groups = 2})
                  .has_value());
  EXPECT_EQ(fake->names(), (std::vector<std::string>{"up.convtr.weight", "up.convtr.bias"}));
  // The transposed weight layout is [in, out / groups, kernel] = [8, 4 / 2, 12].
  EXPECT_EQ(fake->tensors()[0].value.shape(), (Shape{8, 2, 12}));

  auto bad = std::make_shared<FakeWeights>(6);
  // Kernel 4, shorter than stride 5, is refused before reading, as the empty names list shows.
  auto r = ConvTranspose1d::load(tensor::WeightSource(bad),
                                 {.in_channels = 2, .out_channels = 2, .kernel_size = 4, .stride = 5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "a streaming transposed convolution with kernel size 4 cannot have stride 5");
  EXPECT_TRUE(bad->names().empty());
}

// ---- SEANetResBlock ----

TEST(SEANetResBlock, CompressOutOfRangeFailsBeforeAnyRead) {
  // Zero and one past dimension 8 lie just outside the range the message states.
  for (std::size_t compress : {std::size_t{0}, std::size_t{9}}) {
    auto fake = std::make_shared<FakeWeights>(1);
    // The arguments after the source are the dimension, the two kernel sizes, the two dilations
    // and compress.
    auto r = SEANetResBlock::load(tensor::WeightSource(fake), 8, {3, 1}, {1, 1}, compress);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "the config's SEANet compress is " + std::to_string(compress) + "; it must be from 1 to 8");
    // compress is checked before any read.
    EXPECT_TRUE(fake->names().empty());
  }
}

TEST(SEANetResBlock, LoadsBothConvolutionsInOrder) {
  auto fake = std::make_shared<FakeWeights>(1);
  auto unit = SEANetResBlock::load(tensor::WeightSource(fake).push("model").push("3"), 8, {3, 1},
                                   {2, 1}, 8);
  ASSERT_TRUE(unit.has_value()) << unit.error().to_string();
  EXPECT_EQ(fake->names(), (std::vector<std::string>{
                               "model.3.block.1.conv.weight", "model.3.block.1.conv.bias",
                               "model.3.block.3.conv.weight", "model.3.block.3.conv.bias"}));
  // compress = dim leaves a hidden width of 1.
  EXPECT_EQ(fake->tensors()[0].value.shape(), (Shape{1, 8, 3}));
  // The second convolution maps hidden width 1 back to 8 channels with kernel 1.
  EXPECT_EQ(fake->tensors()[2].value.shape(), (Shape{8, 1, 1}));
  ASSERT_EQ(unit->convs.size(), 2u);
  EXPECT_EQ(unit->convs[0].dilation, 2u);
  // Kernel 3 with dilation 2 keeps (3 - 1) * 2 = 4 frames.
  EXPECT_EQ(unit->convs[0].history_len(), 4u);

  auto missing = std::make_shared<FakeWeights>(1);
  // With compress 2, the load gets past the first convolution and stops at the missing second
  // weight, reporting its name.
  missing->omit("block.3.conv.weight");
  auto r = SEANetResBlock::load(tensor::WeightSource(missing), 8, {3, 1}, {1, 1}, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "cannot find tensor block.3.conv.weight");
}

TEST(SEANetResBlock, ZeroConvolutionsReturnTheInput) {
  auto fake = std::make_shared<FakeWeights>(1);
  // The hidden width is 4 / 2 = 2, so the second weight is [4, 2, 1]. Zeroing it and its bias
  // makes the residual branch add exactly zero.
  fake->set("block.3.conv.weight", tensor::Tensor::zeros({4, 2, 1}).value());
  fake->set("block.3.conv.bias", tensor::Tensor::zeros({4}).value());
  auto unit = SEANetResBlock::load(tensor::WeightSource(fake), 4, {3, 1}, {1, 1}, 2);
  ASSERT_TRUE(unit.has_value());
  auto states = unit->new_states(1).value();
  const Tensor x = random_tensor({1, 4, 6}, 3);
  auto y = unit->step(x, states);
  ASSERT_TRUE(y.has_value());
  // The equality is exact: adding zeros must not perturb x.
  EXPECT_EQ(values(*y), values(x));
}

TEST(SEANetResBlock, StreamingEqualsResidualOverZeroPaddedPath) {
  auto fake = std::make_shared<FakeWeights>(9);
  // Dimension 6 with compress 2 gives hidden width 3. The kernels are 3 and 1, the dilations 2 and
  // 1.
  auto unit = SEANetResBlock::load(tensor::WeightSource(fake), 6, {3, 1}, {2, 1}, 2);
  ASSERT_TRUE(unit.has_value());
  const std::size_t time = 9;
  const Dims xd{1, 6, time};
  const Tensor x = random_tensor({1, 6, time}, 4);

  // Reference: x + conv2(elu(conv1(elu(x)))) with conv1 zero-padded on the left.
  auto elu = [](std::vector<float> v) {
    // ELU with alpha 1: negatives become exp(f) - 1, and expm1 keeps precision near zero.
    for (float& f : v) f = f > 0 ? f : std::expm1(f);
    return v;
  };
  const auto& c1 = unit->convs[0];
  const auto& c2 = unit->convs[1];
  const std::vector<float> b1 = values(*c1.bias), b2 = values(*c2.bias);
  std::size_t n = 0;
  // The zero frames are prepended after the ELU. The arguments are 4 = (3 - 1) * 2 pad frames, 3
  // output channels, kernel 3, stride 1 and dilation 2.
  const std::vector<float> h1 =
      as_floats(naive_conv1d(left_pad(elu(values(x)), xd, 4, PadMode::Constant), {1, 6, time + 4},
                             values(c1.weight), 3, 3, b1, 1, 2, 1, &n));
  ASSERT_EQ(n, time);
  // The second convolution is pointwise (kernel 1, 6 outputs), so it needs no padding.
  const std::vector<float> h2 =
      as_floats(naive_conv1d(elu(h1), {1, 3, time}, values(c2.weight), 6, 1, b2, 1, 1, 1, &n));
  std::vector<float> want = values(x);
  // The residual sum, element by element over the same flat layout.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] += h2[i];

  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, time}) {
    auto states = unit->new_states(1).value();
    // One state per convolution.
    ASSERT_EQ(states.size(), 2u);
    const Tensor joined =
        run_chunked(x, chunk, [&](const Tensor& part) { return unit->step(part, states); });
    expect_close(values(joined), want, 1e-5f, "chunks of " + std::to_string(chunk));
  }
}

}  // namespace
}  // namespace cortts
