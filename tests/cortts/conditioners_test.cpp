// Lookup-table and continuous conditioners and the sinusoidal embedding.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cortts/src/conditioners/continuous_conditioner.h"
#include "cortts/src/conditioners/lut_conditioner.h"
#include "cortts/src/conditioners/sinusoidal.h"
#include "tests/support/fake_weights.h"

namespace cortts {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::WeightSource;
using tensor::test::FakeWeights;

// A tokenizer of lower-case letters: 'a' is id 0, 'b' id 1, ...
class LetterTokenizer final : public ConditionerTokenizer {
 public:
  // Maps each character to its offset from 'a', so "cab" becomes {2, 0, 1}; the first character
  // outside a to z fails the whole call and no partial id list is returned.
  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    std::vector<std::uint32_t> ids;
    for (char ch : text) {
      if (ch < 'a' || ch > 'z') return tavi_voice::failf("no token for {:?}", ch);
      ids.push_back(std::uint32_t(ch - 'a'));
    }
    return ids;
  }
  tensor::Result<std::string> decode(std::span<const std::uint32_t> ids) const override {
    std::string text;
    // Inverse of encode for ids 0 to 25, so decode(encode(s)) gives back s for any lower-case s.
    for (std::uint32_t id : ids) text.push_back(char('a' + id));
    return text;
  }
};

// A source whose optional tensors are absent unless the test asks for them.
std::shared_ptr<FakeWeights> lut_weights(bool padding, bool output_proj) {
  // Calls to omit make the named optional tensors absent, so the loader takes its path without a
  // padding row or an output projection unless the flag asks for one.
  auto w = std::make_shared<FakeWeights>(21);
  if (!padding) w->omit("conditioner.learnt_padding");
  if (!output_proj) w->omit("conditioner.output_proj.weight");
  return w;
}

// Copies the whole tensor and slices out row `row`, taking the width from the last dimension; for
// a [26, 6] table, row 2 is elements 12 to 17.
std::vector<float> row_of(const Tensor& t, std::size_t row) {
  const std::size_t width = t.shape().back();
  const std::vector<float> all = t.to_vec();
  return {all.begin() + row * width, all.begin() + (row + 1) * width};
}

TEST(LutConditioner, LooksUpTheTokenizersIds) {
  auto weights = lut_weights(false, false);
  auto tokenizer = std::make_shared<const LetterTokenizer>();
  // The arguments after the source are n_bins 25, the tokenizer, dim 6, no factorised width and
  // out_dim 6, so no projection is needed.
  const auto lut = LutConditioner::load(WeightSource(weights).push("conditioner"), 25, tokenizer, 6,
                                        std::nullopt, 6)
                       .value();
  // id_limit is n_bins + 1: 25 + 1 = 26, exactly the letters a to z.
  EXPECT_EQ(lut.id_limit, 26u);
  EXPECT_EQ(lut.table.shape(), (Shape{26, 6}));
  EXPECT_EQ(lut.tokenizer, tokenizer);  // kept for the conditioner's lifetime

  const std::vector<std::uint32_t> ids = lut.tokenizer->encode("cab").value();
  // The lookup always carries a batch of one, giving [1, n_ids, out_dim].
  const Tensor out = lut.forward(ids).value();
  ASSERT_EQ(out.shape(), (Shape{1, 3, 6}));
  const Tensor rows = out.reshape({3, 6}).value();
  // Each output row must be a plain copy of the table row its id selects: rows 2, 0 and 1 for
  // "cab".
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(row_of(rows, i), row_of(lut.table, ids[i]));
  EXPECT_EQ(lut.tokenizer->decode(ids).value(), "cab");
}

TEST(LutConditioner, IdLimitIsNBinsPlusOneEvenWithAPaddingRow) {
  for (const bool padding : {false, true}) {
    auto weights = lut_weights(padding, false);
    const auto lut = LutConditioner::load(WeightSource(weights).push("conditioner"), 4000, nullptr,
                                          8, std::nullopt, 8)
                         .value();
    // A padding row adds a 4002nd row, but id_limit stays 4001, so the padding row is never
    // reachable by id.
    EXPECT_EQ(lut.table.shape(), (Shape{padding ? 4002u : 4001u, 8})) << padding;
    // Ids 0 and 4000 are the smallest and largest accepted; 4000 equals n_bins.
    const std::vector<std::uint32_t> last = {0, 4000};
    EXPECT_TRUE(lut.forward(last)) << padding;
    const std::vector<std::uint32_t> past = {4001};
    auto err = lut.forward(past);
    ASSERT_FALSE(err) << padding;
    EXPECT_EQ(err.error().to_string(),
              "token id 4001 is past this checkpoint's 4001-entry embedding table: the "
              "tokenizer.json does not belong to this checkpoint");
    if (padding) {
      // The learnt padding is the last row; no id selects it.
      const std::vector<float> pad = weights->get("conditioner.learnt_padding", {1, 1, 8}).value().to_vec();
      EXPECT_EQ(row_of(lut.table, 4001), pad);
    }
  }
}

TEST(LutConditioner, EveryIdIsCheckedBeforeAnyWork) {
  auto weights = lut_weights(false, false);
  const auto lut =
      LutConditioner::load(WeightSource(weights).push("conditioner"), 10, nullptr, 4, std::nullopt, 4)
          .value();
  // With n_bins 10 the limit is 11, so both 99 and 12 are out of range, yet only 99, the first in
  // order, is reported.
  const std::vector<std::uint32_t> ids = {0, 99, 12, 3};
  auto err = lut.forward(ids);
  ASSERT_FALSE(err);
  // The first 12 characters are "token id 99 ". The trailing space keeps a longer id such as 990
  // from passing.
  EXPECT_EQ(err.error().message().substr(0, 12), "token id 99 ");
}

TEST(LutConditioner, EmptyIdsGiveAZeroTensorOfTheConfiguredWidth) {
  auto weights = lut_weights(false, true);  // output_proj: dim 4 -> out_dim 6
  const auto lut =
      LutConditioner::load(WeightSource(weights).push("conditioner"), 10, nullptr, 4, std::nullopt, 6)
          .value();
  const Tensor empty = lut.forward({}).value();
  // An empty lookup comes back dim wide (4), not out_dim wide (6), even though a single id gives
  // width 6.
  EXPECT_EQ(empty.shape(), (Shape{1, 0, 4}));
  EXPECT_EQ(lut.forward(std::vector<std::uint32_t>{2}).value().shape(), (Shape{1, 1, 6}));
}

TEST(LutConditioner, FactorisedTableIsProjectedOnceAtLoad) {
  auto weights = lut_weights(false, true);
  // n_bins 3 gives 4 rows; a stored embed of width 2 is widened by proj to dim 5, then output_proj
  // maps it to out_dim 4.
  const auto lut =
      LutConditioner::load(WeightSource(weights).push("conditioner"), 3, nullptr, 5, 2, 4).value();
  // embed [4, 2] -> proj [5, 2] -> output_proj [4, 5].
  std::vector<std::pair<std::string, Shape>> read;
  // The fake source must hold exactly these three names and shapes, in this order.
  for (const auto& t : weights->tensors()) read.push_back({t.name, t.value.shape()});
  const std::vector<std::pair<std::string, Shape>> want = {
      {"conditioner.embed.weight", {4, 2}},
      {"conditioner.proj.weight", {5, 2}},
      {"conditioner.output_proj.weight", {4, 5}}};
  EXPECT_EQ(read, want);

  const std::vector<float> e = weights->get("conditioner.embed.weight", {4, 2}).value().to_vec();
  const std::vector<float> p = weights->get("conditioner.proj.weight", {5, 2}).value().to_vec();
  const std::vector<float> o = weights->get("conditioner.output_proj.weight", {4, 5}).value().to_vec();
  ASSERT_EQ(lut.table.shape(), (Shape{4, 4}));
  const std::vector<float> table = lut.table.to_vec();
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t j = 0; j < 4; ++j) {
      double want_v = 0;
      for (std::size_t k = 0; k < 5; ++k) {
        // projected is entry (r, k) of embed times proj transposed; adding projected times o[j, k]
        // over k gives entry (r, j) of the full chain, which the loaded table must match within
        // 1e-5.
        const double projected = double(e[r * 2]) * p[k * 2] + double(e[r * 2 + 1]) * p[k * 2 + 1];
        want_v += projected * o[j * 5 + k];
      }
      EXPECT_NEAR(table[r * 4 + j], want_v, 1e-5);
    }
  }
}

TEST(LutConditioner, LoadFailures) {
  // A padding row of another width than the table (no output_proj, dim != out_dim).
  {
    // The padding row is requested while the table stays dim 4 wide against out_dim 6, and no
    // output_proj is given, so load has to fail.
    auto weights = lut_weights(true, false);
    EXPECT_FALSE(LutConditioner::load(WeightSource(weights).push("conditioner"), 10, nullptr, 4,
                                      std::nullopt, 6));
  }
  // A stored table of another shape: the weight source's error, unchanged.
  {
    auto weights = lut_weights(false, false);
    // The stored table is 5 wide while the loader expects [11, 4], that is n_bins 10 + 1 rows of
    // dim 4.
    weights->set("conditioner.embed.weight", Tensor::zeros({11, 5}).value());
    auto tokenizer = std::make_shared<const LetterTokenizer>();
    auto lut = LutConditioner::load(WeightSource(weights).push("conditioner"), 10, tokenizer, 4,
                                    std::nullopt, 4);
    ASSERT_FALSE(lut);
    EXPECT_EQ(lut.error().to_string(),
              "tensor 'conditioner.embed.weight' has wrong shape; expected [11, 4], got [11, 5]");
    // Only this test's copy of the pointer remains, so a failed load keeps no reference to the
    // tokenizer.
    EXPECT_EQ(tokenizer.use_count(), 1);  // the handle was released
  }
}

TEST(LutConditioner, TableWidthOtherThanOutDimFailsTheLookup) {
  // Without output_proj and padding the table stays dim wide, so the rows
  // cannot be shaped to out_dim.
  auto weights = lut_weights(false, false);
  const auto lut =
      LutConditioner::load(WeightSource(weights).push("conditioner"), 10, nullptr, 4, std::nullopt, 6)
          .value();
  // Ten rows are 4 wide, but out_dim is 6, so shaping even one looked-up row fails.
  EXPECT_FALSE(lut.forward(std::vector<std::uint32_t>{1}));
}

TEST(SinusoidalEmbedding, ZeroIsOnesThenZeros) {
  // At value 0 every cosine is 1 and every sine is 0, so the first half is all ones and the second
  // half all zeros.
  EXPECT_EQ(sinusoidal_embedding(0.0f, 4, 10000.0f).value(), (std::vector<float>{1, 1, 0, 0}));
}

TEST(SinusoidalEmbedding, ExponentsRunFromZeroToOne) {
  // dim 6: half 3, exponents 0, 0.5, 1, so the angles are v, v / 100, v / 10000.
  const float v = 3.0f;
  // The layout is cosines in the first half and sines in the second. Exponent i is i / (half - 1),
  // so the last frequency divides by the full max_period.
  const std::vector<float> e = sinusoidal_embedding(v, 6, 10000.0f).value();
  const float angles[3] = {v / ::powf(10000.0f, 0.0f), v / ::powf(10000.0f, 0.5f),
                           v / ::powf(10000.0f, 1.0f)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e[i], ::cosf(angles[i]));
    EXPECT_EQ(e[3 + i], ::sinf(angles[i]));
  }
  // dim 4: the arguments are the value and value / max_period.
  const std::vector<float> e4 = sinusoidal_embedding(v, 4, 100.0f).value();
  EXPECT_EQ(e4, (std::vector<float>{::cosf(v), ::cosf(v / 100.0f), ::sinf(v), ::sinf(v / 100.0f)}));
}

std::shared_ptr<FakeWeights> continuous_weights(bool output_proj) {
  auto w = std::make_shared<FakeWeights>(31);
  // Padding is always omitted here, so these tests cover only the embedding and projection paths.
  w->omit("speed.learnt_padding");
  if (!output_proj) w->omit("speed.output_proj.weight");
  return w;
}

TEST(ContinuousConditioner, WithoutProjectionEmbedsTheScaledValue) {
  auto weights = continuous_weights(false);
  // The fields work out as scale 2, embedding dim 8 and max_period 10000. forward(1.5) embeds 1.5
  // times 2, which is 3.0.
  const ContinuousConditionerConfig config{2.0f, 8, 10000.0f};
  const auto cond = ContinuousConditioner::load(WeightSource(weights).push("speed"), config, 8).value();
  // With output_proj omitted and a dim equal to the model width 8, the embedding is returned
  // unprojected.
  EXPECT_FALSE(cond.output_proj);
  const Tensor e = cond.forward(1.5f).value();
  EXPECT_EQ(e.shape(), (Shape{1, 1, 8}));
  EXPECT_EQ(e.to_vec(), sinusoidal_embedding(3.0f, 8, 10000.0f).value());
}

TEST(ContinuousConditioner, ProjectsToTheModelWidth) {
  auto weights = continuous_weights(true);
  const ContinuousConditionerConfig config{1.0f, 4, 10000.0f};
  // A 4-wide embedding is projected to a model width of 6 through a [6, 4] weight.
  const auto cond = ContinuousConditioner::load(WeightSource(weights).push("speed"), config, 6).value();
  // value 0: the embedding is [1, 1, 0, 0], so the output is the sum of the
  // projection's first two columns.
  const std::vector<float> out = cond.forward(0.0f).value().to_vec();
  const std::vector<float> w = weights->get("speed.output_proj.weight", {6, 4}).value().to_vec();
  ASSERT_EQ(out.size(), 6u);
  // The weight is row-major [6, 4], so out[j] is w[j][0] plus w[j][1], the only columns the
  // embedding [1, 1, 0, 0] selects.
  for (std::size_t j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(out[j], w[j * 4] + w[j * 4 + 1]);
}

TEST(ContinuousConditioner, StoredPaddingMustHaveTheModelWidth) {
  // Nothing is omitted, so load reads the padding tensor, which has been replaced with a 5-wide
  // one against model width 6.
  auto weights = std::make_shared<FakeWeights>(31);
  weights->set("speed.learnt_padding", Tensor::zeros({1, 1, 5}).value());
  const ContinuousConditionerConfig config{1.0f, 4, 10000.0f};
  auto cond = ContinuousConditioner::load(WeightSource(weights).push("speed"), config, 6);
  ASSERT_FALSE(cond);
  EXPECT_EQ(cond.error().to_string(),
            "tensor 'speed.learnt_padding' has wrong shape; expected [1, 1, 6], got [1, 1, 5]");
}

}  // namespace
}  // namespace cortts
