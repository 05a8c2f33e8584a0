/*
 * Checks StreamingTransformer and ProjectedTransformer built from seeded fake weights: loading and
 * geometry checks, attention masks, rotary tables, key/value head repetition, and that streaming
 * forward passes give the same result however the sequence is split into calls. Two attention
 * kinds appear. Grouped layers keep keys and values in a preallocated cache of fixed capacity, and
 * windowed codec layers keep at most context past positions. Caches come from make_caches, one per
 * layer, and the same list is passed to every forward in order, each call advancing their
 * position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cortts/src/transformer/projected_transformer.h"
#include "cortts/src/transformer/streaming_transformer.h"
#include "tests/support/fake_weights.h"

namespace cortts {
namespace {

using tensor::Shape;
using tensor::test::fake;
using tensor::test::FakeWeights;
using tensor::test::random_tensor;

// Two codec-style layers: layer scale, a window of 4 positions.
const TransformerParams kTwoCodecLayers{.d_model = 8,
                                        .num_heads = 2,
                                        .num_layers = 2,
                                        .dim_feedforward = 16,
                                        .max_period = 10000.0f,
                                        .layer_scale = true,
                                        .context = 4};

// Windowed loads read layer_scale_1 and layer_scale_2 for each layer. Setting them to ones makes
// the scales no-ops, which lets weights written for a grouped layer also drive a windowed one.
void set_unit_scales(FakeWeights& w, std::size_t layers, std::size_t d_model,
                     const std::string& prefix = "") {
  for (std::size_t i = 0; i < layers; ++i) {
    for (const char* ls : {".layer_scale_1.scale", ".layer_scale_2.scale"}) {
      w.set(prefix + "layers." + std::to_string(i) + ls, Tensor::full({d_model}, 1.0f).value());
    }
  }
}

constexpr float INF = std::numeric_limits<float>::infinity();

// ASSERT inside the loop stops at the first bad element and reports its flat index.
void expect_close(const Tensor& a, const Tensor& b, float tol) {
  ASSERT_EQ(a.shape(), b.shape());
  std::vector<float> av = a.to_vec(), bv = b.to_vec();
  for (std::size_t i = 0; i < av.size(); ++i) {
    ASSERT_NEAR(av[i], bv[i], tol) << "element " << i;
  }
}

// narrow on dimension 1 selects positions start to start + len - 1, and contiguous turns the view
// into a dense tensor, like a freshly arrived input chunk.
Tensor steps(const Tensor& x, std::size_t start, std::size_t len) {
  return x.narrow(1, start, len).value().contiguous().value();
}

Tensor cat_time(const std::vector<Tensor>& parts) {
  return tensor::cat(parts, 1).value();
}

// The fields are, in order, width, query heads, key/value heads, feed-forward width and layer
// count, as the brace initialisers below use them.
struct Geometry {
  std::size_t d_model, heads, kv_heads, ff, layers;
};

// This is the grouped kind without attn_dim. A kv_heads below heads makes each key/value head
// serve several query heads.
StreamingTransformer grouped(const std::shared_ptr<FakeWeights>& w, const Geometry& g) {
  auto t = StreamingTransformer::load(WeightSource(w), {.d_model = g.d_model,
                                                   .num_heads = g.heads,
                                                   .num_layers = g.layers,
                                                   .dim_feedforward = g.ff,
                                                   .max_period = 10000.0f,
                                                   .grouped = true,
                                                   .num_kv_heads = g.kv_heads});
  EXPECT_TRUE(t) << t.error().to_string();
  // set_gelu overrides the kind chosen at load; the codec load below is checked to choose erf.
  t->set_gelu(GeluKind::tanh);
  return std::move(t).value();
}

// These are windowed layers with layer scale, where context is how many earlier positions each
// query may see.
StreamingTransformer windowed(const std::shared_ptr<FakeWeights>& w, const Geometry& g,
                              std::size_t context) {
  auto t = StreamingTransformer::load(WeightSource(w), {.d_model = g.d_model,
                                                   .num_heads = g.heads,
                                                   .num_layers = g.layers,
                                                   .dim_feedforward = g.ff,
                                                   .max_period = 10000.0f,
                                                   .layer_scale = true,
                                                   .context = context});
  EXPECT_TRUE(t) << t.error().to_string();
  t->set_gelu(GeluKind::tanh);
  return std::move(t).value();
}

// ---- load ----

struct LoadCase {
  const char* what;
  std::size_t d_model, heads;
  std::optional<std::size_t> attn_dim, kv_heads;
  bool grouped;
  const char* message;  // empty when the load succeeds
};

TEST(StreamingTransformerLoad, ChecksTheGeometry) {
  // The head count must divide the attention width: attn_dim when given, d_model otherwise. For
  // example, 1024 / 16 = 64 per head, while 12 heads do not divide 1024, and 0 heads is refused
  // the same way. The key/value heads must divide the query heads. The codec kind refuses attn_dim
  // and num_kv_heads even at values equal to its own width and head count.
  const LoadCase cases[] = {
      {"16 heads over 1024", 1024, 16, {}, {}, true, ""},
      {"12 heads over 1024", 1024, 12, {}, {}, true,
       "the config's 12 attention heads do not divide its width 1024"},
      {"no heads", 1024, 0, {}, {}, true,
       "the config's 0 attention heads do not divide its width 1024"},
      {"heads over attn_dim", 1024, 16, 1000, {}, true,
       "the config's 16 attention heads do not divide its width 1000"},
      {"3 kv heads", 1024, 16, {}, 3, true,
       "the config's 3 key/value heads do not divide its 16 attention heads"},
      {"0 kv heads", 1024, 16, {}, 0, true,
       "the config's 0 key/value heads do not divide its 16 attention heads"},
      {"4 kv heads", 1024, 16, {}, 4, true, ""},
      {"codec with kv heads", 512, 8, {}, 8, false,
       "the Mimi transformer takes neither attn_dim nor num_kv_heads"},
      {"codec with attn_dim", 512, 8, 512, {}, false,
       "the Mimi transformer takes neither attn_dim nor num_kv_heads"},
      {"codec", 512, 8, {}, {}, false, ""},
  };
  WeightSource src(fake(1));
  for (const LoadCase& c : cases) {
    // num_layers 0 leaves only the geometry at stake in each case.
    auto t = StreamingTransformer::load(src, {.d_model = c.d_model,
                                                .num_heads = c.heads,
                                                .num_layers = 0,
                                                .dim_feedforward = 64,
                                                .max_period = 10000.0f,
                                                .grouped = c.grouped,
                                                .attn_dim = c.attn_dim,
                                                .num_kv_heads = c.kv_heads});
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(t) << c.what;
    } else {
      ASSERT_FALSE(t) << c.what;
      EXPECT_EQ(t.error().to_string(), c.message) << c.what;
    }
  }
}

TEST(StreamingTransformerLoad, ReadsEachLayersTensorsInOrder) {
  auto w = fake(2);
  auto t = StreamingTransformer::load(WeightSource(w).push("transformer"),
                                      kTwoCodecLayers);
  ASSERT_TRUE(t) << t.error().to_string();
  // The fake source lists every tensor read, in order. Each codec layer reads in_proj [3·8, 8] for
  // queries, keys and values together, then out_proj, both norms, the feed-forward pair and the
  // two scales.
  const std::vector<std::pair<std::string, Shape>> layer = {
      {"self_attn.in_proj.weight", {24, 8}}, {"self_attn.out_proj.weight", {8, 8}},
      {"norm1.weight", {8}},                 {"norm1.bias", {8}},
      {"norm2.weight", {8}},                 {"norm2.bias", {8}},
      {"linear1.weight", {16, 8}},           {"linear2.weight", {8, 16}},
      {"layer_scale_1.scale", {8}},          {"layer_scale_2.scale", {8}},
  };
  std::vector<std::pair<std::string, Shape>> expected;
  for (int i = 0; i < 2; ++i) {
    for (const auto& [name, shape] : layer) {
      expected.emplace_back("transformer.layers." + std::to_string(i) + "." + name, shape);
    }
  }
  std::vector<std::pair<std::string, Shape>> read;
  for (const auto& nt : w->tensors()) read.emplace_back(nt.name, nt.value.shape());
  EXPECT_EQ(read, expected);
  // The layer keeps the context from the params, and the codec kind uses erf GELU.
  EXPECT_EQ(std::get<WindowedAttention>(t->layers[0].self_attn).context, 4u);
  EXPECT_EQ(t->layers[1].gelu, GeluKind::erf);

  // The flow-model kind: no layer scale, grouped in-projection with room for
  // the key/value heads (attn_dim 8 over d_model 12, 4 heads of 2, 2 kv heads).
  auto g = fake(3);
  auto gt = StreamingTransformer::load(WeightSource(g), {.d_model = 12,
                                                    .num_heads = 4,
                                                    .num_layers = 1,
                                                    .dim_feedforward = 16,
                                                    .max_period = 10000.0f,
                                                    .grouped = true,
                                                    .attn_dim = 8,
                                                    .num_kv_heads = 2});
  ASSERT_TRUE(gt) << gt.error().to_string();
  // head_dim is attn_dim / heads = 8 / 4 = 2. The in-projection holds 8 query rows, 2 · 2 key rows
  // and 2 · 2 value rows, 16 in all, taking 12-wide input, and out_proj maps 8 back to 12.
  EXPECT_EQ(gt->head_dim, 2u);
  EXPECT_FALSE(gt->layers[0].layer_scale_1.has_value());
  const auto names = g->tensors();
  // Eight tensors are read: the two projections, two norms with weight and bias, and the two
  // feed-forward weights, with no layer scales.
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0].value.shape(), (Shape{16, 12}));
  EXPECT_EQ(names[1].value.shape(), (Shape{12, 8}));
  auto caches = gt->make_caches(1, 5).value();
  // The cache is [batch, capacity, kv heads, head_dim], here [1, 5, 2, 2].
  EXPECT_EQ(caches[0].preallocated()->k().shape(), (Shape{1, 5, 2, 2}));
  EXPECT_EQ(gt->forward(random_tensor({1, 3, 12}, 4), caches).value().shape(), (Shape{1, 3, 12}));
}

TEST(StreamingTransformerLoad, ReportsTheFirstMissingTensorByName) {
  auto w = fake(2);
  w->omit("transformer.layers.1.linear1.weight");
  w->omit("transformer.layers.1.norm2.bias");
  auto t = StreamingTransformer::load(WeightSource(w).push("transformer"),
                                      kTwoCodecLayers);
  // Tensors are read in the order listed above, so norm2.bias is reached before linear1.weight and
  // is the one reported.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "cannot find tensor transformer.layers.1.norm2.bias");

  auto v = fake(3);
  // With one key/value head of width 4, the grouped in-projection needs 8 + 4 + 4 = 16 rows, so
  // the 24 rows of a full three-way split are refused.
  v->set("layers.0.self_attn.in_proj.weight", Tensor::zeros({24, 8}).value());
  auto grouped_shape = StreamingTransformer::load(WeightSource(v), {.d_model = 8,
                                                                   .num_heads = 2,
                                                                   .num_layers = 1,
                                                                   .dim_feedforward = 16,
                                                                   .max_period = 10000.0f,
                                                                   .grouped = true,
                                                                   .num_kv_heads = 1});
  ASSERT_FALSE(grouped_shape);
  EXPECT_EQ(grouped_shape.error().to_string(),
            "tensor 'layers.0.self_attn.in_proj.weight' has wrong shape; expected [16, 8], got "
            "[24, 8]");
}

// ---- masks and rotary tables ----

TEST(Masks, CausalRowsSeeEverythingUpToThemselves) {
  // With 10 positions held and 4 new, query i sits at position 10 + i. It masks every later key
  // with -inf and leaves 0 on the rest.
  Tensor m = causal_mask(10, 4).value();
  ASSERT_EQ(m.shape(), (Shape{4, 14}));
  std::vector<float> v = m.to_vec();
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 14; ++j) {
      EXPECT_EQ(v[i * 14 + j], j <= 10 + i ? 0.0f : -INF) << i << "," << j;
    }
  }
}

TEST(Masks, WindowedRowsSeeAtMostTheContextBeforeThemselves) {
  // Here no positions are held, the context is 2 and there are 4 queries: query 3 sees positions 1
  // to 3, and query 0 sees only itself. The mask carries two leading size-1 dimensions.
  Tensor m = windowed_mask(0, 2, 4).value();
  ASSERT_EQ(m.shape(), (Shape{1, 1, 4, 4}));
  std::vector<float> v = m.to_vec();
  const std::vector<float> row3 = {-INF, 0, 0, 0};
  EXPECT_EQ(std::vector<float>(v.begin() + 12, v.end()), row3);
  const std::vector<float> row0 = {0, -INF, -INF, -INF};
  EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 4), row0);

  // After 5 held positions with context 3: query 1 is position 6, sees 3..6.
  std::vector<float> w = windowed_mask(5, 3, 2).value().to_vec();
  // Keys run from 0 to 6 across 7 columns, so row 1 starts at flat index 7.
  const std::vector<float> row1 = {-INF, -INF, -INF, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<float>(w.begin() + 7, w.end()), row1);
}

TEST(Rope, TablesFollowThePositionOffset) {
  // A head width of 64 gives 32 frequency pairs, here for positions 0 and 1. Position 0 is cos 1
  // and sin 0 throughout.
  RopeTables t = rope_tables(64, 10000.0f, 0, 2).value();
  ASSERT_EQ(t.cos.shape(), (Shape{2, 32}));
  std::vector<float> c = t.cos.to_vec(), s = t.sin.to_vec();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(c[i], 1.0f);
    EXPECT_EQ(s[i], 0.0f);
  }
  EXPECT_EQ(s[32], std::sin(1.0f));  // inv_0 = 1 at position 1
  // Frequency i has inverse 10000^(-i/32), so frequency 31 is the last entry of row 1.
  const float inv31 = 1.0f / powf(10000.0f, 31.0f / 32.0f);
  EXPECT_EQ(s[63], sinf(inv31));

  // Starting at offset 1 for one position reproduces row 1 of the two-position table exactly, so a
  // call at position p can use tables built from offset p.
  RopeTables later = rope_tables(64, 10000.0f, 1, 1).value();
  EXPECT_EQ(later.sin.to_vec(), std::vector<float>(s.begin() + 32, s.end()));
}

TEST(Rope, PositionZeroIsTheIdentity) {
  Tensor q = random_tensor({1, 1, 3, 8}, 5);
  Tensor k = random_tensor({1, 1, 2, 8}, 6);
  // Q has 3 positions and K has 2, each with one head of width 8. The rotation is the identity at
  // position 0, so the outputs match bit for bit.
  auto [qr, kr] = apply_rope(rope_tables(8, 10000.0f, 0, 1).value(), q, k).value();
  EXPECT_EQ(qr.to_vec(), q.to_vec());
  EXPECT_EQ(kr.to_vec(), k.to_vec());
  auto [q1, k1] = apply_rope(rope_tables(8, 10000.0f, 1, 1).value(), q, k).value();
  std::vector<float> qv = q.to_vec(), q1v = q1.to_vec();
  // Pair 0 of head 0 turns by one radian.
  EXPECT_NEAR(q1v[0], qv[0] * std::cos(1.0f) - qv[1] * std::sin(1.0f), 1e-6);
  EXPECT_NEAR(q1v[1], qv[0] * std::sin(1.0f) + qv[1] * std::cos(1.0f), 1e-6);
}

TEST(RepeatKv, EachKvHeadServesAGroupOfQueryHeads) {
  // Four key/value heads of width 2 each hold their own index, so the repeated heads show which
  // source each query head took.
  std::vector<float> v(4 * 2);
  for (std::size_t h = 0; h < 4; ++h) v[h * 2] = v[h * 2 + 1] = float(h);
  Tensor x = Tensor::from_vec(v, {1, 1, 4, 2}).value();
  Tensor r = repeat_kv(x, 16, 4).value();
  ASSERT_EQ(r.shape(), (Shape{1, 1, 16, 2}));
  std::vector<float> rv = r.to_vec();
  // 16 / 4 = 4, so query heads 0 to 3 use kv head 0, 4 to 7 use kv head 1, and so on: each source
  // is repeated in a consecutive block.
  for (std::size_t h = 0; h < 16; ++h) EXPECT_EQ(rv[h * 2], float(h / 4)) << "query head " << h;
  // With equal counts, the result shares storage with the input.
  EXPECT_TRUE(repeat_kv(x, 4, 4).value().shares_storage(x));
  auto bad = repeat_kv(Tensor::zeros({4, 2}).value(), 8, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "keys of shape [4, 2]");
}

// ---- forward ----

// The prompt path (masked product, t > 1) and the step path (sdpa-decode)
// give the same outputs as feeding every position alone.
TEST(StreamingTransformer, GroupedPromptThenStepsEqualsOneAtATime) {
  // The model is 16 wide, with 4 query heads over 2 kv heads, feed-forward 32 and 2 layers.
  // Capacity 12 covers the 9 positions in each of the three runs.
  StreamingTransformer t = grouped(fake(6), {16, 4, 2, 32, 2});
  Tensor x = random_tensor({1, 9, 16}, 6);

  auto a = t.make_caches(1, 12).value();
  std::vector<Tensor> parts = {t.forward(steps(x, 0, 5), a).value()};
  for (std::size_t i = 5; i < 9; ++i) parts.push_back(t.forward(steps(x, i, 1), a).value());

  auto b = t.make_caches(1, 12).value();
  std::vector<Tensor> singles;
  for (std::size_t i = 0; i < 9; ++i) singles.push_back(t.forward(steps(x, i, 1), b).value());

  auto c = t.make_caches(1, 12).value();
  Tensor whole = t.forward(x, c).value();

  // The three runs use separate fresh caches. Prompt-plus-steps and the whole sequence must both
  // match one-at-a-time within 1e-4.
  expect_close(cat_time(parts), cat_time(singles), 1e-4f);
  expect_close(whole, cat_time(singles), 1e-4f);
  // Layer 1 holds 5 + 4 positions, and its stored keys match those of the one-at-a-time run.
  EXPECT_EQ(a[1].preallocated()->filled_len(), 9u);
  expect_close(a[1].preallocated()->k(), b[1].preallocated()->k(), 1e-4f);
}

TEST(StreamingTransformer, WindowedChunksEqualTheWholeSequence) {
  // Contexts 2 and 3 are both smaller than the 4-position first chunk, so the window cuts inside a
  // call as well as across calls.
  for (std::size_t context : {2u, 3u}) {
    StreamingTransformer t = windowed(fake(7), {16, 4, 4, 32, 2}, context);
    Tensor x = random_tensor({1, 10, 16}, 7);

    // The capacity argument is 0 for windowed caches, which hold only their window.
    auto whole_caches = t.make_caches(1, 0).value();
    Tensor whole = t.forward(x, whole_caches).value();

    auto caches = t.make_caches(1, 0).value();
    std::vector<Tensor> parts;
    for (auto [start, len] : {std::pair{0, 4}, {4, 1}, {5, 3}, {8, 2}}) {
      parts.push_back(t.forward(steps(x, start, len), caches).value());
      ASSERT_LE(caches[0].windowed()->held(), context);
    }
    expect_close(cat_time(parts), whole, 1e-4f);
    // 4 + 1 + 3 + 2 = 10 positions, all counted by layer 1's position.
    EXPECT_EQ(caches[1].position(), 10u);
  }
}

// Long enough for every layer's window buffers to refill from the front and
// grow several times, with chunks of uneven length (single positions and
// longer than the context among them): still the whole sequence's result.
TEST(StreamingTransformer, WindowedManyStepsEqualTheWholeSequence) {
  const std::size_t context = 5, total = 90;
  StreamingTransformer t = windowed(fake(9), {16, 4, 4, 32, 2}, context);
  Tensor x = random_tensor({2, total, 16}, 9);

  auto whole_caches = t.make_caches(2, 0).value();
  Tensor whole = t.forward(x, whole_caches).value();

  auto caches = t.make_caches(2, 0).value();
  std::vector<Tensor> parts;
  // One pass through lengths covers 32 positions, so 90 positions take nearly three passes, and
  // the last 12 is clipped to the 11 that remain.
  const std::size_t lengths[] = {1, 1, 3, 7, 1, 2, 12, 1, 4};
  for (std::size_t start = 0, i = 0; start < total; ++i) {
    const std::size_t len = std::min(lengths[i % std::size(lengths)], total - start);
    parts.push_back(t.forward(steps(x, start, len), caches).value());
    start += len;
    // held grows with the positions seen until it reaches the context of 5, then stays there:
    // after the chunks of 1, 1 and 3 it is 1, 2 and 5.
    ASSERT_EQ(caches[1].windowed()->held(), std::min(start, context));
  }
  expect_close(cat_time(parts), whole, 1e-4f);
  EXPECT_EQ(caches[0].position(), total);
}

TEST(StreamingTransformer, GroupedAndWindowedAgreeOnTheSameWeights) {
  // A context of 1000 never cuts into the 7 positions, and the unit scales are no-ops. So the
  // windowed layers must compute the same attention as the grouped load of the same tensors.
  const Geometry g{16, 4, 4, 32, 2};
  auto w = fake(8);
  set_unit_scales(*w, g.layers, g.d_model);
  StreamingTransformer win = windowed(w, g, 1000);
  auto grp = StreamingTransformer::load(WeightSource(w), {.d_model = g.d_model,
                                                     .num_heads = g.heads,
                                                     .num_layers = g.layers,
                                                     .dim_feedforward = g.ff,
                                                     .max_period = 10000.0f,
                                                     .grouped = true})
                 .value();
  grp.set_gelu(GeluKind::tanh);
  Tensor x = random_tensor({1, 7, 16}, 8);

  auto wc = win.make_caches(1, 0).value();
  // The grouped cache needs a capacity of 16, above the 7 positions fed, while the windowed caches
  // take 0.
  auto gc = grp.make_caches(1, 16).value();
  for (auto [start, len] : {std::pair{0, 3}, {3, 1}, {4, 3}}) {
    Tensor a = win.forward(steps(x, start, len), wc).value();
    Tensor b = grp.forward(steps(x, start, len), gc).value();
    expect_close(a, b, 1e-4f);
  }
}

// A layer whose keys are all zero attends uniformly: with an identity output
// projection and a silent feed-forward block, it adds to x the mean of the
// values of every position it sees.
struct MeanLayerCase {
  bool grouped;
  std::size_t context;
};

TEST(StreamingTransformer, IdenticalKeysGiveTheMeanOfTheValues) {
  constexpr std::size_t d = 4, n = 6;
  // Both kinds run the same layer: grouped with an unlimited view, windowed with context 2 and
  // layer scale, whose unit scales change nothing.
  for (MeanLayerCase c : {MeanLayerCase{true, 0}, MeanLayerCase{false, 2}}) {
    auto w = fake(9);
    // in_proj stacks query, key and value rows, d of each. The key rows stay zero, so every score
    // is zero, and softmax weights each visible position equally.
    std::vector<float> in_proj(3 * d * d, 0.0f), eye(d * d, 0.0f);
    for (std::size_t i = 0; i < d; ++i) {
      in_proj[i * d + i] = 0.7f;               // queries: anything
      in_proj[(2 * d + i) * d + i] = 1.0f;     // values: the normed input
      eye[i * d + i] = 1.0f;
    }
    w->set("layers.0.self_attn.in_proj.weight", Tensor::from_vec(in_proj, {3 * d, d}).value());
    w->set("layers.0.self_attn.out_proj.weight", Tensor::from_vec(eye, {d, d}).value());
    for (const char* norm : {"norm1", "norm2"}) {
      w->set(std::string("layers.0.") + norm + ".weight", Tensor::full({d}, 1.0f).value());
      w->set(std::string("layers.0.") + norm + ".bias", Tensor::zeros({d}).value());
    }
    // Zero feed-forward weights make that block add nothing, so the output is x plus the attention
    // result.
    w->set("layers.0.linear1.weight", Tensor::zeros({8, d}).value());
    w->set("layers.0.linear2.weight", Tensor::zeros({d, 8}).value());
    set_unit_scales(*w, 1, d);
    auto t = StreamingTransformer::load(WeightSource(w), {.d_model = d,
                                                     .num_heads = 2,
                                                     .num_layers = 1,
                                                     .dim_feedforward = 8,
                                                     .max_period = 10000.0f,
                                                     .layer_scale = !c.grouped,
                                                     .grouped = c.grouped,
                                                     .context = c.context})
                 .value();

    Tensor x = random_tensor({1, n, d}, 9, 2.0f);
    // This norm mirrors norm1 with TRANSFORMER_NORM_EPS, so hv is the value each position
    // contributes.
    LayerNorm norm = LayerNorm::make(Tensor::full({d}, 1.0f).value(),
                                     Tensor::zeros({d}).value(), TRANSFORMER_NORM_EPS)
                         .value();
    std::vector<float> xv = x.to_vec(), hv = norm.forward(x).value().to_vec();

    auto caches = t.make_caches(1, n).value();
    // Prompt of 4 positions, then single steps.
    std::vector<Tensor> parts = {t.forward(steps(x, 0, 4), caches).value()};
    for (std::size_t i = 4; i < n; ++i) parts.push_back(t.forward(steps(x, i, 1), caches).value());
    std::vector<float> y = cat_time(parts).to_vec();

    for (std::size_t i = 0; i < n; ++i) {
      // Once a windowed position i reaches 2, it sees i - 2 to i. For example, position 4 averages
      // normed positions 2, 3 and 4, dividing by 3. Grouped positions always start from 0.
      const std::size_t first = c.grouped || i < c.context ? 0 : i - c.context;
      for (std::size_t e = 0; e < d; ++e) {
        double mean = 0;
        for (std::size_t j = first; j <= i; ++j) mean += hv[j * d + e];
        mean /= double(i - first + 1);
        EXPECT_NEAR(y[i * d + e], xv[i * d + e] + mean, 1e-5)
            << (c.grouped ? "grouped" : "windowed") << " position " << i << " elem " << e;
      }
    }
  }
}

TEST(StreamingTransformer, RefusesMismatchedCaches) {
  StreamingTransformer t = grouped(fake(10), {8, 2, 2, 16, 2});
  Tensor x = random_tensor({1, 2, 8}, 10);

  // Dropping the last cache leaves 1 for 2 layers. The call fails before any layer writes, so
  // layer 0's cache stays empty.
  auto one = t.make_caches(1, 4).value();
  one.pop_back();
  auto short_list = t.forward(x, one);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().to_string(),
            "the transformer has 2 layers but was given 1 attention caches");
  EXPECT_EQ(one[0].preallocated()->filled_len(), 0u);

  std::vector<LayerKvCache> wrong;
  wrong.emplace_back(LayerKvCache::Windowed(4));
  wrong.emplace_back(LayerKvCache::Windowed(4));
  // Windowed caches on grouped layers are refused, and neither the held count nor the position
  // advances.
  auto kind = t.forward(x, wrong);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().to_string(), "attention kind and state type mismatch");
  EXPECT_EQ(wrong[0].windowed()->held(), 0u);
  EXPECT_EQ(wrong[0].position(), 0u);

  // Capacity 3 holds the first 2 positions. The second call would need 4, so it is refused and the
  // fill stays at 2.
  auto full = t.make_caches(1, 3).value();
  ASSERT_TRUE(t.forward(x, full));
  EXPECT_FALSE(t.forward(x, full));  // 2 + 2 > 3
  EXPECT_EQ(full[0].preallocated()->filled_len(), 2u);

  // A rank-2 input is refused, since forward takes [batch, time, width].
  auto rank = t.forward(Tensor::zeros({2, 8}).value(), full);
  ASSERT_FALSE(rank);
  EXPECT_NE(rank.error().to_string().find("unexpected number of dims"), std::string::npos);
}

TEST(StreamingTransformer, MakeCachesGivesOneFreshCachePerLayer) {
  StreamingTransformer t = grouped(fake(11), {8, 2, 1, 16, 6});
  // Each of the six layers gets its own cache of [1, 100, 1, 4]: capacity 100, one kv head, head
  // width 8 / 2 = 4. Values start as 100 · 4 = 400 zeros.
  auto caches = t.make_caches(1, 100).value();
  ASSERT_EQ(caches.size(), 6u);
  for (const LayerKvCache& c : caches) {
    ASSERT_NE(c.preallocated(), nullptr);
    EXPECT_EQ(c.preallocated()->k().shape(), (Shape{1, 100, 1, 4}));
    EXPECT_EQ(c.preallocated()->filled_len(), 0u);
    EXPECT_EQ(c.preallocated()->v().to_vec(), std::vector<float>(400, 0.0f));
  }
}

TEST(StreamingTransformer, CopiedCachesContinueIndependently) {
  StreamingTransformer t = grouped(fake(12), {8, 2, 2, 16, 2});
  Tensor prompt = random_tensor({1, 3, 8}, 12), next = random_tensor({1, 1, 8}, 13);
  // The prompt fills the capacity-3 cache exactly.
  auto voice = t.make_caches(1, 3).value();
  (void)t.forward(prompt, voice).value();
  const std::vector<float> voice_k = voice[1].preallocated()->k().to_vec();

  std::vector<Tensor> outs;
  for (int run = 0; run < 2; ++run) {
    std::vector<LayerKvCache> working;
    for (const LayerKvCache& c : voice) {
      // with_capacity(5) gives a cache with room for the next position. Both runs start from such
      // a copy and agree, and the original keeps its keys and its fill of 3.
      working.emplace_back(c.preallocated()->with_capacity(5).value());
    }
    outs.push_back(t.forward(next, working).value());
  }
  EXPECT_EQ(outs[0].to_vec(), outs[1].to_vec());
  EXPECT_EQ(voice[1].preallocated()->k().to_vec(), voice_k);
  EXPECT_EQ(voice[1].preallocated()->filled_len(), 3u);
}

// ---- projected transformer ----

TEST(ProjectedTransformer, WithoutProjectionsItTransposesAroundTheTransformer) {
  auto w = fake(13);
  // The input and output dimensions equal d_model, so neither projection is loaded, and only
  // transformer tensors under the tr prefix are read.
  auto pt = ProjectedTransformer::load(WeightSource(w).push("tr"), {.input_dimension = 8,
                                                   .output_dimensions = {8},
                                                   .transformer = {.d_model = 8,
                                                                   .num_heads = 2,
                                                                   .num_layers = 1,
                                                                   .dim_feedforward = 16,
                                                                   .max_period = 10000.0f,
                                                                   .layer_scale = true,
                                                                   .context = 4}})
                .value();
  EXPECT_FALSE(pt.input_proj.has_value());
  ASSERT_EQ(pt.output_projs.size(), 1u);
  EXPECT_FALSE(pt.output_projs[0].has_value());

  for (const auto& nt : w->tensors()) {
    EXPECT_TRUE(nt.name.starts_with("tr.transformer.layers.0.")) << nt.name;
  }
  // The input is channels-first, [batch, 8, time 5]. forward must equal, bit for bit, transposing
  // to [batch, time, 8], running the transformer and transposing back.
  Tensor x = random_tensor({1, 8, 5}, 13);  // channels first
  auto caches = pt.transformer.make_caches(1, 0).value();
  std::vector<Tensor> ys = pt.forward(x, caches).value();
  ASSERT_EQ(ys.size(), 1u);

  auto ref_caches = pt.transformer.make_caches(1, 0).value();
  Tensor xt = x.transpose(1, 2).value().contiguous().value();
  Tensor ref = pt.transformer.forward(xt, ref_caches).value();
  EXPECT_EQ(ys[0].to_vec(), ref.transpose(1, 2).value().contiguous().value().to_vec());
  EXPECT_EQ(caches[0].position(), 5u);
}

// 8 channels outside, a transformer 16 wide inside: both projections present.
const ProjectedTransformerParams kWiderInside{.input_dimension = 8,
                                              .output_dimensions = {8},
                                              .transformer = {.d_model = 16,
                                                              .num_heads = 2,
                                                              .num_layers = 2,
                                                              .dim_feedforward = 32,
                                                              .max_period = 10000.0f,
                                                              .layer_scale = true,
                                                              .context = 4}};

TEST(ProjectedTransformer, ProjectsInAndOutWhereWidthsDiffer) {
  auto w = fake(14);
  auto pt = ProjectedTransformer::load(WeightSource(w), kWiderInside).value();
  ASSERT_TRUE(pt.input_proj.has_value());
  ASSERT_TRUE(pt.output_projs[0].has_value());

  auto caches = pt.transformer.make_caches(1, 0).value();
  // output_proj.0.weight, [8, 16], is the last tensor read, mapping the inner 16 back to the 8
  // outer channels.
  EXPECT_EQ(w->tensors().back().name, "output_proj.0.weight");
  EXPECT_EQ(w->tensors().back().value.shape(), (Shape{8, 16}));
  std::vector<Tensor> ys = pt.forward(random_tensor({1, 8, 6}, 14), caches).value();
  EXPECT_EQ(ys[0].shape(), (Shape{1, 8, 6}));
  // Every layer's cache advanced by the 6 time steps.
  for (const LayerKvCache& c : caches) EXPECT_EQ(c.position(), 6u);

  // Withholding that tensor makes a second load fail naming it.
  w->omit("output_proj.0.weight");
  auto missing = ProjectedTransformer::load(WeightSource(w), kWiderInside);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "cannot find tensor output_proj.0.weight");
}

}  // namespace
}  // namespace cortts
