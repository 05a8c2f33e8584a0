/*
 * Implements each normalizer type as a small immutable class and builds the tree of them from
 * JSON. read_normalizer dispatches on the type name and reads that type's fields. For Sequence it
 * recurses, and the parts run in list order, each fed the previous part's output. A null value
 * yields no normalizer, but a null inside a Sequence list is refused. Every normalize call returns
 * a new string and leaves its input as it was.
 */
#include "src/tokenizer/json/normalizers.h"

#include <optional>
#include <vector>

#include "src/tokenizer/json/fields.h"
#include "src/tokenizer/json/precompiled.h"
#include "src/tokenizer/json/splits.h"
#include "src/tokenizer/json/unicode.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<const Normalizer>> parts) : parts_(std::move(parts)) {}
  Result<std::string> normalize(std::string_view text) const override {
    std::string out(text);
    // Each part sees the previous part's result, so order matters: a Lowercase placed before a
    // Replace means the pattern is matched against text that is already lowercased.
    for (const auto& part : parts_) out = TRY(part->normalize(out));
    return out;
  }

 private:
  std::vector<std::unique_ptr<const Normalizer>> parts_;
};

class Unicode final : public Normalizer {
 public:
  explicit Unicode(NormalForm form) : form_(form) {}
  Result<std::string> normalize(std::string_view text) const override { return tokfile::normalize(form_, text); }

 private:
  NormalForm form_;
};

class Lowercase final : public Normalizer {
 public:
  Result<std::string> normalize(std::string_view text) const override { return lowercase(text); }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Result<std::string> normalize(std::string_view text) const override {
    std::size_t begin = 0;
    if (left_) {
      // The scan walks characters, not bytes. The body decodes at next and breaks on the first
      // non-white-space character, which leaves begin at that character's start. Otherwise the
      // increment moves begin past the white space. Text that is all white space ends with begin
      // at text.size().
      for (std::size_t next = 0; begin < text.size(); begin = next)
        if (!utf8::is_white_space(*utf8::next(text, next))) break;
    }
    std::size_t end = text.size();
    if (right_) {
      std::optional<std::size_t> trailing;  // where the current run of white space began
      // The scan starts from begin, so text already stripped on the left is not rescanned.
      // trailing is cleared by any other character, so at the end it holds where the final
      // white-space run starts. Example: in "a b  " the runs start at 1 and 3, so trailing is 3
      // and the result is "a b".
      for (std::size_t pos = begin; pos < text.size();) {
        const std::size_t at = pos;
        if (!utf8::is_white_space(*utf8::next(text, pos)))
          trailing.reset();
        else if (!trailing)
          trailing = at;
      }
      end = trailing.value_or(text.size());
    }
    // end is never below begin: trailing, when set, is at or after begin, and all-blank text gives
    // an empty result either way.
    return std::string(text.substr(begin, end - begin));
  }

 private:
  bool left_, right_;
};

class StripAccents final : public Normalizer {
 public:
  Result<std::string> normalize(std::string_view text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Copies each code point that is_mark rejects and skips the others, re-encoding as UTF-8. The
    // output is never longer than the input, so reserving text.size() is enough.
    while (auto c = utf8::next(text, pos))
      if (!is_mark(*c)) utf8::append(out, *c);
    return out;
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Result<std::string> normalize(std::string_view text) const override {
    return pattern_.replace_all(text, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<std::string> normalize(std::string_view text) const override {
    // Empty text stays empty, so the prefix is never added on its own. Example: prefix "x" turns
    // "hi" into "xhi" but leaves "" as "".
    if (text.empty()) return std::string();
    return prefix_ + std::string(text);
  }

 private:
  std::string prefix_;
};

class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(PrecompiledMap map) : map_(std::move(map)) {}
  Result<std::string> normalize(std::string_view text) const override { return map_.normalize(text); }

 private:
  PrecompiledMap map_;
};

}  // namespace

Result<std::unique_ptr<const Normalizer>> read_normalizer(const json::Value& value) {
  // A null value means the file has no normalizer. Callers get an empty pointer and skip the step.
  if (value.is_null()) return std::unique_ptr<const Normalizer>();
  const std::string type = TRY(component_type(value, "normalizer"));
  const Fields f(value, fmt::format("normalizer {:?}", type));
  if (type == "Sequence") {
    const json::Value* list = TRY(f.array("normalizers"));
    std::vector<std::unique_ptr<const Normalizer>> parts;
    for (const json::Value& item : *list) {
      // Refused here because read_normalizer would return an empty pointer for null, and
      // Sequence::normalize calls every part without checking for one.
      if (item.is_null()) return fail(f.error("normalizers", "must not hold null"));
      parts.push_back(TRY(read_normalizer(item)));
    }
    return std::make_unique<const Sequence>(std::move(parts));
  }
  if (type == "NFC") return std::make_unique<const Unicode>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<const Unicode>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<const Unicode>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<const Unicode>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<const Lowercase>();
  if (type == "StripAccents") return std::make_unique<const StripAccents>();
  if (type == "Strip") {
    // Both sides default to true when their keys are absent.
    const bool left = TRY(f.boolean("strip_left", true));
    const bool right = TRY(f.boolean("strip_right", true));
    return std::make_unique<const Strip>(left, right);
  }
  if (type == "Replace") {
    const json::Value* pattern = TRY(f.object("pattern"));
    // f.what() names this normalizer, so errors from reading the pattern say which component they
    // came from.
    auto p = TRY(Pattern::read(*pattern, f.what()));
    return std::make_unique<const Replace>(std::move(p), TRY(f.string("content")));
  }
  if (type == "Prepend") return std::make_unique<const Prepend>(TRY(f.string("prepend")));
  if (type == "Precompiled") {
    // A decoding failure is reported against the precompiled_charsmap key, with the map's own
    // message appended.
    auto map = PrecompiledMap::from_base64(TRY(f.string("precompiled_charsmap")));
    if (!map) return fail(f.error("precompiled_charsmap", "is not a character map: " + map.error().to_string()));
    return std::make_unique<const Precompiled>(std::move(*map));
  }
  // Unknown types fail at load rather than being skipped, so the text is not normalized
  // differently from what the file describes.
  return failf("normalizer type {:?} is not supported", type);
}

}  // namespace tavi_voice::tokenizer::tokfile
