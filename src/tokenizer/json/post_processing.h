// What follows the model in an encode of one sequence: truncation, the
// post-processor (TemplateProcessing, Bert, Roberta, ByteLevel, Sequence; any
// other type is refused by name) with special tokens added, then padding.
//
// Built once from the file and immutable; safe from any thread.
//
//   auto post = TRY(read_post_processing(file));
//   TRY(post.apply(ids));  // truncated, framed and padded in place
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tavi_voice::tokenizer::tokfile {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many ids process() adds to one sequence.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(std::vector<std::uint32_t>& ids) const = 0;
};

enum class Direction { Left, Right };

struct Truncation {
  std::size_t max_length = 0;
  std::size_t stride = 0;
  Direction direction = Direction::Right;
  bool only_second = false;  // the "OnlySecond" strategy, which one sequence cannot meet
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: "BatchLongest", the sequence's own length
  std::optional<std::size_t> multiple;
  Direction direction = Direction::Right;
  std::uint32_t pad_id = 0;
};

class PostProcessing {
 public:
  // Truncates, adds the post-processor's tokens and pads, in that order.
  Result<void> apply(std::vector<std::uint32_t>& ids) const;

  std::unique_ptr<const PostProcessor> processor;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

// The "post_processor", "truncation" and "padding" members of a file.
Result<PostProcessing> read_post_processing(const json::Value& file);

}  // namespace tavi_voice::tokenizer::tokfile
