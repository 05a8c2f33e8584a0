// The tokenizer step of model loading: the kind rule, resolving the path, the
// info lines and the checks.
#include <string>

#include <gtest/gtest.h>

#include "src/tokenizer/load_tokenizer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/hub_sandbox.h"
#include "tests/support/spm_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/tokenizer/tokenizer_test_util.h"

namespace tavi_voice::tokenizer {
namespace {

TEST(TokenizerKind, FollowsTheKindTextThenThePathBeforeItsRevision) {
  struct Case {
    const char* kind;
    const char* path;
    TokenizerKind expected;
  };
  const Case cases[] = {
      {"json", "tokenizer.model", TokenizerKind::Json},
      {"tokenizers", "tokenizer.model", TokenizerKind::Json},
      {"sentencepiece", "hf://o/r/tokenizer.json@0123abc", TokenizerKind::Json},
      {"sentencepiece", "hf://o/r/tokenizer.json", TokenizerKind::Json},
      {"sentencepiece", "hf://o/r/tokenizer.JSON", TokenizerKind::SentencePiece},
      {"sentencepiece", "json", TokenizerKind::SentencePiece},
      {"sentencepiece", ".json", TokenizerKind::Json},
      {"sentencepiece", "tokenizer.model", TokenizerKind::SentencePiece},
      {"sentencepiece", "hf://o/r/tokenizer.model@json", TokenizerKind::SentencePiece},
      {"sentencepiece", "a.model@x.json", TokenizerKind::SentencePiece},
      {"JSON", "tokenizer.model", TokenizerKind::SentencePiece},
      {"", "", TokenizerKind::SentencePiece},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokenizer_kind(c.kind, c.path), c.expected) << c.kind << " " << c.path;
}

// Exactly one info record is logged, under the tavi_voice::tokenizer target, naming the path as
// given.
TEST(LoadTokenizer, LoadsASentencePieceModelAndLogsTheConfiguredPath) {
  const std::string path = test::char_spm_model().string();
  test::CaptureLogger logs;
  auto tok = load_tokenizer("sentencepiece", path, test::kShippedPieces);
  ASSERT_TRUE(tok) << tok.error().to_string();
  EXPECT_TRUE(std::holds_alternative<TextTokenizer::SentencePiece>((*tok)->backend()));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "tavi_voice::tokenizer");
  EXPECT_EQ(records[0].message, "Loading sentencepiece tokenizer from " + path);
}

TEST(LoadTokenizer, HubPathsAreResolvedWithTheirRevisionAndLoggedAsWritten) {
  test::HubSandbox box;
  box.hub.add_hub_file("o/r", "v1", "tokenizer.model", test::read_text_file(test::char_spm_model()));
  const std::string configured = "hf://o/r/tokenizer.model@v1";
  test::CaptureLogger logs;
  auto tok = load_tokenizer("sentencepiece", configured, test::kShippedPieces);
  ASSERT_TRUE(tok) << tok.error().to_string();
  EXPECT_EQ(logs.messages(log::Level::Info),
            std::vector<std::string>{"Loading sentencepiece tokenizer from " + configured});
  auto ids = (*tok)->encode("Hello.");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 7u);
}

// A malformed hub path fails before any load. The resolver's message comes back as is, and no info
// line is logged.
TEST(LoadTokenizer, ResolveErrorsPassUnchanged) {
  test::CaptureLogger logs;
  auto tok = load_tokenizer("sentencepiece", "hf://only-two/parts", 4000);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().to_string(), "`hf://only-two/parts` should look like hf://<owner>/<repo>/<file>[@revision]");
  EXPECT_TRUE(logs.messages(log::Level::Info).empty());
}

// A piece count off by one in either direction is a one-message error. A missing file, checked at
// a matching 300, gives path then cause. Only the JSON cause text is fixed.
TEST(LoadTokenizer, SizeAndLoadFailures) {
  test::TempDir dir;
  const std::string model = test::unigram_spm_model().string();
  const std::string missing = dir.file("missing.model");
  struct Case {
    const char* kind;
    std::string path;
    std::uint64_t n_bins;
    std::vector<std::string> chain;  // an empty entry: any text
  };
  const Case cases[] = {
      {"sentencepiece", model, test::kUnigramPieces + 1,
       {"sentencepiece tokenizer has vocab size=300 but nbins=301 was specified"}},
      {"sentencepiece", model, test::kUnigramPieces - 1,
       {"sentencepiece tokenizer has vocab size=300 but nbins=299 was specified"}},
      {"sentencepiece", missing, 300, {"cannot load " + missing, ""}},
      {"json", dir.file("missing.json"), 300,
       {"cannot load " + dir.file("missing.json"), "No such file or directory (os error 2)"}},
  };
  for (const Case& c : cases) {
    auto tok = load_tokenizer(c.kind, c.path, c.n_bins);
    ASSERT_FALSE(tok) << c.path;
    const auto& chain = tok.error().chain();
    ASSERT_EQ(chain.size(), c.chain.size()) << tok.error().to_string();
    // Only non-empty expected entries are compared. The length check above already fixed the chain
    // size.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (!c.chain[i].empty()) {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
  }
}

TEST(LoadTokenizer, JsonKindLogsTheConfiguredPath) {
  test::TempDir dir;
  const std::string path = dir.file("tokenizer.json");
  test::CaptureLogger logs;
  // The file is never created. The info line still appears, so logging comes before the read, and
  // the failed result is ignored.
  ignore_result(load_tokenizer("tokenizers", path, 4000));
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"Loading tokenizers json from " + path});
}

}  // namespace
}  // namespace tavi_voice::tokenizer
