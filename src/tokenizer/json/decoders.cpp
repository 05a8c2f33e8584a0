/*
 * Builds the decoder a tokenizer file names and runs it over token texts: read_decoder picks a
 * class by the "type" member, reads its fields and, for Sequence, builds each part recursively.
 * Every decoder takes the whole token list by value and returns a new list, so Sequence hands each
 * part's output to the next part and stops at the first error. Most decoders rewrite each token
 * and keep the count; ByteFallback may change the count, and Fuse and ByteLevel collapse the list
 * into one string. Once built, the objects hold only their settings.
 */
#include "src/tokenizer/json/decoders.h"

#include "src/tokenizer/json/fields.h"
#include "src/tokenizer/json/pre_tokenizers.h"
#include "src/tokenizer/json/splits.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

// Replaces non-overlapping matches from left to right into a new string; for example, "aaa" with
// "aa" replaced by "b" gives "ba". An empty `from` returns early, since find would keep matching
// at the same position and the loop would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t last = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out += to;
    last = at + from.size();
  }
  out.append(s, last);
  s = std::move(out);
}

class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<const Decoder>> parts) : parts_(std::move(parts)) {}
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    for (const auto& part : parts_) tokens = TRY(part->decode_chain(std::move(tokens)));
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<const Decoder>> parts_;
};

class Metaspace final : public Decoder {
 public:
  Metaspace(char32_t replacement, bool prepends) : replacement_(replacement), prepends_(prepends) {}
  // With the default replacement U+2581 and prepends set, the tokens "▁Hey" and "▁there" become
  // "Hey" and " there"; without prepends, the first token also gets a leading blank.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      std::size_t pos = 0;
      while (auto c = utf8::next(tokens[i], pos)) {
        if (*c != replacement_)
          utf8::append(out, *c);
        else if (!(i == 0 && prepends_))  // the first token loses its replacement characters
          out += ' ';
      }
      tokens[i] = std::move(out);
    }
    return tokens;
  }

 private:
  char32_t replacement_;
  bool prepends_;
};

// "<0x41>" and the like: the byte it names, when it names one.
std::optional<unsigned char> byte_token(std::string_view token) {
  // Only the exact six-byte form "<0xHH>" counts; a '+' in the first digit slot is dropped, so
  // "<0x+F>" reads as the single digit F, which is 15.
  if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return std::nullopt;
  std::string_view digits = token.substr(3, 2);
  if (digits[0] == '+') digits.remove_prefix(1);
  unsigned value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<unsigned char>(value);
}

class ByteFallback final : public Decoder {
 public:
  // Runs of consecutive byte tokens are gathered and released as one piece before the next plain
  // token and again at the end, so the order of pieces is kept.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    const auto flush = [&] {
      if (bytes.empty()) return;
      // A run that is valid UTF-8 becomes one piece; otherwise each of its bytes becomes one
      // U+FFFD, so "<0xFF>" followed by "a" gives U+FFFD and "a".
      if (utf8::is_valid(bytes)) {
        out.push_back(bytes);
      } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back("\uFFFD");
      }
      bytes.clear();
    };
    for (std::string& token : tokens) {
      if (auto b = byte_token(token)) {
        bytes += static_cast<char>(*b);
        continue;
      }
      flush();
      out.push_back(std::move(token));
    }
    flush();
    return out;
  }
};

class Fuse final : public Decoder {
 public:
  // An empty list yields one empty string.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    return std::vector<std::string>{std::move(all)};
  }
};

class Strip final : public Decoder {
 public:
  Strip(char32_t content, std::uint64_t start, std::uint64_t stop) : content_(content), start_(start), stop_(stop) {}
  // Counts are in characters, not bytes: at most start_ leading and stop_ trailing copies of
  // content_ are removed. For example, content ' ' with start 1 and stop 0 turns "  a" into " a".
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    for (std::string& token : tokens) {
      std::vector<char32_t> chars;
      for (std::size_t pos = 0; auto c = utf8::next(token, pos);) chars.push_back(*c);
      std::size_t begin = 0;
      while (begin < chars.size() && begin < start_ && chars[begin] == content_) ++begin;
      std::size_t end = chars.size();
      while (end > begin && chars.size() - end < stop_ && chars[end - 1] == content_) --end;
      std::string out;
      for (std::size_t i = begin; i < end; ++i) utf8::append(out, chars[i]);
      token = std::move(out);
    }
    return tokens;
  }

 private:
  char32_t content_;
  std::uint64_t start_, stop_;
};

class Replace final : public Decoder {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    // A failing replacement ends the decode with that error.
    for (std::string& token : tokens) token = TRY(pattern_.replace_all(token, content_));
    return tokens;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// The blanks a word-piece decode leaves before punctuation and contractions.
std::string cleanup(std::string s) {
  // The rules run in order, each over the whole string; for example, "it 's" becomes "it's" and "
  // do not" becomes " don't".
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},     {" ?", "?"},     {" !", "!"},           {" ,", ","},     {" ' ", "'"},    {" n't", "n't"},
      {" 'm", "'m"},   {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (const auto& [from, to] : kRules) replace_all(s, from, to);
  return s;
}

class WordPiece final : public Decoder {
 public:
  WordPiece(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  // The first token is kept as it is; each later token either loses the prefix and joins the token
  // before it, or gets a leading blank. For example, "un", "##aff", "able" become "un", "aff", "
  // able". Cleanup sees one token at a time.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      if (i != 0) {
        if (token.starts_with(prefix_))
          token.erase(0, prefix_.size());
        else
          token.insert(token.begin(), ' ');
      }
      if (cleanup_) token = cleanup(std::move(token));
    }
    return tokens;
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class Bpe final : public Decoder {
 public:
  explicit Bpe(std::string suffix) : suffix_(std::move(suffix)) {}
  // Each suffix becomes a blank, except in the last token, where it is removed: "hel", "lo</w>",
  // "world</w>" become "hel", "lo ", "world". An empty suffix leaves the tokens unchanged.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    return tokens;
  }

 private:
  std::string suffix_;
};

class ByteLevel final : public Decoder {
 public:
  // Maps every token's characters back to bytes through byte_level_byte and joins the bytes of all
  // tokens before utf8::lossy makes them the single returned piece, so a character whose bytes
  // span tokens is rejoined.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    std::string bytes;
    for (const std::string& token : tokens) {
      std::string mapped;
      bool all = true;
      for (std::size_t pos = 0; auto c = utf8::next(token, pos);) {
        auto b = byte_level_byte(*c);
        if (!b) {
          all = false;
          break;
        }
        mapped += static_cast<char>(*b);
      }
      // A token with a character outside the byte map passes as it is.
      bytes += all ? mapped : token;
    }
    return std::vector<std::string>{utf8::lossy(bytes)};
  }
};

}  // namespace

Result<std::unique_ptr<const Decoder>> read_decoder(const json::Value& value) {
  // A null value means no decoder: the result is a null pointer, not an error.
  if (value.is_null()) return std::unique_ptr<const Decoder>();
  const std::string type = TRY(component_type(value, "decoder"));
  const Fields f(value, fmt::format("decoder {:?}", type));
  if (type == "Sequence") {
    const json::Value* list = TRY(f.array("decoders"));
    std::vector<std::unique_ptr<const Decoder>> parts;
    for (const json::Value& item : *list) {
      // A null inside a Sequence is refused rather than skipped.
      if (item.is_null()) return fail(f.error("decoders", "must not hold null"));
      parts.push_back(TRY(read_decoder(item)));
    }
    return std::make_unique<const Sequence>(std::move(parts));
  }
  if (type == "Metaspace") {
    const char32_t replacement = TRY(f.character("replacement", U'\u2581'));
    const auto add_prefix_space = TRY(f.optional_boolean("add_prefix_space"));
    const auto scheme = TRY(f.optional_string("prepend_scheme"));
    if (scheme && *scheme != "always" && *scheme != "first" && *scheme != "never")
      return fail(f.error("prepend_scheme", fmt::format("{:?} is not supported", *scheme)));
    // Every accepted scheme except "never" prepends, and so does an absent scheme; an explicit
    // add_prefix_space of false then overrides it, so scheme "first" with add_prefix_space false
    // gives no prepending.
    bool prepends = scheme ? *scheme != "never" : true;
    if (add_prefix_space == false) prepends = false;
    return std::make_unique<const Metaspace>(replacement, prepends);
  }
  if (type == "ByteFallback") return std::make_unique<const ByteFallback>();
  if (type == "Fuse") return std::make_unique<const Fuse>();
  if (type == "Strip") {
    const char32_t content = TRY(f.character("content", U' '));
    // Both start and stop are required.
    return std::make_unique<const Strip>(content, TRY(f.count("start")), TRY(f.count("stop")));
  }
  if (type == "Replace") {
    const json::Value* pattern = TRY(f.object("pattern"));
    auto p = TRY(Pattern::read(*pattern, f.what()));
    return std::make_unique<const Replace>(std::move(p), TRY(f.string("content")));
  }
  if (type == "WordPiece") {
    auto prefix = TRY(f.optional_string("prefix"));
    // The prefix defaults to "##" and cleanup to true.
    return std::make_unique<const WordPiece>(prefix.value_or("##"), TRY(f.boolean("cleanup", true)));
  }
  if (type == "BPEDecoder") {
    auto suffix = TRY(f.optional_string("suffix"));
    return std::make_unique<const Bpe>(suffix.value_or("</w>"));
  }
  if (type == "ByteLevel") return std::make_unique<const ByteLevel>();
  // Any other type fails, and the message names it.
  return failf("decoder type {:?} is not supported", type);
}

}  // namespace tavi_voice::tokenizer::tokfile
