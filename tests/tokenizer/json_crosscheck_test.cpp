// The JSON back-end against SentencePiece: a SentencePiece model written as a
// Unigram + Metaspace tokenizer file must give the same ids.
#include <gtest/gtest.h>

#include "src/tokenizer/load_tokenizer.h"
#include "tests/support/spm_fixture.h"
#include "tests/support/spm_tokenizer_json.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::tokenizer {
namespace {

namespace fs = std::filesystem;

struct Pair {
  TextTokenizer spm;
  TextTokenizer json;
};

Pair load_pair(const fs::path& model, std::size_t pieces) {
  test::TempDir dir;
  const fs::path file = dir.path() / "tokenizer.json";
  test::write_spm_tokenizer_json(model, file);
  auto spm = load_sentencepiece_tokenizer(model, pieces);
  auto json = load_json_tokenizer(file, pieces);
  if (!spm) throw std::runtime_error(spm.error().to_string());
  if (!json) throw std::runtime_error(json.error().to_string());
  return {std::move(*spm), std::move(*json)};
}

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

TEST(JsonCrossCheck, UnigramFixtureGivesTheSentencePieceIds) {
  const Pair p = load_pair(test::unigram_spm_model(), test::kUnigramPieces);
  EXPECT_EQ(p.json.vocab_size(), test::kUnigramPieces);
  for (const char* text : kSentences) {
    auto a = p.spm.encode(text);
    auto b = p.json.encode(text);
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(*a, *b) << text;
  }
}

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

}  // namespace
}  // namespace tavi_voice::tokenizer
