// The SentencePiece back-end over the two trained fixtures: encoding and
// decoding, the id checks, the size check and the load failures.
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/tokenizer/load_tokenizer.h"
#include "src/tokenizer/sentencepiece_tokenizer.h"
#include "tests/support/spm_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/tokenizer/tokenizer_test_util.h"

namespace tavi_voice::tokenizer {
namespace {

namespace fs = std::filesystem;

// A trained model: a name for test naming, a function returning the model path, and the piece
// count it was trained with.
struct Fixture {
  const char* name;
  const fs::path& (*model)();
  std::size_t pieces;
};

// Test lists show the fixture's name instead of the struct's bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Adapts the sized char_spm_model call to the no-argument function type that Fixture stores.
const fs::path& char_model() { return test::char_spm_model(test::kShippedPieces); }

const Fixture kFixtures[] = {
    {"char", &char_model, test::kShippedPieces},
    {"unigram", &test::unigram_spm_model, test::kUnigramPieces},
};

// Every TEST_P below runs once for each kFixtures entry.
class SentencePieceFixtures : public ::testing::TestWithParam<Fixture> {
 protected:
  // Uses the fixture's own piece count as n_bins, so the size check passes.
  TextTokenizer load() {
    auto tok = load_sentencepiece_tokenizer(GetParam().model(), GetParam().pieces);
    if (!tok) ADD_FAILURE() << tok.error().to_string();
    return std::move(*tok);
  }
};

// Names each instance after its fixture, e.g. Models/SentencePieceFixtures.TextsRoundTrip/char.
INSTANTIATE_TEST_SUITE_P(Models, SentencePieceFixtures, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SentencePieceFixtures, HasThePieceCountItWasTrainedFor) {
  EXPECT_EQ(load().vocab_size(), GetParam().pieces);
}

TEST_P(SentencePieceFixtures, EmptyTextGivesNoIds) {
  auto ids = load().encode("");
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_TRUE(ids->empty());
}

TEST_P(SentencePieceFixtures, EmptyIdListDecodesToEmptyText) {
  auto text = load().decode({});
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "");
}

// Each text must give at least one id, every id below the piece count, and decode back byte for
// byte, including the doubled blank.
TEST_P(SentencePieceFixtures, TextsRoundTrip) {
  const TextTokenizer tok = load();
  for (const char* text : {"Hello.", "the quick brown fox, 42!", "a  b"}) {
    auto ids = tok.encode(text);
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_FALSE(ids->empty()) << text;
    for (std::uint32_t id : *ids) EXPECT_LT(id, GetParam().pieces) << text;
    auto back = tok.decode(*ids);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, text);
  }
}

// Decoding an id at or past the piece count fails and names that id. The cases include n itself,
// one past INT_MAX and UINT32_MAX. The error names the out-of-range id, not the valid 5 or 4
// before it.
TEST_P(SentencePieceFixtures, IdsOutsideTheModelAreErrors) {
  const TextTokenizer tok = load();
  const std::uint32_t n = static_cast<std::uint32_t>(GetParam().pieces);
  struct Case {
    std::vector<std::uint32_t> ids;
    std::uint32_t bad;
  };
  const Case cases[] = {
      {{n}, n},
      {{5, n + 1}, n + 1},
      {{static_cast<std::uint32_t>(INT_MAX) + 1u}, static_cast<std::uint32_t>(INT_MAX) + 1u},
      {{4, UINT32_MAX}, UINT32_MAX},
  };
  for (const Case& c : cases) {
    auto text = tok.decode(c.ids);
    ASSERT_FALSE(text) << c.bad;
    EXPECT_EQ(text.error().to_string(),
              fmt::format("token id {} is not a piece of this {}-piece tokenizer", c.bad, n));
  }
  // The tokenizer stays usable after a failure.
  auto ok = tok.decode(std::vector<std::uint32_t>{n - 1});
  EXPECT_TRUE(ok) << ok.error().to_string();
}

// Both n - 1 and n + 1 fail with one message that gives the trained size and the requested n_bins.
TEST_P(SentencePieceFixtures, PieceCountMustEqualNBins) {
  const std::size_t n = GetParam().pieces;
  for (std::size_t n_bins : {n - 1, n + 1}) {
    auto tok = load_sentencepiece_tokenizer(GetParam().model(), n_bins);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().to_string(),
              fmt::format("sentencepiece tokenizer has vocab size={} but nbins={} was specified", n, n_bins));
    EXPECT_EQ(tok.error().chain().size(), 1u);
  }
}

TEST(SentencePieceTokenizer, UnknownCharactersGiveTheUnknownId) {
  auto tok = load_sentencepiece_tokenizer(test::char_spm_model(), test::kShippedPieces);
  ASSERT_TRUE(tok) << tok.error().to_string();
  // "▁" "a" <unk> "b": the two unknown characters fuse into one id.
  auto ids = tok->encode("a\xC3\xA9\xC3\xA9" "b");
  ASSERT_TRUE(ids) << ids.error().to_string();
  // Takes printable ASCII from '!' to be laid out in order from id 4. 'a' is 0x61, 64 past '!', so
  // it is id 68.
  const auto id_of = [](char c) { return static_cast<std::uint32_t>(4 + (c - '!')); };
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{3, id_of('a'), 0, id_of('b')}));
}

// The leading blank piece 3 is dropped on decode, so the text is just the piece. For id 3 the
// second blank piece remains as one space.
TEST(SentencePieceFixture, CharModelPiecesFollowTheDocumentedOrder) {
  auto tok = load_sentencepiece_tokenizer(test::char_spm_model(), test::kShippedPieces);
  ASSERT_TRUE(tok) << tok.error().to_string();
  for (std::uint32_t id : {3u, 4u, 50u, 97u, 98u, 1234u, 3999u}) {
    auto text = tok->decode(std::vector<std::uint32_t>{3, id});
    ASSERT_TRUE(text) << text.error().to_string();
    const std::string piece = test::char_spm_piece(id);
    EXPECT_EQ(*text, id == 3 ? " " : piece) << id;
  }
}

// Models trained at 100 and 513 pieces load with a matching n_bins. The second request for 513
// returns the same path object, compared by address.
TEST(SentencePieceFixture, CharModelsOfOtherSizes) {
  for (std::size_t pieces : {100u, 513u}) {
    auto tok = load_sentencepiece_tokenizer(test::char_spm_model(pieces), pieces);
    EXPECT_TRUE(tok) << tok.error().to_string();
  }
  // Trained once: the same file again.
  EXPECT_EQ(&test::char_spm_model(513), &test::char_spm_model(513));
}

// Each bad path gives a two-message chain: "cannot load" with the path as shown, then a cause. A
// NUL in the path and a non-UTF-8 byte have fixed causes, and the byte is shown as the replacement
// character.
TEST(SentencePieceTokenizer, LoadFailuresNameThePathWithACause) {
  test::TempDir dir;
  const std::string missing = dir.file("missing.model");
  const std::string garbage = dir.file("garbage.model");
  test::write_text_file(garbage, "this is not a model");
  std::string with_nul = dir.file("a");
  with_nul += '\0';
  with_nul += "b.model";
  const std::string not_utf8 = dir.file("\xFF.model");

  struct Case {
    std::string path;
    std::string shown;  // the path as the message shows it
    std::string cause;  // empty: the library's own text, whatever it is
  };
  const Case cases[] = {
      {missing, missing, ""},
      {garbage, garbage, ""},
      {with_nul, with_nul, "the path holds a NUL character"},
      {not_utf8, dir.file("\uFFFD.model"), "the path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto tok = SentencePieceTokenizer::load(fs::path(c.path));
    ASSERT_FALSE(tok) << c.shown;
    const auto& chain = tok.error().chain();
    ASSERT_EQ(chain.size(), 2u) << tok.error().to_string();
    EXPECT_EQ(chain[0], "cannot load " + c.shown);
    // An empty expected cause compares chain[1] with itself, so only the non-empty check below
    // applies.
    EXPECT_EQ(chain[1], c.cause.empty() ? chain[1] : c.cause);
    EXPECT_FALSE(chain[1].empty());
  }
}

}  // namespace
}  // namespace tavi_voice::tokenizer
