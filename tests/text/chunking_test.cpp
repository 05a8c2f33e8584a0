/*
 * Tests the chunker's stages and the chain that links them. encode_separators turns separator text
 * into ids. split_token_ids gives boundary offsets that cut an id list after runs of separators.
 * decode_token_chunks decodes each pair of boundaries into a TextChunk holding a token count and
 * text, and join_text_pieces joins pieces with one blank up to 50 tokens. split_text_into_chunks
 * cuts by sentence, cuts a sentence still over the limit by clause, joins the results, and logs
 * one warning for a chunk it cannot bring under the limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/text/chunking.h"
#include "tests/support/capture_logger.h"
#include "tests/text/fake_codec.h"

namespace tavi_voice::text {
namespace {

using test::FakeCodec;

// `count` distinct words, "<stem>1 <stem>2 ...".
std::string words(std::size_t count, std::string_view stem) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) {
    // A blank goes only between words, never before the first one.
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", stem, i);
  }
  return out;
}

// A sentence of `tokens` ids with the fake codec: words and a period.
std::string sentence(std::size_t tokens, std::string_view stem) {
  // With FakeCodec, tokens - 1 words plus the period give `tokens` ids. Callers must pass at least
  // 1, since the subtraction is unsigned.
  return words(tokens - 1, stem) + ".";
}

// Replays fixed encodings, to see which ids the separator sets keep.
class ScriptedCodec final : public tokenizer::TokenCodec {
 public:
  explicit ScriptedCodec(std::vector<std::uint32_t> ids) : ids_(std::move(ids)) {}
  // The input is ignored: every call returns the same ids, and decode always returns an empty
  // string.
  Result<std::vector<std::uint32_t>> encode(std::string_view) const override { return ids_; }
  Result<std::string> decode(std::span<const std::uint32_t>) const override { return ""; }

 private:
  std::vector<std::uint32_t> ids_;
};

TEST(EncodeSeparators, DropsTheFirstIdWhateverItIs) {
  // Whatever the first id is, it is dropped: {2, 3, 4} keeps {3, 4}, a single id keeps nothing,
  // and none stays none.
  const std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> cases[] = {
      {{}, {}}, {{7}, {}}, {{2, 3, 4}, {3, 4}}, {{3, 4}, {4}}};
  for (const auto& [encoded, kept] : cases) {
    auto separators = encode_separators(".!...?", ScriptedCodec(encoded));
    ASSERT_TRUE(separators);
    EXPECT_EQ(*separators, kept);
  }
  FakeCodec codec;
  // With FakeCodec, the ellipsis encodes to one id of its own.
  EXPECT_EQ(*encode_separators(SENTENCE_SEPARATOR_TEXT, codec),
            (std::vector<std::uint32_t>{test::kPeriodId, test::kExclamationId, test::kEllipsisId,
                                        test::kQuestionId}));
  EXPECT_EQ(*encode_separators(CLAUSE_SEPARATOR_TEXT, codec),
            (std::vector<std::uint32_t>{test::kCommaId, test::kSemicolonId, test::kColonId}));
}

TEST(SplitTokenIds, CutsAfterEachRunOfSeparators) {
  // Boundaries start at 0 and end at the id count, with a cut after each run of separators unless
  // the run ends the list. For {10, S, 11, S, T, 12}, the runs end at 2 and 5, giving {0, 2, 5,
  // 6}. Empty ids give {0, 0}, and an empty separator list gives no cuts.
  constexpr std::uint32_t S = 1, T = 2;
  const struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> separators;
    std::vector<std::size_t> boundaries;
  } cases[] = {
      {{}, {S}, {0, 0}},
      {{10, S, 11}, {}, {0, 3}},
      {{10, 11, 12}, {S}, {0, 3}},
      {{10, S, 11, S, T, 12}, {S, T}, {0, 2, 5, 6}},
      {{S, T, 10, 11}, {S, T}, {0, 2, 4}},
      {{10, S, S}, {S}, {0, 3}},
      {{S}, {S}, {0, 1}},
      {{10, S, 11, S}, {S, S}, {0, 2, 4}},
  };
  for (const Case& c : cases) {
    auto boundaries = split_token_ids(c.ids, c.separators, nullptr);
    ASSERT_TRUE(boundaries);
    EXPECT_EQ(*boundaries, c.boundaries);
  }
}

// First-level pieces of a text, as split_text_into_chunks cuts it before joining.
std::vector<std::string> sentence_pieces(std::string_view text, const FakeCodec& codec) {
  // Repeats the first level of split_text_into_chunks: encode, cut on sentence separators with the
  // codec passed for the decimal check, then decode each piece.
  const auto ids = *codec.encode(text);
  const auto separators = *encode_separators(SENTENCE_SEPARATOR_TEXT, codec);
  auto boundaries = split_token_ids(ids, separators, &codec);
  EXPECT_TRUE(boundaries);
  auto chunks = decode_token_chunks(ids, *boundaries, codec);
  EXPECT_TRUE(chunks);
  std::vector<std::string> texts;
  for (const TextChunk& chunk : *chunks) texts.push_back(chunk.text);
  return texts;
}

// A period between two numeric characters, as in 3.5, is no cut, but a letter on either side, as
// in 3.Next or a.5, still cuts. A leading run of dots becomes a piece of its own, a trailing run
// cuts nothing, and empty text is one empty piece.
TEST(SplitTokenIds, SentenceCutsKeepDecimalNumbersWhole) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Hi. There", {"Hi.", "There"}},
      {"Really?! Yes.", {"Really?!", "Yes."}},
      {"Wait... What", {"Wait...", "What"}},
      {"...Hello world.", {"...", "Hello world."}},
      {"Ends with dots...", {"Ends with dots..."}},
      {"No separators here", {"No separators here"}},
      {"", {""}},
      {"It costs 3.5 euros. Then it stops.", {"It costs 3.5 euros.", "Then it stops."}},
      {"Chapter 3. Next", {"Chapter 3.", "Next"}},
      {"Chapter 3.Next", {"Chapter 3.", "Next"}},
      {"Only a.5 part", {"Only a.", "5 part"}},
      // Numeric is the Nd, Nl and No categories, not ASCII digits alone.
      {"Add \u00B2.\u00BD cup", {"Add \u00B2.\u00BD cup"}},
      {"Act \u216B.\u0663 now", {"Act \u216B.\u0663 now"}},
  };
  FakeCodec codec;
  for (const auto& [text, pieces] : cases) EXPECT_EQ(sentence_pieces(text, codec), pieces) << text;
}

TEST(DecodeTokenChunks, GivesOnePiecePerBoundaryPair) {
  FakeCodec codec;
  const auto ids = *codec.encode("Hi. There");
  auto chunks = decode_token_chunks(ids, std::vector<std::size_t>{0, 2, 3}, codec);
  ASSERT_TRUE(chunks);
  // "Hi. There" is three ids. Boundaries 0 to 2 decode to "Hi." with a count of 2, and 2 to 3
  // decode to "There" with a count of 1.
  EXPECT_EQ(*chunks, (std::vector<TextChunk>{{2, "Hi."}, {1, "There"}}));
  auto empty = decode_token_chunks({}, std::vector<std::size_t>{0, 0}, codec);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::vector<TextChunk>{{0, ""}}));
  // A window past the three ids is a broken invariant that panics rather than an error result.
  EXPECT_THROW(ignore_result(decode_token_window(ids, 2, 4, codec)), Panic);
}

TEST(JoinTextPieces, JoinsWithinTheLimitAndNeverEmitsAnEmptyChunk) {
  // The limit is 50 tokens and inclusive: 20 + 20 fit, while a third 20 makes 60 and starts a new
  // chunk. A piece over the limit stands alone. Chunks are trimmed of Unicode white space such as
  // U+3000, and white space alone is dropped rather than emitted.
  const struct Case {
    std::string name;
    std::vector<TextChunk> pieces;
    std::vector<std::string> chunks;
  } cases[] = {
      {"20/20/20", {{20, "a."}, {20, "b."}, {20, "c."}}, {"a. b.", "c."}},
      {"25/25, the limit is inclusive", {{25, "a."}, {25, "b."}}, {"a. b."}},
      {"over the limit alone", {{60, "a"}, {1, "b."}}, {"a", "b."}},
      {"always one blank", {{2, "Hi."}, {1, "There"}}, {"Hi. There"}},
      {"emitted trimmed", {{30, " a. "}, {30, "b.\u3000"}}, {"a.", "b."}},
      {"an empty id list", {{0, ""}}, {}},
      {"nothing", {}, {}},
      // White space alone never stands as a chunk, at the start, in the
      // middle (where the next piece would not fit) or at the end.
      {"white space first", {{2, " \u3000"}, {50, "a."}}, {"a."}},
      {"white space then too much", {{40, "a."}, {30, "\u3000 "}, {45, "b."}}, {"a.", "b."}},
      {"white space last", {{49, "a."}, {2, "\u3000 "}}, {"a."}},
      {"white space only", {{1, " "}, {1, "\t"}, {1, "\u00A0"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(join_text_pieces(c.pieces), c.chunks) << c.name;
}

TEST(SplitTextIntoChunks, CutsSentencesThenClausesAndJoinsThem) {
  // Sentences a, b and c of 20 tokens join as 40 and then 20. d and e of 25 tokens join at exactly
  // 50.
  const std::string a = sentence(20, "a"), b = sentence(20, "b"), c = sentence(20, "c");
  const std::string d = sentence(25, "d"), e = sentence(25, "e");
  // Four clauses of 20 tokens each: 19 words and a comma (the last a period).
  std::string clauses[4];
  for (int k = 0; k < 4; ++k) clauses[k] = words(19, fmt::format("c{}w", k)) + (k < 3 ? "," : ".");
  // These form one sentence of 80 tokens, so it is cut by clause: 20 + 20 fit twice, and a third
  // clause would make 60.
  const std::string with_commas = fmt::format("{} {} {} {}", clauses[0], clauses[1], clauses[2],
                                              clauses[3]);

  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Hi.There", {"Hi. There"}},
      {"  Hi. There  ", {"Hi. There"}},
      {"Really?! ...Yes.", {"Really?! ... Yes."}},
      {"It costs 3.5 euros. Then it stops.", {"It costs 3.5 euros. Then it stops."}},
      {a + " " + b + " " + c, {a + " " + b, c}},
      {d + " " + e, {d + " " + e}},
      {with_commas, {clauses[0] + " " + clauses[1], clauses[2] + " " + clauses[3]}},
      {"", {}},
      {" \u3000 ", {}},
      // The codec's normaliser empties the last word: its lone word-start
      // piece, with U+3000, decodes to white space only.
      {sentence(49, "f") + " \u3000 \u200B", {sentence(49, "f")}},
      {"\u200B", {}},
  };
  FakeCodec codec;
  for (const auto& [text, chunks] : cases) {
    auto got = split_text_into_chunks(text, codec);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, chunks) << text;
  }
}

TEST(SplitTextIntoChunks, WarnsAboutAChunkItCannotCut) {
  FakeCodec codec;
  {
    tavi_voice::test::CaptureLogger logger;
    // A 50-token sentence is at the limit, so neither chunk warns.
    auto chunks = split_text_into_chunks(sentence(50, "w") + " " + sentence(30, "x"), codec);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunks->size(), 2u);
    EXPECT_TRUE(logger.records().empty());
  }
  // 79 words of three 2-byte characters and a period: 80 tokens, no clause
  // separator. The first 50 characters are 12 words and two characters.
  std::string text;
  for (int i = 0; i < 79; ++i) text += "\u00E9\u00E9\u00E9 ";
  // The last blank becomes the period, so the text is 79 words and a period.
  text.back() = '.';
  std::string head;
  for (int i = 0; i < 12; ++i) head += "\u00E9\u00E9\u00E9 ";
  head += "\u00E9\u00E9";

  tavi_voice::test::CaptureLogger logger;
  auto chunks = split_text_into_chunks(text, codec);
  ASSERT_TRUE(chunks);
  // With no clause separator, the 80-token sentence comes back whole.
  EXPECT_EQ(*chunks, std::vector<std::string>{text});
  const auto records = logger.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "tavi_voice::text");
  EXPECT_EQ(records[0].message,
            "Chunk has 80 tokens (max 50), generation may skip words: '" + head + "...'");
}

TEST(SplitTextIntoChunks, ReturnsTheFirstTokenizerError) {
  FakeCodec codec;
  // The tokenizer's own error message comes back as the Result's error.
  const std::pair<std::string, std::string> cases[] = {
      {"Say UNENCODABLE.", "cannot encode"},
      {"Hi. UNDECODABLE", "cannot decode"},  // the decimal rule decodes first
      {"UNDECODABLE", "cannot decode"},
  };
  for (const auto& [text, message] : cases) {
    auto chunks = split_text_into_chunks(text, codec);
    ASSERT_FALSE(chunks) << text;
    EXPECT_EQ(chunks.error().to_string(), message);
  }
}

}  // namespace
}  // namespace tavi_voice::text
