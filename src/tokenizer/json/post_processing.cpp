/*
 * Loads and applies everything that follows the model for one sequence. read_post_processing reads
 * the post_processor, truncation and padding members and treats a missing member like null. At
 * load it also checks that max_length leaves room for the ids the processor adds. apply then
 * truncates the model's ids so the framed result fits max_length, runs the processor, and pads.
 * TemplateProcessing, Bert and Roberta all become one Frame of fixed ids placed before and after
 * the sequence.
 */
#include "src/tokenizer/json/post_processing.h"

#include <map>
#include <string>

#include "src/tokenizer/json/fields.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<const PostProcessor>> parts) : parts_(std::move(parts)) {}
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    // A Sequence adds the sum of what its parts add, so truncation reserves room for all of them
    // together.
    for (const auto& p : parts_) n += p->added_tokens();
    return n;
  }
  void process(std::vector<std::uint32_t>& ids) const override {
    // Parts run in list order, each one framing the previous part's result.
    for (const auto& p : parts_) p->process(ids);
  }

 private:
  std::vector<std::unique_ptr<const PostProcessor>> parts_;
};

// Ids before and after the sequence: TemplateProcessing, Bert and Roberta.
class Frame final : public PostProcessor {
 public:
  Frame(std::vector<std::uint32_t> before, std::vector<std::uint32_t> after, bool has_sequence)
      : before_(std::move(before)), after_(std::move(after)), has_sequence_(has_sequence) {}
  std::size_t added_tokens() const override { return before_.size() + after_.size(); }
  void process(std::vector<std::uint32_t>& ids) const override {
    std::vector<std::uint32_t> out(before_);
    // Without a sequence, the input ids are dropped and only the special ids remain. Example:
    // before {1}, after {2} and ids {7, 8} give {1, 7, 8, 2}.
    if (has_sequence_) out.insert(out.end(), ids.begin(), ids.end());
    out.insert(out.end(), after_.begin(), after_.end());
    ids = std::move(out);
  }

 private:
  std::vector<std::uint32_t> before_, after_;
  bool has_sequence_;
};

// ByteLevel only trims offsets, which are not kept.
class Identity final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(std::vector<std::uint32_t>&) const override {}
};

// A ["token", id] pair of Bert and Roberta.
Result<std::uint32_t> pair_id(const Fields& f, std::string_view key) {
  const json::Value* v = f.get(key);
  // Requires exactly two entries, a string and an id that as_id accepts. Only the id is kept; the
  // token text is not looked up.
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string() || !as_id((*v)[1]))
    return fail(f.error(key, "must be a [\"token\", id] pair"));
  return *as_id((*v)[1]);
}

Result<std::unique_ptr<const PostProcessor>> read_template(const Fields& f) {
  const json::Value* single = TRY(f.array("single"));
  // special_tokens may be absent, in which case any SpecialToken entry fails below.
  const json::Value* specials = f.get("special_tokens");
  if (specials && !specials->is_object()) return fail(f.error("special_tokens", "must be an object"));
  std::vector<std::uint32_t> before, after;
  bool seen_sequence = false;
  for (const json::Value& piece : *single) {
    // Each entry must be an object with exactly one key, and that key is the entry's kind.
    if (!piece.is_object() || piece.size() != 1)
      return fail(f.error("single", "entries must be {\"SpecialToken\": ...} or {\"Sequence\": ...}"));
    const auto only = piece.begin();
    const std::string& kind = only.key();
    const json::Value& body = only.value();
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
      return fail(f.error("single", fmt::format("a {:?} entry must have an \"id\" text", kind)));
    const std::string id = body["id"].get<std::string>();
    if (kind == "Sequence") {
      // Only sequence "A" fits when one sequence is encoded, so any other id, such as "B", fails.
      if (id != "A") return fail(f.error("single", fmt::format("sequence {:?} has no place in one sequence", id)));
      if (seen_sequence) return fail(f.error("single", "holds the sequence twice"));
      seen_sequence = true;
    } else if (kind == "SpecialToken") {
      const json::Value* special = nullptr;
      if (specials) {
        auto it = specials->find(id);
        if (it != specials->end()) special = &*it;
      }
      if (!special || !special->is_object() || !special->contains("ids") || !(*special)["ids"].is_array())
        return fail(f.error("special_tokens", fmt::format("has no ids for the special token {:?}", id)));
      for (const json::Value& v : (*special)["ids"]) {
        auto n = as_id(v);
        if (!n) return fail(f.error("special_tokens", fmt::format("ids of {:?} must be token ids", id)));
        (seen_sequence ? after : before).push_back(*n);
      }
    } else {
      return fail(f.error("single", fmt::format("entry kind {:?} is not supported", kind)));
    }
  }
  // When seen_sequence is false, the Frame drops the model's ids and emits only the special ids.
  return std::make_unique<const Frame>(std::move(before), std::move(after), seen_sequence);
}

Result<std::unique_ptr<const PostProcessor>> read_processor(const json::Value& value) {
  // Null means no post-processor, and apply then skips that step.
  if (value.is_null()) return std::unique_ptr<const PostProcessor>();
  const std::string type = TRY(component_type(value, "post_processor"));
  const Fields f(value, fmt::format("post_processor {:?}", type));
  if (type == "Sequence") {
    const json::Value* list = TRY(f.array("processors"));
    std::vector<std::unique_ptr<const PostProcessor>> parts;
    for (const json::Value& item : *list) {
      if (item.is_null()) return fail(f.error("processors", "must not hold null"));
      parts.push_back(TRY(read_processor(item)));
    }
    return std::make_unique<const Sequence>(std::move(parts));
  }
  if (type == "TemplateProcessing") return read_template(f);
  // All four names read the same cls and sep pairs and build a Frame of one id on each side, so
  // added_tokens is 2.
  if (type == "Bert" || type == "BertProcessing" || type == "Roberta" || type == "RobertaProcessing") {
    const std::uint32_t cls = TRY(pair_id(f, "cls"));
    const std::uint32_t sep = TRY(pair_id(f, "sep"));
    return std::make_unique<const Frame>(std::vector<std::uint32_t>{cls}, std::vector<std::uint32_t>{sep}, true);
  }
  if (type == "ByteLevel") return std::make_unique<const Identity>();
  return failf("post_processor type {:?} is not supported", type);
}

Result<Direction> direction(const Fields& f) {
  const auto name = TRY(f.optional_string("direction"));
  // A missing direction means Right.
  if (!name || *name == "Right") return Direction::Right;
  if (*name == "Left") return Direction::Left;
  return fail(f.error("direction", fmt::format("{:?} is not supported", *name)));
}

Result<std::optional<Truncation>> read_truncation(const json::Value& value) {
  if (value.is_null()) return std::optional<Truncation>();
  if (!value.is_object()) return fail("truncation must be an object or null");
  const Fields f(value, "truncation");
  Truncation t;
  t.max_length = TRY(f.count("max_length"));
  // A missing stride is 0.
  t.stride = TRY(f.optional_count("stride")).value_or(0);
  t.direction = TRY(direction(f));
  const auto strategy = TRY(f.optional_string("strategy"));
  if (strategy && *strategy != "LongestFirst" && *strategy != "OnlyFirst" && *strategy != "OnlySecond")
    return fail(f.error("strategy", fmt::format("{:?} is not supported", *strategy)));
  // Comparing an empty optional with a string is false, so only an explicit "OnlySecond" sets
  // only_second. LongestFirst and OnlyFirst act the same for one sequence.
  t.only_second = strategy == "OnlySecond";
  return std::optional<Truncation>(t);
}

Result<std::optional<Padding>> read_padding(const json::Value& value) {
  if (value.is_null()) return std::optional<Padding>();
  if (!value.is_object()) return fail("padding must be an object or null");
  const Fields f(value, "padding");
  Padding p;
  const json::Value* strategy = f.get("strategy");
  // {"Fixed": n} sets the fixed length, read with as_id. A "BatchLongest" string or a missing
  // strategy leaves fixed empty, so padding then only rounds up to pad_to_multiple_of. Anything
  // else fails.
  if (strategy && strategy->is_object() && strategy->size() == 1 && strategy->contains("Fixed")) {
    const auto size = as_id((*strategy)["Fixed"]);
    if (!size) return fail(f.error("strategy", "\"Fixed\" must be a length"));
    p.fixed = *size;
  } else if (strategy && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
    return fail(f.error("strategy", "must be \"BatchLongest\" or {\"Fixed\": length}"));
  }
  p.multiple = TRY(f.optional_count("pad_to_multiple_of"));
  p.direction = TRY(direction(f));
  // pad_id is 0 when the key is absent; a present key must hold a valid id.
  p.pad_id = f.get("pad_id") ? TRY(f.id("pad_id")) : 0;
  return std::optional<Padding>(p);
}

}  // namespace

Result<void> PostProcessing::apply(std::vector<std::uint32_t>& ids) const {
  if (truncation) {
    const std::size_t added = processor ? processor->added_tokens() : 0;
    // The subtraction cannot wrap, because read_post_processing refuses a max_length below added.
    // Example: max_length 8 with a Bert frame (2 added) leaves max 6.
    const std::size_t max = truncation->max_length - added;  // checked at load
    if (ids.size() > max) {
      // OnlySecond fails only when ids actually have to be cut; shorter input passes untouched.
      if (truncation->only_second) return fail("truncation error: second sequence not provided");
      // With max 0 the stride check is skipped and every model id is cut. The stride is only
      // checked here; a single window is kept.
      if (max > 0 && truncation->stride >= max)
        return failf("truncation error: stride {} must be less than the length {} left after the special tokens",
                     truncation->stride, max);
      // Right keeps the first max ids and Left keeps the last max. Example: 8 ids with max 6 lose
      // the last two or the first two.
      if (truncation->direction == Direction::Right)
        ids.resize(max);
      else
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max));
    }
  }
  if (processor) processor->process(ids);
  if (padding) {
    // The target is the fixed length or the current length, rounded up to the multiple. Example: 7
    // ids with multiple 4 give target 8 and one pad id; fixed 10 with multiple 4 gives 12. A
    // multiple of 0 is skipped, which avoids a modulo by zero.
    std::size_t target = padding->fixed.value_or(ids.size());
    if (padding->multiple && *padding->multiple > 0 && target % *padding->multiple != 0)
      target += *padding->multiple - target % *padding->multiple;
    // A sequence already at or past the target is left alone; padding never shortens it.
    if (ids.size() < target) {
      const std::size_t n = target - ids.size();
      if (padding->direction == Direction::Right)
        ids.insert(ids.end(), n, padding->pad_id);
      else
        ids.insert(ids.begin(), n, padding->pad_id);
    }
  }
  return {};
}

Result<PostProcessing> read_post_processing(const json::Value& file) {
  PostProcessing out;
  // Looks a top-level key up without inserting it. A shared static null stands for a missing key,
  // so each reader treats absent and null alike.
  const auto member = [&](const char* key) -> const json::Value& {
    static const json::Value null;
    auto it = file.find(key);
    return it == file.end() ? null : *it;
  };
  out.processor = TRY(read_processor(member("post_processor")));
  out.truncation = TRY(read_truncation(member("truncation")));
  out.padding = TRY(read_padding(member("padding")));
  // Checked once at load so that apply can subtract added from max_length without underflow.
  if (out.truncation) {
    const std::size_t added = out.processor ? out.processor->added_tokens() : 0;
    if (out.truncation->max_length < added)
      return failf("truncation: \"max_length\" {} is less than the {} tokens the post_processor adds",
                   out.truncation->max_length, added);
  }
  return out;
}

}  // namespace tavi_voice::tokenizer::tokfile
