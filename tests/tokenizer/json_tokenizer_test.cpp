// Whole tokenizer files: added tokens, the vocabulary size, decoding, the
// post-processors with truncation and padding, a byte-level BPE file, and the
// files that must not load.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "src/tokenizer/json/pre_tokenizers.h"
#include "src/tokenizer/json_tokenizer.h"
#include "src/tokenizer/load_tokenizer.h"
#include "common/utf8.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"
#include "tests/tokenizer/tokenizer_test_util.h"

namespace tavi_voice::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;

// A character-level Unigram model: <unk> 0, a 1, b 2, blank 3, <s> 4, </s> 7.
constexpr const char* kCharModel =
    R"({"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["a",-1],["b",-1],[" ",-1],["<s>",-1],["x",-1],["y",-1],["</s>",-1]]})";

// Builds one added_tokens entry with every flag false. flags is spliced in just before the closing
// brace, so it must start with a comma. The doubled braces are literal braces in fmt.
std::string added_token(std::uint32_t id, const char* content, const char* flags = "") {
  return fmt::format(R"({{"id":{},"content":"{}","single_word":false,"lstrip":false,"rstrip":false,)"
                     R"("normalized":false,"special":false{}}})",
                     id, content, flags);
}

// A file over kCharModel; `added` is the text inside the added_tokens array.
std::string char_file(const std::string& added, const std::string& extra = "") {
  // extra is appended after the model inside the top-level object, so it must also start with a
  // comma, e.g. R"(,"decoder":{...})".
  return fmt::format(R"({{"version":"1.0","added_tokens":[{}],"model":{}{}}})", added, kCharModel, extra);
}

// Throws with the file text appended, so a failing case shows the JSON that did not load.
JsonTokenizer build(const std::string& file) {
  auto tok = JsonTokenizer::from_json(file);
  if (!tok) throw std::runtime_error(tok.error().to_string() + "\n" + file);
  return std::move(*tok);
}

// Unwraps the result or throws its error text, so the table tests can compare id lists directly.
Ids encode(const JsonTokenizer& tok, std::string_view text) {
  auto ids = tok.encode(text);
  if (!ids) throw std::runtime_error(ids.error().to_string());
  return *ids;
}

// Each case adds "[M]" as id 8 next to a special "<s>" at id 4. lstrip absorbs the blanks before
// the token and rstrip the blanks after it, so with lstrip "a  [M] b" gives a 1, [M] 8, blank 3, b
// 2. single_word matches only when the token is not glued to a word. Empty text gives no ids.
TEST(JsonAddedTokens, SplitOutWithTheirFlags) {
  struct Case {
    std::string token;  // the added token "[M]", id 8
    const char* text;
    Ids expected;
  };
  const auto m = [](const char* flags) { return added_token(8, "[M]", flags); };
  const Case cases[] = {
      {m(""), "a [M] b", {1, 3, 8, 3, 2}},
      {m(R"(,"lstrip":true)"), "a  [M] b", {1, 8, 3, 2}},
      {m(R"(,"rstrip":true)"), "a [M]  b", {1, 3, 8, 2}},
      {m(R"(,"lstrip":true,"rstrip":true)"), "a [M] b", {1, 8, 2}},
      {m(R"(,"single_word":true)"), "a [M] b", {1, 3, 8, 3, 2}},
      {m(R"(,"single_word":true)"), "a[M] b", {1, 0, 3, 2}},  // "[", "M", "]" fuse into one unknown
      {m(""), "[M][M]", {8, 8}},
      {m(""), "", {}},
  };
  for (const Case& c : cases) {
    // The flags repeat keys of added_token(); the reader keeps the last value.
    const JsonTokenizer tok = build(char_file(added_token(4, "<s>", R"(,"special":true)") + "," + c.token));
    EXPECT_EQ(encode(tok, c.text), c.expected) << c.token << " / " << c.text;
  }
}

// The Lowercase normalizer affects matching only for tokens marked normalized. The normalized "XY"
// is found in both "XY" and "xy". The raw "XY" matches only the original capitals, and in "axyb"
// the letters fall through to the model as x 5 and y 6.
TEST(JsonAddedTokens, NormalizedTokensMatchTheNormalizedText) {
  const std::string lower = R"(,"normalizer":{"type":"Lowercase"})";
  const JsonTokenizer normalized = build(char_file(added_token(9, "XY", R"(,"normalized":true)"), lower));
  EXPECT_EQ(encode(normalized, "aXYb"), (Ids{1, 9, 2}));
  EXPECT_EQ(encode(normalized, "axyb"), (Ids{1, 9, 2}));
  const JsonTokenizer raw = build(char_file(added_token(9, "XY"), lower));
  EXPECT_EQ(encode(raw, "aXYb"), (Ids{1, 9, 2}));
  EXPECT_EQ(encode(raw, "axyb"), (Ids{1, 5, 6, 2}));
}

// Contents already in the model, such as "<s>" and "</s>", leave the size at 8, whether or not
// they are special. Each new content adds one, so "[M]" and "[N]" give 10.
TEST(JsonAddedTokens, VocabularySizeCountsOnlyNewContents) {
  struct Case {
    std::string added;
    std::size_t size;
  };
  const Case cases[] = {
      {"", 8},
      {added_token(4, "<s>", R"(,"special":true)") + "," + added_token(7, "</s>", R"(,"special":true)"), 8},
      {added_token(4, "<s>") + "," + added_token(8, "[M]"), 9},
      {added_token(8, "[M]") + "," + added_token(9, "[N]"), 10},
  };
  for (const Case& c : cases) EXPECT_EQ(build(char_file(c.added)).vocab_size(), c.size) << c.added;
}

// The file holds 8 model pieces plus "[M]", 9 in all. n_bins of 8 or 10 is refused with a
// single-message chain. With kind "sentencepiece" the path still selects the JSON back-end.
TEST(JsonAddedTokens, SizeMustEqualNBins) {
  test::TempDir dir;
  const std::string path = dir.file("tokenizer.json");
  test::write_text_file(path, char_file(added_token(8, "[M]")));
  for (std::uint64_t n_bins : {8u, 10u}) {
    auto tok = load_tokenizer("tokenizers", path, n_bins);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().chain(),
              std::vector<std::string>{fmt::format("tokenizer has vocab size=9 but nbins={} was specified", n_bins)});
  }
  // Capturing starts only here, so the log check sees the lines of the successful load alone.
  test::CaptureLogger logs;
  auto tok = load_tokenizer("sentencepiece", path, 9);  // the ".json" ending decides
  ASSERT_TRUE(tok) << tok.error().to_string();
  EXPECT_TRUE(std::holds_alternative<TextTokenizer::Json>((*tok)->backend()));
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"Loading tokenizers json from " + path});
  EXPECT_EQ(*(*tok)->encode("a[M]"), (Ids{1, 8}));
}

// The Fuse decoder concatenates the token texts. Id 999 has no piece and the special "<s>" is
// dropped, but the non-special added "[M]" stays as text.
TEST(JsonDecode, SkipsUnknownIdsAndSpecialTokens) {
  const JsonTokenizer tok =
      build(char_file(added_token(4, "<s>", R"(,"special":true)") + "," + added_token(8, "[M]"),
                      R"(,"decoder":{"type":"Fuse"})"));
  struct Case {
    Ids ids;
    const char* text;
  };
  const Case cases[] = {
      {{1, 2}, "ab"},
      {{1, 999, 2}, "ab"},
      {{4, 1, 4, 2}, "ab"},
      {{1, 8, 2}, "a[M]b"},
      {{1, 3, 2}, "a b"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto text = tok.decode(c.ids);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

// Without a decoder each token's text is joined by one blank, added tokens included. A single id
// gives its text alone.
TEST(JsonDecode, WithoutADecoderTokensAreJoinedByOneBlank) {
  const JsonTokenizer tok = build(char_file(added_token(8, "[M]")));
  EXPECT_EQ(*tok.decode(Ids{1, 2}), "a b");
  EXPECT_EQ(*tok.decode(Ids{1, 8, 2}), "a [M] b");
  EXPECT_EQ(*tok.decode(Ids{5}), "x");
}

// single wraps one text as <s> A </s> (ids 4 and 7) and so adds two tokens. pair joins A and B
// with no special tokens. The truncation cases rely on that count of two.
constexpr const char* kTemplate =
    R"(,"post_processor":{"type":"TemplateProcessing",
        "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}],
        "pair":[{"Sequence":{"id":"A","type_id":0}},{"Sequence":{"id":"B","type_id":1}}],
        "special_tokens":{"<s>":{"id":"<s>","ids":[4],"tokens":["<s>"]},"</s>":{"id":"</s>","ids":[7],"tokens":["</s>"]}}})";

// Every case uses the char file with special "<s>" 4 and "</s>" 7, plus one post-processor,
// truncation or padding setting, and checks the ids for one text.
TEST(JsonPostProcessing, Table) {
  const std::string specials =
      added_token(4, "<s>", R"(,"special":true)") + "," + added_token(7, "</s>", R"(,"special":true)");
  const std::string bos_only =
      R"(,"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}}],
          "special_tokens":{"<s>":{"id":"<s>","ids":[4],"tokens":["<s>"]}}})";
  const std::string bert = R"(,"post_processor":{"type":"BertProcessing","sep":["</s>",7],"cls":["<s>",4]})";
  const std::string roberta =
      R"(,"post_processor":{"type":"RobertaProcessing","sep":["</s>",7],"cls":["<s>",4],"trim_offsets":true,"add_prefix_space":false})";
  // Expected to give the same ids as BertProcessing alone, so the ByteLevel step leaves these ids
  // unchanged.
  const std::string sequence =
      R"(,"post_processor":{"type":"Sequence","processors":[{"type":"ByteLevel","trim_offsets":true},)"
      R"({"type":"BertProcessing","sep":["</s>",7],"cls":["<s>",4]}]})";
  const auto truncation = [](const char* t) { return fmt::format(R"(,"truncation":{})", t); };
  const auto padding = [](const char* p) { return fmt::format(R"(,"padding":{})", p); };
  struct Case {
    std::string extra;
    const char* text;
    Ids expected;
  };
  // Truncation reserves room for the template's two tokens. Right to 3 keeps one content id (4, 1,
  // 7), Left to 4 drops from the front (4, 2, 5, 7), and 2 keeps none (4, 7). Fixed 6 pads with
  // 9s, and Fixed 2 neither pads nor cuts the 4 ids. BatchLongest on one text pads only when
  // pad_to_multiple_of 3 rounds 4 up to 6. Truncation to 3 runs before padding to 5.
  const Case cases[] = {
      {"", "ab", {1, 2}},
      {"", "", {}},
      {bos_only, "ab", {4, 1, 2}},
      {bos_only, "", {4}},
      {kTemplate, "ab", {4, 1, 2, 7}},
      {kTemplate, "", {4, 7}},
      {bert, "ab", {4, 1, 2, 7}},
      {roberta, "ab", {4, 1, 2, 7}},
      {sequence, "ab", {4, 1, 2, 7}},
      {kTemplate + truncation(R"({"direction":"Right","max_length":3,"strategy":"LongestFirst","stride":0})"),
       "abx", {4, 1, 7}},
      {kTemplate + truncation(R"({"direction":"Left","max_length":4,"strategy":"LongestFirst","stride":0})"),
       "abx", {4, 2, 5, 7}},
      {kTemplate + truncation(R"({"direction":"Right","max_length":2,"strategy":"LongestFirst","stride":0})"),
       "abx", {4, 7}},
      {truncation(R"({"direction":"Right","max_length":5,"strategy":"LongestFirst","stride":0})"), "abx", {1, 2, 5}},
      {kTemplate + padding(R"({"strategy":{"Fixed":6},"direction":"Right","pad_to_multiple_of":null,"pad_id":9,"pad_type_id":0,"pad_token":"[PAD]"})"),
       "ab", {4, 1, 2, 7, 9, 9}},
      {kTemplate + padding(R"({"strategy":{"Fixed":6},"direction":"Left","pad_id":9})"), "ab",
       {9, 9, 4, 1, 2, 7}},
      {kTemplate + padding(R"({"strategy":{"Fixed":2},"direction":"Right","pad_id":9})"), "ab", {4, 1, 2, 7}},
      {kTemplate + padding(R"({"strategy":"BatchLongest","direction":"Right","pad_id":9})"), "ab", {4, 1, 2, 7}},
      {kTemplate + padding(R"({"strategy":"BatchLongest","pad_to_multiple_of":3,"direction":"Right","pad_id":9})"),
       "ab", {4, 1, 2, 7, 9, 9}},
      {kTemplate + truncation(R"({"direction":"Right","max_length":3,"strategy":"LongestFirst","stride":0})") +
           padding(R"({"strategy":{"Fixed":5},"direction":"Right","pad_id":9})"),
       "abx", {4, 1, 7, 9, 9}},
  };
  for (const Case& c : cases) {
    const JsonTokenizer tok = build(char_file(specials, c.extra));
    EXPECT_EQ(encode(tok, c.text), c.expected) << c.extra << " / " << c.text;
  }
}

// A single text has no second sequence for OnlySecond to cut. "ab" already fits max_length 2 and
// encodes, but "abx" needs cutting and fails at encode time. A max_length below the template's two
// added tokens is refused when the file loads.
TEST(JsonPostProcessing, TruncationThatCannotBeMetIsAnError) {
  const std::string specials = added_token(4, "<s>", R"(,"special":true)");
  const JsonTokenizer second = build(char_file(
      specials, R"(,"truncation":{"direction":"Right","max_length":2,"strategy":"OnlySecond","stride":0})"));
  EXPECT_EQ(encode(second, "ab"), (Ids{1, 2}));
  auto ids = second.encode("abx");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().chain(), std::vector<std::string>{"truncation error: second sequence not provided"});

  auto bad = JsonTokenizer::from_json(
      char_file(specials, std::string(kTemplate) +
                              R"(,"truncation":{"direction":"Right","max_length":1,"strategy":"LongestFirst","stride":0})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "truncation: \"max_length\" 1 is less than the 2 tokens the post_processor adds");
}

// A byte-level BPE file: each byte's character is its own id, plus four merges.
std::string byte_level_file() {
  // Gives each byte b the id b through its byte-level character, so ids 0 to 255 equal byte
  // values. Four merged pieces take ids 256 to 259, and the merges list builds them.
  json::Value vocab = json::Value::object();
  for (int b = 0; b < 256; ++b) {
    std::string c;
    utf8::append(c, tokfile::byte_level_char(static_cast<unsigned char>(b)));
    vocab[c] = b;
  }
  vocab["ll"] = 256;
  vocab["llo"] = 257;
  vocab["\u0120w"] = 258;
  vocab["\u00C3\u00A9"] = 259;
  const json::Value file{
      {"version", "1.0"},
      {"added_tokens", json::Value::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}, {"use_regex", true}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", json::Value::array({"l l", "ll o", "\u0120 w", "\u00C3 \u00A9"})}}},
  };
  return json::write(file);
}

// 260 is 256 byte pieces plus the four merges. The first accented character's two bytes merge into
// 259, "llo" into 257 by way of "ll", and blank plus w into 258. The second accented character has
// no merge and stays as byte ids 0xC3 and 0xB6.
TEST(JsonByteLevelBpe, RoundTripsAccentedText) {
  const JsonTokenizer tok = build(byte_level_file());
  EXPECT_EQ(tok.vocab_size(), 260u);
  const Ids ids = encode(tok, "h\u00E9llo w\u00F6rld");
  EXPECT_EQ(ids, (Ids{'h', 259, 257, 258, 0xC3, 0xB6, 'r', 'l', 'd'}));
  auto text = tok.decode(ids);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "h\u00E9llo w\u00F6rld");
  // A lone continuation byte decodes to the replacement character, not to invalid UTF-8.
  EXPECT_EQ(*tok.decode(Ids{'a', 0xB6}), "a\uFFFD");
  // A cut-short sequence is one replacement character, however many bytes it has.
  EXPECT_EQ(*tok.decode(Ids{0xE2, 0x82, 'A'}), "\uFFFDA");
}

// Four threads each encode and decode the same text 50 times through one const tokenizer. Any
// failure or differing result increments the atomic counter, which must stay zero.
TEST(JsonByteLevelBpe, ConcurrentCallsAgree) {
  const JsonTokenizer tok = build(byte_level_file());
  const std::string text = "h\u00E9llo w\u00F6rld, it's  a test 123";
  const Ids expected = encode(tok, text);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto ids = tok.encode(text);
        // Short-circuiting runs decode only after encode succeeded and matched.
        if (!ids || *ids != expected || *tok.decode(*ids) != text) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A byte that is never valid in UTF-8 makes encoding fail with a single-message chain.
TEST(JsonTokenizerFile, InvalidUtf8TextIsAnError) {
  const JsonTokenizer tok = build(char_file(""));
  auto ids = tok.encode("a\xFF");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().chain(), std::vector<std::string>{"the text is not valid UTF-8"});
}

// Every text goes to the same path. Each failure chain is "cannot load <path>" followed by the
// cause: unsupported types name their section and type, and parse errors give a line and column.
// An empty cause marks a text that must load.
TEST(JsonTokenizerFile, FilesThatMustNotLoad) {
  test::TempDir dir;
  const std::string path = dir.file("tokenizer.json");
  struct Case {
    std::string text;
    std::string cause;
  };
  const std::string good = char_file("");
  const Case cases[] = {
      {char_file("", R"(,"normalizer":{"type":"Sequence","normalizers":[{"type":"Nmt"}]})"),
       R"(normalizer type "Nmt" is not supported)"},
      {char_file("", R"(,"pre_tokenizer":{"type":"UnicodeScripts"})"),
       R"(pre_tokenizer type "UnicodeScripts" is not supported)"},
      {char_file("", R"(,"post_processor":{"type":"Mystery"})"), R"(post_processor type "Mystery" is not supported)"},
      {char_file("", R"(,"decoder":{"type":"CTC","pad_token":"<pad>"})"), R"(decoder type "CTC" is not supported)"},
      {R"({"model":{"type":"BPE","dropout":0.25,"vocab":{"a":0},"merges":[]}})",
       R"(model "BPE": "dropout" 0.25 is not supported: only null is)"},
      {R"({"model":{"type":"Unigram","vocab":[["a",0]]},"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}}],"special_tokens":{}}})",
       R"(post_processor "TemplateProcessing": "special_tokens" has no ids for the special token "<s>")"},
      {good + " x", "trailing characters at line 1 column " + std::to_string(good.size() + 2)},
      {good + "\n\t ", ""},
      {"[1, 2]", "a tokenizer file must hold one JSON object"},
      {"{}", "the file has no model"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    test::write_text_file(path, c.text);
    // 8 is the char model's size with no added tokens, so the good file passes the size check.
    auto tok = load_json_tokenizer(path, 8);
    if (c.cause.empty()) {
      EXPECT_TRUE(tok) << tok.error().to_string();
      continue;
    }
    ASSERT_FALSE(tok) << c.text;
    EXPECT_EQ(tok.error().chain(), (std::vector<std::string>{"cannot load " + path, c.cause}));
  }
}

}  // namespace
}  // namespace tavi_voice::tokenizer
