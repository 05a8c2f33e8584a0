// Chunking through a real SentencePiece model: the 4000-piece char fixture,
// where every character is one piece and each word starts with a lone "▁".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/text/chunking.h"
#include "src/tokenizer/load_tokenizer.h"
#include "tests/support/spm_fixture.h"

namespace tavi_voice::text {
namespace {

TEST(ChunkingWithSentencePiece, SentencesAndClausesOfTheCharModel) {
  auto tok = tokenizer::load_sentencepiece_tokenizer(test::char_spm_model(test::kShippedPieces),
                                                     test::kShippedPieces);
  ASSERT_TRUE(tok) << tok.error().to_string();

  const std::string fox = "The quick brown fox jumps over it.";    // 35 ids with its "▁"
  const std::string dog = "A lazy dog sleeps in the warm sun.";     // 35
  const std::string clauses =
      "First comes a clause with some words, then a second clause that runs on, "
      "and a last one.";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Hello. How are you?", {"Hello. How are you?"}},
      {"Hi.There", {"Hi. There"}},
      {fox + " " + dog, {fox, dog}},
      {"It costs 3.5 euros. " + fox, {"It costs 3.5 euros.", fox}},
      {clauses,
       {"First comes a clause with some words,", "then a second clause that runs on,",
        "and a last one."}},
  };
  for (const auto& [text, chunks] : cases) {
    auto got = split_text_into_chunks(text, *tok);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, chunks) << text;
  }
}

}  // namespace
}  // namespace tavi_voice::text
