/*
 * Implements each pre-tokenizer type and builds them from JSON. Every type works through
 * split_each, which maps each piece to byte ranges and carries at_origin only to a sub-piece that
 * starts at byte 0 of a piece that had it. Metaspace and ByteLevel first rewrite the piece text
 * and then split it. ByteLevel then maps every byte of the resulting pieces to a character with
 * byte_level_char, and byte_level_byte reverses that mapping. read_pre_tokenizer dispatches on the
 * type name and recurses for Sequence, whose parts run in order on one shared piece list.
 */
#include "src/tokenizer/json/pre_tokenizers.h"

#include <array>
#include <optional>

#include "src/tokenizer/json/fields.h"
#include "src/tokenizer/json/splits.h"
#include "src/tokenizer/json/unicode.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

// Replaces every piece with the pieces `cut` makes of it.
template <typename Cut>
Result<void> split_each(std::vector<Piece>& pieces, Cut cut) {
  // Builds a new list rather than editing in place, because one piece may become several pieces or
  // none. The ranges index piece.text as it stands after cut returns, so a cut that rewrites the
  // text must return ranges into the new text.
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& piece : pieces) {
    std::vector<Range> ranges = TRY(cut(piece));
    for (const Range& r : ranges)
      out.push_back({piece.text.substr(r.begin, r.end - r.begin), piece.at_origin && r.begin == 0});
  }
  pieces = std::move(out);
  return {};
}

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<const PreTokenizer>> parts) : parts_(std::move(parts)) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    // Every part works on the whole list, splitting further what the earlier parts produced.
    for (const auto& part : parts_) TRY(part->pre_tokenize(pieces));
    return {};
  }

 private:
  std::vector<std::unique_ptr<const PreTokenizer>> parts_;
};

enum class PrependScheme { Always, First, Never };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    utf8::append(rep_, replacement);
  }
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](Piece& piece) -> Result<std::vector<Range>> {
      std::string text;
      text.reserve(piece.text.size() + rep_.size());
      // Only ASCII spaces are replaced, byte by byte; other white space stays as it is. Bytes of
      // multibyte UTF-8 characters are never equal to ' ', so such characters pass through intact.
      for (char c : piece.text) {
        if (c == ' ')
          text += rep_;
        else
          text += c;
      }
      // No second marker is added when the text already starts with one. First prepends only to
      // the piece at the origin, and Never prepends to none. Example: with Always, "hello world"
      // becomes marker+"hello"+marker+"world", and an empty piece becomes just the marker.
      const bool prepend = !text.starts_with(rep_) &&
                           (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && piece.at_origin));
      if (prepend) text.insert(0, rep_);
      piece.text = std::move(text);
      // With split off, the rewritten piece is kept whole.
      if (!split_) return std::vector<Range>{{0, piece.text.size()}};
      return split_ranges(char_matches(piece.text, [&](char32_t c) { return c == replacement_; }),
                          SplitBehavior::MergedWithNext);
    });
  }

 private:
  char32_t replacement_;
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

// Splits at the characters of a class, with a behaviour.
template <typename Pred>
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(Pred pred, SplitBehavior behavior) : pred_(pred), behavior_(behavior) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& piece) -> Result<std::vector<Range>> {
      // Splits each piece at the code points the predicate accepts, placing them according to the
      // behavior.
      return split_ranges(char_matches(piece.text, pred_), behavior_);
    });
  }

 private:
  Pred pred_;
  SplitBehavior behavior_;
};

template <typename Pred>
std::unique_ptr<const PreTokenizer> char_split(Pred pred, SplitBehavior behavior) {
  return std::make_unique<const CharSplit<Pred>>(pred, behavior);
}

class RegexSplit final : public PreTokenizer {
 public:
  RegexSplit(Regex re, SplitBehavior behavior, bool invert)
      : re_(std::move(re)), behavior_(behavior), invert_(invert) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& piece) -> Result<std::vector<Range>> {
      // find_all runs on each piece separately, so a match never spans two pieces.
      auto matches = TRY(re_.find_all(piece.text));
      return split_ranges(marks_from_matches(piece.text, matches), behavior_, invert_);
    });
  }

 private:
  Regex re_;
  SplitBehavior behavior_;
  bool invert_;
};

class PatternSplit final : public PreTokenizer {
 public:
  PatternSplit(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& piece) -> Result<std::vector<Range>> {
      // An error from find aborts the whole pre_tokenize call.
      return split_ranges(TRY(pattern_.find(piece.text)), behavior_, invert_);
    });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// The split of byte-level files: contractions, letters, digits, other
// characters each with an optional leading blank, and runs of white space.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Regex> re) : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    TRY(split_each(pieces, [&](Piece& piece) -> Result<std::vector<Range>> {
      // The space is added to every piece that lacks one, not only the first piece. It goes in
      // before the regex runs, so " ?\p{L}+" attaches it to the first word.
      if (add_prefix_space_ && !piece.text.starts_with(' ')) piece.text.insert(piece.text.begin(), ' ');
      // With use_regex false each piece is kept whole, but it is still byte-mapped below.
      if (!re_) return std::vector<Range>{{0, piece.text.size()}};
      auto matches = TRY(re_->find_all(piece.text));
      return split_ranges(marks_from_matches(piece.text, matches), SplitBehavior::Isolated);
    }));
    // The mapping runs after splitting, so the regex sees real spaces and letters. Each byte of a
    // multibyte character is mapped on its own.
    for (Piece& piece : pieces) {
      std::string mapped;
      // Mapped characters stay at or below U+0143, which takes at most two UTF-8 bytes, so
      // doubling the size is an upper bound.
      mapped.reserve(piece.text.size() * 2);
      for (unsigned char b : piece.text) utf8::append(mapped, byte_level_char(b));
      piece.text = std::move(mapped);
    }
    return {};
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> re_;
};

Result<std::unique_ptr<const PreTokenizer>> read_metaspace(const Fields& f) {
  // The replacement defaults to U+2581 when absent.
  const char32_t replacement = TRY(f.character("replacement", U'\u2581'));
  const auto add_prefix_space = TRY(f.optional_boolean("add_prefix_space"));
  const auto scheme_name = TRY(f.optional_string("prepend_scheme"));
  PrependScheme scheme = PrependScheme::Always;
  if (scheme_name) {
    if (*scheme_name == "always")
      scheme = PrependScheme::Always;
    else if (*scheme_name == "first")
      scheme = PrependScheme::First;
    else if (*scheme_name == "never")
      scheme = PrependScheme::Never;
    else
      return fail(f.error("prepend_scheme", fmt::format("{:?} is not supported", *scheme_name)));
  }
  // The old form says only add_prefix_space; false means never prepending.
  if (add_prefix_space == false) {
    // The optional compares equal to false only when the key is present and false. An absent or
    // true add_prefix_space leaves the scheme as read, with Always as the default. A false value
    // with no prepend_scheme means Never, and a false value with "always" or "first" fails.
    if (scheme_name && scheme != PrependScheme::Never)
      return fail(f.error("add_prefix_space", "false contradicts the prepend_scheme"));
    scheme = PrependScheme::Never;
  }
  // split defaults to true.
  const bool split = TRY(f.boolean("split", true));
  return std::make_unique<const Metaspace>(replacement, scheme, split);
}

}  // namespace

char32_t byte_level_char(unsigned char byte) {
  // Built once, on the first call. Printable bytes map to themselves, and the others take 256, 257
  // and so on, in byte order. Example: 0x41 maps to U+0041, 0x00 maps to U+0100 and 0x01 maps to
  // U+0101.
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      // The three ranges hold 94 + 12 + 82 = 188 bytes, which leaves 68 to be numbered from 256
      // up.
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t[b] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table[byte];
}

std::optional<unsigned char> byte_level_byte(char32_t c) {
  // 68 bytes are not printable: the characters run up to U+0143.
  static const std::array<int, 256 + 68> inverse = [] {
    std::array<int, 256 + 68> t;
    t.fill(-1);
    // Slots not hit stay -1. So a character below 256 that stands for no byte, such as U+0000,
    // returns nullopt, as does anything past the table.
    for (int b = 0; b < 256; ++b) t[byte_level_char(static_cast<unsigned char>(b))] = b;
    return t;
  }();
  // The size check comes first, so the index always stays inside the table.
  if (c >= inverse.size() || inverse[c] < 0) return std::nullopt;
  return static_cast<unsigned char>(inverse[c]);
}

Result<std::unique_ptr<const PreTokenizer>> read_pre_tokenizer(const json::Value& value) {
  // Null means no pre-tokenizer, and callers skip the step.
  if (value.is_null()) return std::unique_ptr<const PreTokenizer>();
  const std::string type = TRY(component_type(value, "pre_tokenizer"));
  const Fields f(value, fmt::format("pre_tokenizer {:?}", type));
  if (type == "Sequence") {
    const json::Value* list = TRY(f.array("pretokenizers"));
    std::vector<std::unique_ptr<const PreTokenizer>> parts;
    for (const json::Value& item : *list) {
      // Refused because read_pre_tokenizer returns an empty pointer for null, and Sequence calls
      // every part without checking for one.
      if (item.is_null()) return fail(f.error("pretokenizers", "must not hold null"));
      parts.push_back(TRY(read_pre_tokenizer(item)));
    }
    return std::make_unique<const Sequence>(std::move(parts));
  }
  if (type == "Metaspace") return read_metaspace(f);
  if (type == "Whitespace") {
    // The pattern matches runs of word characters and runs of other non-space characters, so white
    // space only ever lies between matches.
    auto re = TRY(Regex::compile(R"(\w+|[^\w\s]+)"));
    return std::make_unique<const RegexSplit>(std::move(re), SplitBehavior::Removed, /*invert=*/true);
  }
  if (type == "WhitespaceSplit") return char_split([](char32_t c) { return utf8::is_white_space(c); }, SplitBehavior::Removed);
  if (type == "Punctuation") {
    const auto name = TRY(f.optional_string("behavior"));
    // The behavior defaults to Isolated when absent. An unknown name fails with split_behavior's
    // own message.
    auto behavior = name ? split_behavior(*name) : Result<SplitBehavior>(SplitBehavior::Isolated);
    if (!behavior) return fail(f.error("behavior", behavior.error().to_string()));
    return char_split([](char32_t c) { return is_punctuation(c); }, *behavior);
  }
  if (type == "Digits") {
    // Defaults to false, which chooses Contiguous; true chooses Isolated.
    const bool individual = TRY(f.boolean("individual_digits", false));
    return char_split([](char32_t c) { return is_numeric(c); },
                      individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  if (type == "Split") {
    const json::Value* pattern = TRY(f.object("pattern"));
    auto p = TRY(Pattern::read(*pattern, f.what()));
    // Unlike Punctuation, Split requires a behavior. invert defaults to false.
    auto behavior = split_behavior(TRY(f.string("behavior")));
    if (!behavior) return fail(f.error("behavior", behavior.error().to_string()));
    const bool invert = TRY(f.boolean("invert", false));
    return std::make_unique<const PatternSplit>(std::move(p), *behavior, invert);
  }
  if (type == "ByteLevel") {
    const bool add_prefix_space = TRY(f.boolean("add_prefix_space", true));
    const bool use_regex = TRY(f.boolean("use_regex", true));
    std::optional<Regex> re;
    // The regex is compiled once at load. With use_regex false, re stays empty and pieces are only
    // byte-mapped.
    if (use_regex) re = TRY(Regex::compile(kByteLevelPattern));
    return std::make_unique<const ByteLevel>(add_prefix_space, std::move(re));
  }
  // Unknown types fail at load rather than being skipped.
  return failf("pre_tokenizer type {:?} is not supported", type);
}

}  // namespace tavi_voice::tokenizer::tokfile
