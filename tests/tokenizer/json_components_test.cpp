// The components of tokenizer files one by one: normalizers, pre-tokenizers,
// models and decoders, each read from a tiny JSON text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "src/tokenizer/json/decoders.h"
#include "src/tokenizer/json/models.h"
#include "src/tokenizer/json/normalizers.h"
#include "src/tokenizer/json/pre_tokenizers.h"

namespace tavi_voice::tokenizer::tokfile {
namespace {

// Throws with the offending JSON text, so a typo in a test literal names the literal that caused
// it.
json::Value parse(std::string_view text) {
  auto v = json::parse(text, json::kNestingLimit);
  if (!v) throw std::runtime_error("bad test JSON: " + v.error().to_string() + "\n" + std::string(text));
  return std::move(*v);
}

// Lowercase maps U+0130 to "i" plus U+0307 and turns U+03A3 into a plain sigma. StripAccents
// removes only combining marks, so precomposed U+00E9 survives unless NFKD runs first, as in the
// Sequence case. The "\\s+" pattern matches U+000B and U+0085. Prepend leaves an empty text empty.
TEST(JsonNormalizers, Table) {
  struct Case {
    const char* json;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"type":"NFC"})", "e\u0301", "\u00E9"},
      {R"({"type":"NFD"})", "\u00E9", "e\u0301"},
      {R"({"type":"NFKC"})", "\uFB01", "fi"},
      {R"({"type":"NFKD"})", "\uFB01\u00E9", "fie\u0301"},
      {R"({"type":"Lowercase"})", "\u00C0B \u03A3 \u0130", "\u00E0b \u03C3 i\u0307"},
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", " \t a b \u3000", "a b"},
      {R"({"type":"Strip","strip_left":true,"strip_right":false})", "  a ", "a "},
      {R"({"type":"Strip","strip_left":false,"strip_right":true})", "  a ", "  a"},
      {R"({"type":"Strip"})", "   ", ""},
      {R"({"type":"StripAccents"})", "e\u0301a\u00E9", "ea\u00E9"},
      {R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})", "a b  c", "a\u2581b\u2581\u2581c"},
      {R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "})", "a   b  c d", "a b c d"},
      {R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":"_"})", "a\u000Bb\u0085c", "a_b_c"},
      {R"({"type":"Replace","pattern":{"Regex":"[^\\S ]"},"content":""})", "a\tb c", "ab c"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "ab", "\u2581ab"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "", ""},
      {R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"StripAccents"},{"type":"Lowercase"}]})",
       "Cr\u00E8me", "creme"},
  };
  for (const Case& c : cases) {
    auto n = read_normalizer(parse(c.json));
    ASSERT_TRUE(n) << c.json << ": " << n.error().to_string();
    // Besides success, the result must hold a normalizer object, because normalize is called
    // through it on the next line.
    ASSERT_TRUE(*n);
    auto out = (*n)->normalize(c.input);
    ASSERT_TRUE(out) << c.json;
    EXPECT_EQ(*out, c.expected) << c.json;
  }
}

// Each case starts from one piece holding the whole input. With "a-b--c", Removed drops each "-",
// and MergedWithPrevious and MergedWithNext attach each "-" to one side. Contiguous keeps "--" as
// one piece. Invert keeps the matches instead of the gaps. Metaspace "never" leaves the first word
// unmarked, and a leading blank gives one marker, not two. ByteLevel maps a blank to U+0120 and
// the bytes of "é" to U+00C3 U+00A9. A blank before a blank becomes a piece of its own.
TEST(JsonPreTokenizers, Table) {
  struct Case {
    const char* json;
    const char* input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"type":"Whitespace"})", "Hey friend!  How are you?!?", {"Hey", "friend", "!", "How", "are", "you", "?!?"}},
      {R"({"type":"WhitespaceSplit"})", "Hey friend!  How", {"Hey", "friend!", "How"}},
      {R"({"type":"Punctuation"})", "Hey, friend!?", {"Hey", ",", " friend", "!", "?"}},
      {R"({"type":"Punctuation","behavior":"Contiguous"})", "Hey, friend!?", {"Hey", ",", " friend", "!?"}},
      {R"({"type":"Digits","individual_digits":false})", "Call 123 now", {"Call ", "123", " now"}},
      {R"({"type":"Digits","individual_digits":true})", "Call 123", {"Call ", "1", "2", "3"}},
      {R"({"type":"Split","pattern":{"String":" "},"behavior":"Removed","invert":false})", "a b  c", {"a", "b", "c"}},
      {R"({"type":"Split","pattern":{"Regex":"\\d+"},"behavior":"Isolated","invert":false})", "a12b3",
       {"a", "12", "b", "3"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious","invert":false})", "a-b--c",
       {"a-", "b-", "-", "c"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext","invert":false})", "a-b--c",
       {"a", "-b", "-", "-c"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous","invert":false})", "a-b--c",
       {"a", "-", "b", "--", "c"}},
      {R"({"type":"Split","pattern":{"Regex":"\\w+"},"behavior":"Removed","invert":true})", "hi, you", {"hi", "you"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})", "Hey friend",
       {"\u2581Hey", "\u2581friend"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":false})", "Hey friend",
       {"\u2581Hey\u2581friend"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never","split":true})", "Hey friend",
       {"Hey", "\u2581friend"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})", " Hey",
       {"\u2581Hey"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true})", "Hey friend",
       {"\u2581Hey", "\u2581friend"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":false})", "Hey friend",
       {"Hey", "\u2581friend"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})", "Hello world",
       {"Hello", "\u0120world"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})", "I'm  ok",
       {"I", "'m", "\u0120", "\u0120ok"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})", "Hello", {"\u0120Hello"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})", "a b\u00E9", {"a\u0120b\u00C3\u00A9"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
       "ab12 c3", {"ab", "1", "2", "c", "3"}},
  };
  for (const Case& c : cases) {
    auto p = read_pre_tokenizer(parse(c.json));
    ASSERT_TRUE(p) << c.json << ": " << p.error().to_string();
    // The flag on the first piece is true. The Metaspace "first" test shows that a piece with a
    // false flag gets no prefix.
    std::vector<Piece> pieces{{c.input, true}};
    auto ok = (*p)->pre_tokenize(pieces);
    ASSERT_TRUE(ok) << c.json << ": " << ok.error().to_string();
    std::vector<std::string> texts;
    for (const Piece& piece : pieces) texts.push_back(piece.text);
    EXPECT_EQ(texts, c.expected) << c.json;
  }
}

TEST(JsonPreTokenizers, MetaspaceFirstPrependsOnlyAtTheStartOfTheText) {
  auto p = read_pre_tokenizer(parse(R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true})"));
  ASSERT_TRUE(p);
  // The second piece has a false flag and stays "again", while the first is prefixed and split at
  // its blank.
  std::vector<Piece> pieces{{"Hey you", true}, {"again", false}};
  ASSERT_TRUE((*p)->pre_tokenize(pieces));
  std::vector<std::string> texts;
  for (const Piece& piece : pieces) texts.push_back(piece.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"\u2581Hey", "\u2581you", "again"}));
}

// Every byte must round-trip through its character. A blank is not the image of any byte, because
// it maps to U+0120, so byte_level_byte refuses U' '. It refuses U+0144 as well.
TEST(JsonPreTokenizers, ByteLevelCharactersMapBothWays) {
  for (int b = 0; b < 256; ++b) {
    const char32_t c = byte_level_char(static_cast<unsigned char>(b));
    EXPECT_EQ(byte_level_byte(c), b);
  }
  EXPECT_EQ(byte_level_char(' '), U'\u0120');
  EXPECT_EQ(byte_level_char('a'), U'a');
  EXPECT_FALSE(byte_level_byte(U' '));
  EXPECT_FALSE(byte_level_byte(U'\u0144'));
}

// Expected ids are ignored when error is set, and the case then only has to fail.
struct ModelCase {
  const char* json;
  const char* input;
  std::vector<std::uint32_t> expected;  // empty with `error`: an error
  bool error = false;
};

// Reading the model must succeed in every case. Only tokenize may fail, and only where the case
// expects it.
void run_model_cases(std::span<const ModelCase> cases) {
  for (const ModelCase& c : cases) {
    auto m = read_model(parse(c.json));
    ASSERT_TRUE(m) << c.json << ": " << m.error().to_string();
    std::vector<std::uint32_t> ids;
    auto ok = (*m)->tokenize(c.input, ids);
    if (c.error) {
      EXPECT_FALSE(ok) << c.json << " " << c.input;
      continue;
    }
    ASSERT_TRUE(ok) << c.json << " " << c.input << ": " << ok.error().to_string();
    EXPECT_EQ(ids, c.expected) << c.json << " " << c.input;
  }
}

// Merges are ranked by order. bc_first builds "bc" before "a b" can apply, so "abc" gives [a, bc].
// ab_first gives [ab, c]. Without an unk_token the unknown "d" is dropped before merging, so "adb"
// still merges to "ab". fuse_unk joins the two unknowns of "abdd" into one. Byte fallback splits
// "é" into <0xC3><0xA9>. The euro sign's bytes have no pieces, so it becomes one <unk>.
// ignore_merges takes a whole word found in the vocabulary directly, so "abc" gives 3 rather than
// [ab, c].
TEST(JsonModels, Bpe) {
  constexpr const char* kVocab = R"("vocab":{"a":0,"b":1,"c":2,"ab":3,"abc":4,"<unk>":5,"bc":6})";
  const std::string text_merges = fmt::format(R"({{"type":"BPE",{},"merges":["a b","ab c"]}})", kVocab);
  const std::string pair_merges = fmt::format(R"({{"type":"BPE",{},"merges":[["a","b"],["ab","c"]]}})", kVocab);
  const std::string bc_first = fmt::format(R"({{"type":"BPE",{},"merges":["b c","a b"]}})", kVocab);
  const std::string ab_first = fmt::format(R"({{"type":"BPE",{},"merges":["a b","b c"]}})", kVocab);
  const std::string unk = fmt::format(R"({{"type":"BPE",{},"merges":["a b"],"unk_token":"<unk>"}})", kVocab);
  const std::string fused =
      fmt::format(R"({{"type":"BPE",{},"merges":["a b"],"unk_token":"<unk>","fuse_unk":true}})", kVocab);
  // The unk_token is not in the vocabulary, so the unknown "x" can only fail at tokenize.
  const std::string missing_unk = R"({"type":"BPE","vocab":{"a":0},"merges":[],"unk_token":"<unk>"})";
  const char* prefix =
      R"({"type":"BPE","vocab":{"a":0,"##b":1,"ab":2},"merges":["a ##b"],"continuing_subword_prefix":"##"})";
  const char* suffix =
      R"({"type":"BPE","vocab":{"a":0,"b</w>":1,"ab</w>":2},"merges":["a b</w>"],"end_of_word_suffix":"</w>"})";
  const char* bytes =
      R"({"type":"BPE","vocab":{"a":0,"<0xC3>":1,"<0xA9>":2,"<unk>":3},"merges":[],"unk_token":"<unk>","byte_fallback":true})";
  const char* ignore =
      R"({"type":"BPE","vocab":{"a":0,"b":1,"c":2,"abc":3,"ab":4},"merges":["a b"],"ignore_merges":true})";
  const char* use_merges =
      R"({"type":"BPE","vocab":{"a":0,"b":1,"c":2,"abc":3,"ab":4},"merges":["a b"],"ignore_merges":false})";
  const ModelCase cases[] = {
      {text_merges.c_str(), "abc", {4}},
      {pair_merges.c_str(), "abc", {4}},
      {bc_first.c_str(), "abc", {0, 6}},
      {ab_first.c_str(), "abc", {3, 2}},
      {text_merges.c_str(), "adb", {3}},  // no unknown token: "d" is dropped
      {unk.c_str(), "abdd", {3, 5, 5}},
      {fused.c_str(), "abdd", {3, 5}},
      {missing_unk.c_str(), "ax", {}, true},
      {prefix, "ab", {2}},
      {suffix, "ab", {2}},
      {bytes, "a\u00E9", {0, 1, 2}},
      {bytes, "a\u20AC", {0, 3}},
      {ignore, "abc", {3}},
      {use_merges, "abc", {4, 2}},
      {text_merges.c_str(), "", {}},
  };
  run_model_cases(cases);
}

// WordPiece matches the longest vocabulary piece from the left, with "##" before pieces that are
// not first. "unaffable" gives un, ##aff, ##able. "unknown" stops partway, so the whole word
// becomes [UNK], as does any word over max_input_chars_per_word (9 > 5). WordLevel looks up whole
// words. With no unknown piece available, both kinds fail rather than drop the word.
TEST(JsonModels, WordPieceAndWordLevel) {
  const char* wordpiece =
      R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,
          "vocab":{"[UNK]":0,"un":1,"##aff":2,"##able":3,"aff":4}})";
  const char* short_words =
      R"({"type":"WordPiece","unk_token":"[UNK]","max_input_chars_per_word":5,"vocab":{"[UNK]":0,"un":1,"##aff":2,"##able":3}})";
  const char* no_unk = R"({"type":"WordPiece","vocab":{"a":0}})";
  const char* wordlevel = R"({"type":"WordLevel","vocab":{"<unk>":0,"hello":1},"unk_token":"<unk>"})";
  const char* wordlevel_no_unk = R"({"type":"WordLevel","vocab":{"hello":1},"unk_token":"<unk>"})";
  const ModelCase cases[] = {
      {wordpiece, "unaffable", {1, 2, 3}},
      {wordpiece, "affable", {4, 3}},
      {wordpiece, "unknown", {0}},
      {short_words, "unaffable", {0}},
      {no_unk, "b", {}, true},
      {wordlevel, "hello", {1}},
      {wordlevel, "bye", {0}},
      {wordlevel_no_unk, "bye", {}, true},
  };
  run_model_cases(cases);
}

// Unigram picks the segmentation with the highest total score. "ab" scores -1.5 as one piece
// against -2 as a and b, so it gives 3. A run of unknown characters gives a single unk_id. With
// byte_fallback, "é" becomes its two byte pieces. Without unk_id, an unknown character is an
// error.
TEST(JsonModels, Unigram) {
  constexpr const char* kVocab =
      R"([["<unk>",0],["a",-1],["b",-1],["ab",-1.5],["<0xC3>",-5],["<0xA9>",-5]])";
  const std::string plain = fmt::format(R"({{"type":"Unigram","unk_id":0,"vocab":{}}})", kVocab);
  const std::string bytes = fmt::format(R"({{"type":"Unigram","unk_id":0,"byte_fallback":true,"vocab":{}}})", kVocab);
  const std::string no_unk = fmt::format(R"({{"type":"Unigram","vocab":{}}})", kVocab);
  const ModelCase cases[] = {
      {plain.c_str(), "ab", {3}},
      {plain.c_str(), "ba", {2, 1}},
      {plain.c_str(), "a\u00E9b", {1, 0, 2}},
      {plain.c_str(), "a\u00E9\u00E9b", {1, 0, 2}},  // a run of unknowns is one token
      {bytes.c_str(), "\u00E9", {4, 5}},
      {bytes.c_str(), "\u00E9\u00E9", {4, 5, 4, 5}},
      {bytes.c_str(), "\u20AC", {0}},  // its bytes have no pieces
      {no_unk.c_str(), "a\u00E9", {}, true},
      {plain.c_str(), "", {}},
  };
  run_model_cases(cases);
}

// Each message is prefixed with the model type and the field at fault. The "é" case shows the
// prefix check counts characters, not bytes: its two bytes exceed the one-byte "#", yet it is
// refused as too short.
TEST(JsonModels, RefusedAtRead) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"type":"BPE","dropout":0.1,"vocab":{},"merges":[]})",
       R"(model "BPE": "dropout" 0.1 is not supported: only null is)"},
      {R"({"type":"BPE","vocab":{"a":0},"merges":["a b"]})",
       R"(model "BPE": "merges" merge of "a" and "b" names a token outside the vocabulary)"},
      {R"({"type":"BPE","vocab":{"a":0},"merges":["a"]})",
       R"(model "BPE": "merges" entry "a" is not two tokens split by one blank)"},
      // The right part's continuing-word prefix is dropped: it must be whole.
      {R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"],"continuing_subword_prefix":"##"})",
       R"(model "BPE": "merges" token "b" is too short for the continuing-word prefix)"},
      {R"({"type":"BPE","vocab":{"a":0,"\u00e9":1},"merges":["a \u00e9"],"continuing_subword_prefix":"#"})",
       "model \"BPE\": \"merges\" token \"\u00e9\" is too short for the continuing-word prefix"},
      {R"({"type":"Unigram","vocab":[]})", R"(model "Unigram": "vocab" is empty)"},
      {R"({"type":"Unigram","unk_id":3,"vocab":[["a",0]]})", R"(model "Unigram": "unk_id" is past the vocabulary)"},
      {R"({"type":"Unigram","vocab":[["a","x"]]})", R"(model "Unigram": "vocab" entries must be [piece, score] pairs)"},
      {R"({"type":"WordLevel","vocab":{"a":-1}})", R"(model "WordLevel": "vocab" entry "a" must be a token id)"},
      {R"({"type":"Mystery"})", R"(model type "Mystery" is not supported)"},
      {R"({"vocab":{}})", R"(model has no "type")"},
  };
  for (const Case& c : cases) {
    auto m = read_model(parse(c.json));
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().to_string(), c.message);
  }
}

// Metaspace "always" drops the blank its first marker makes, and "never" keeps it. ByteFallback
// turns an incomplete byte run into U+FFFD. Strip removes up to one blank at each end of every
// token. In the Sequence case the fused text " Hey é" loses its single leading blank. WordPiece
// cleanup removes the blank before punctuation and contractions. BPEDecoder turns the suffix into
// a word break. ByteLevel maps U+00C3 U+00B6 back to "ö".
TEST(JsonDecoders, Table) {
  struct Case {
    const char* json;
    std::vector<std::string> tokens;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})",
       {"\u2581Hey", "\u2581friend"}, "Hey friend"},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true})", {"\u2581Hey", "\u2581friend"},
       "Hey friend"},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never"})", {"\u2581Hey", "\u2581friend"},
       " Hey friend"},
      {R"({"type":"ByteFallback"})", {"<0xC3>", "<0xA9>", "a"}, "\u00E9a"},
      {R"({"type":"ByteFallback"})", {"<0xC3>", "a", "<0x41>"}, "\uFFFDaA"},
      {R"({"type":"Fuse"})", {"a", "b"}, "ab"},
      {R"({"type":"Strip","content":" ","start":1,"stop":1})", {" a ", "  b", " "}, "a b"},
      {R"({"type":"Replace","pattern":{"String":"\u2581"},"content":" "})", {"\u2581a", "\u2581b"}, " a b"},
      {R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},
          {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})",
       {"\u2581Hey", "\u2581", "<0xC3>", "<0xA9>"}, "Hey \u00E9"},
      {R"({"type":"WordPiece","prefix":"##","cleanup":true})", {"un", "##aff", "##able", ",", "it", "'s"},
       "unaffable, it's"},
      {R"({"type":"WordPiece","prefix":"##","cleanup":false})", {"un", "##aff", ",", "it"}, "unaff , it"},
      {R"({"type":"BPEDecoder","suffix":"</w>"})", {"hel", "lo</w>", "wor", "ld</w>"}, "hello world"},
      {R"({"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true})",
       {"Hello", "\u0120w", "\u00C3\u00B6rld"}, "Hello w\u00F6rld"},
  };
  for (const Case& c : cases) {
    auto d = read_decoder(parse(c.json));
    ASSERT_TRUE(d) << c.json << ": " << d.error().to_string();
    // decode_chain returns one string per token, and the expected text is their plain
    // concatenation.
    auto pieces = (*d)->decode_chain(c.tokens);
    ASSERT_TRUE(pieces) << c.json;
    std::string text;
    for (const auto& p : *pieces) text += p;
    EXPECT_EQ(text, c.expected) << c.json;
  }
}

// Types the reader does not handle are refused with the component kind and the type name. A bad
// regular expression is refused when the normalizer is read, so later normalize calls never see
// it.
TEST(JsonComponents, UnsupportedTypesAreRefusedByName) {
  auto n = read_normalizer(parse(R"({"type":"BertNormalizer","clean_text":true})"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), R"(normalizer type "BertNormalizer" is not supported)");
  auto p = read_pre_tokenizer(parse(R"({"type":"BertPreTokenizer"})"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), R"(pre_tokenizer type "BertPreTokenizer" is not supported)");
  auto d = read_decoder(parse(R"({"type":"CTC"})"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), R"(decoder type "CTC" is not supported)");
  auto r = read_normalizer(parse(R"({"type":"Replace","pattern":{"Regex":"(unclosed"},"content":""})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(R"(normalizer "Replace": invalid regular expression "(unclosed")"))
      << r.error().to_string();
}

// Each string trips a different check: the length is not a multiple of 4, a character is outside
// base64 (offsets count from zero), the header, the trie size, an empty trie, and replacements
// that are not UTF-8. Every problem is wrapped in one fixed prefix naming the normalizer and its
// field.
TEST(JsonNormalizers, MalformedCharacterMapsAreRefused) {
  struct Case {
    const char* charsmap;
    const char* problem;
  };
  const Case cases[] = {
      {"AAAA", "the character map is shorter than its header"},
      {"AAA", "the character map is not base64: its length is not a multiple of 4"},
      {"AA!A", "the character map is not base64: it holds \"!\" at offset 2"},
      {"EAAAAAAAAAA=", "the character map's trie size 16 does not fit its 8 bytes"},
      {"AAAAAAAAAAA=", "the character map's trie is empty"},
      {"BAAAAAAAAAD/", "the character map's replacements are not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto n = read_normalizer(parse(fmt::format(R"({{"type":"Precompiled","precompiled_charsmap":"{}"}})", c.charsmap)));
    ASSERT_FALSE(n) << c.charsmap;
    EXPECT_EQ(n.error().to_string(),
              fmt::format(R"(normalizer "Precompiled": "precompiled_charsmap" is not a character map: {})", c.problem));
  }
}

}  // namespace
}  // namespace tavi_voice::tokenizer::tokfile
