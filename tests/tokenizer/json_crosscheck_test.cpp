// The JSON back-end against SentencePiece: a SentencePiece model written as a
// Unigram + Metaspace tokenizer file must give the same ids.
#include <gtest/gtest.h>

#include <random>

#include "src/tokenizer/json/precompiled.h"
#include "src/tokenizer/load_tokenizer.h"
#include "common/utf8.h"
#include "tests/support/spm_fixture.h"
#include "tests/support/spm_tokenizer_json.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::tokenizer {
namespace {

namespace fs = std::filesystem;

// Holds one model loaded through both back-ends, so each test can feed the same text or ids to
// both and compare.
struct Pair {
  TextTokenizer spm;
  TextTokenizer json;
};

// Writes the model as a tokenizer.json in a temporary directory, then loads the model and the file
// with the same piece count while the directory exists. A failed load throws, so a test errors out
// instead of comparing a half-built pair. with_charsmap is passed on to the file writer.
Pair load_pair(const fs::path& model, std::size_t pieces, bool with_charsmap = false) {
  test::TempDir dir;
  const fs::path file = dir.path() / "tokenizer.json";
  test::write_spm_tokenizer_json(model, file, with_charsmap);
  auto spm = load_sentencepiece_tokenizer(model, pieces);
  auto json = load_json_tokenizer(file, pieces);
  if (!spm) throw std::runtime_error(spm.error().to_string());
  if (!json) throw std::runtime_error(json.error().to_string());
  return {std::move(*spm), std::move(*json)};
}

// Punctuation, digits, capitals, doubled and trailing blanks, characters outside the vocabulary
// and the empty string, each encoded by both back-ends.
const char* const kSentences[] = {
    "Hello.",
    "the quick brown fox",
    "Hello, world! How are you?",
    "(quoted) \"text\"; 42:7 - done",
    "HELLO World 1233.",
    "wrote together, reading stations",
    "a b c d e f",
    "x \xC3\xA9 y",                  // a character outside the vocabulary
    "caf\xC3\xA9\xC3\xA9s \xE2\x82\xAC",  // unknown characters in a row
    "two  blanks",
    "trailing blank ",
    "",
};

// Both back-ends must encode every sentence without error and give identical id lists. The size
// check confirms that the written file carries all kUnigramPieces pieces.
TEST(JsonCrossCheck, UnigramFixtureGivesTheSentencePieceIds) {
  const Pair p = load_pair(test::unigram_spm_model(), test::kUnigramPieces);
  EXPECT_EQ(p.json.vocab_size(), test::kUnigramPieces);
  for (const char* text : kSentences) {
    auto a = p.spm.encode(text);
    auto b = p.json.encode(text);
    // ASSERT rather than EXPECT, so neither result is dereferenced while it holds an error.
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(*a, *b) << text;
  }
}

// The ids come from the SentencePiece back-end and are decoded by both. The two texts must agree
// and equal the input, so only texts that round-trip exactly are listed, including a doubled
// blank.
TEST(JsonCrossCheck, UnigramFixtureDecodesAsSentencePiece) {
  const Pair p = load_pair(test::unigram_spm_model(), test::kUnigramPieces);
  for (const char* text : {"Hello.", "the quick brown fox", "a b c d e f", "two  blanks"}) {
    auto ids = p.spm.encode(text);
    ASSERT_TRUE(ids);
    auto a = p.spm.decode(*ids);
    auto b = p.json.decode(*ids);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << text;
    EXPECT_EQ(*b, text);
  }
}

// Compares ids again on the character model at the shipped size, using multi-byte characters and a
// run of ASCII symbols.
TEST(JsonCrossCheck, CharFixtureAtTheShippedSize) {
  const Pair p = load_pair(test::char_spm_model(), test::kShippedPieces);
  EXPECT_EQ(p.json.vocab_size(), test::kShippedPieces);
  for (const char* text : {"Hello.", "a \xE4\xB8\x80\xE4\xB8\x81 b", "x \xC3\xA9\xC3\xA9 y", "~!@#$%^&*()_+"}) {
    auto a = p.spm.encode(text);
    auto b = p.json.encode(text);
    ASSERT_TRUE(a && b) << text;
    EXPECT_EQ(*a, *b) << text;
  }
}

TEST(JsonCrossCheck, PrecompiledCharacterMapNormalizesAsSentencePiece) {
  // Makes sure the fixture model really has a map, so the comparison below cannot pass without
  // one.
  ASSERT_FALSE(test::spm_charsmap(test::nfkc_unigram_spm_model()).empty());
  const Pair p = load_pair(test::nfkc_unigram_spm_model(), test::kUnigramPieces, /*with_charsmap=*/true);
  const char* const texts[] = {
      "ＨＥＬＬＯ Ｗorld",  // full-width letters
      "ﬁre station",                          // a ligature
      "①② the　fox",                 // circled digits, an ideographic space
      "Hello, world! How are you?",
      "café é",                         // composed and decomposed accents
      "tab	here",
  };
  for (const char* text : texts) {
    auto a = p.spm.encode(text);
    auto b = p.json.encode(text);
    ASSERT_TRUE(a && b) << text;
    EXPECT_EQ(*a, *b) << text;
  }
  // The map does fold: the full-width text encodes as its ASCII form.
  EXPECT_EQ(*p.json.encode("ＨＥＬＬＯ"), *p.json.encode("HELLO"));
}

// Uses a fixed seed, so every run mutates the same way. In each of 200 rounds eight bytes of a
// real map are overwritten. A mutated map may fail to parse, but one that parses must normalize a
// mixed multi-byte text without error and give valid UTF-8.
TEST(JsonCrossCheck, CorruptedCharacterMapsNeverReadOutOfBounds) {
  const std::string charsmap = test::spm_charsmap(test::nfkc_unigram_spm_model());
  ASSERT_GT(charsmap.size(), 64u);
  std::mt19937 rng(301);
  for (int round = 0; round < 200; ++round) {
    std::string bytes = charsmap;
    // The index is 4 + rng() % (size - 4), which stays in [4, size) and never touches the first
    // four bytes. For example, size 100 gives indexes 4 to 99. The size check above keeps the
    // modulus above zero.
    for (int k = 0; k < 8; ++k) bytes[4 + rng() % (bytes.size() - 4)] = static_cast<char>(rng());
    auto map = tokfile::PrecompiledMap::from_bytes(bytes);
    if (!map) continue;  // e.g. replacements no longer UTF-8
    auto out = map->normalize("\uFF28\uFB01 \u2460 caf\u00E9 e\u0301 \U0001F600 plain text");
    ASSERT_TRUE(out);
    EXPECT_TRUE(utf8::is_valid(*out));
  }
}

}  // namespace
}  // namespace tavi_voice::tokenizer
