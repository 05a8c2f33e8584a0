// SafetensorsFile: the engine's small safetensors reader over positioned
// reads. It reads a file's header into an index of named entries, then reads
// single entries range by range. Nothing is ever memory-mapped and the file
// is never held open between calls: each read opens it anew by path.
//
// Only regular files are read. A FIFO, device or directory put in the place of
// a checked path is refused at once (opened non-blocking, so the refusal
// cannot hang on a FIFO without a writer).
//
// The header goes through the safetensors rules of tensor/safetensors.h (the
// same rules as a mapped weight file): its length is bounded by the file's
// size and by the caller's limit before anything is sized from it, and every
// entry's range lies inside the data section, has the length of its shape
// and dtype, and the ranges tile the data. A buffer too large for memory is
// an error naming the file.
//
// Ownership: a SafetensorsFile is a plain value (path, data start, index)
// owned by its user. Thread-safety: const methods may run on any threads at
// once; they share nothing but the path.
//
//   auto file = TRY(SafetensorsFile::open(path, kVoiceFileRules));
//   const SafetensorsEntry* e = file.find("transformer.layers.0.self_attn/cache");
//   std::vector<std::byte> bytes = TRY(file.read_entry("transformer.layers.0.self_attn/cache"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "tensor/safetensors.h"

namespace tavi_voice::model {

using tensor::SafetensorsEntry;
using tensor::short_read_error;

// A voice-state file's header lists a few entries per layer: a few KB. The
// limit leaves room for large metadata and costs nothing to read.
inline constexpr std::uint64_t kMaxVoiceFileHeader = 1 << 20;
// Voice-state files: the header limit above; a dtype the format does not
// define is kept, for the voice reader to refuse in its own words.
inline constexpr tensor::SafetensorsRules kVoiceFileRules{.max_header_bytes = kMaxVoiceFileHeader,
                                                          .refuse_unknown_dtypes = false};
// Weight files: the format's own limit and dtypes.
inline constexpr tensor::SafetensorsRules kWeightFileRules{};

class SafetensorsFile {
 public:
  // Reads the 8-byte header length N and the N-byte JSON header of `path`
  // and checks them by `rules`. Failures:
  //   - the file cannot be opened or is not a regular file: "cannot open
  //     <path>" with the OS error as cause;
  //   - the file ends before 8 bytes, or before 8 + N bytes: the short-read
  //     error (kind UnexpectedEof), without context;
  //   - malformed JSON, a value other than an object, trailing text, nesting
  //     past the reader's limit: "<path> is not a safetensors file", caused by
  //     the reader's message with its line and column;
  //   - an entry (any member but "__metadata__") without a string "dtype", a
  //     "shape" of non-negative integers and "data_offsets" starting with two
  //     non-negative integers: "bad entry <name> in <path>";
  //   - N over the rules' limit, an entry's range outside the data or not of
  //     its shape's length, an unknown dtype the rules refuse, overlapping
  //     ranges, bytes no entry accounts for: "<path> is not a safetensors
  //     file", caused by the rule's message;
  //   - a read error: the OS error, without context.
  static Result<SafetensorsFile> open(const std::string& path, const tensor::SafetensorsRules& rules);

  const std::string& path() const { return path_; }
  // 8 + N: the file offset of the data section.
  std::uint64_t data_start() const { return data_start_; }
  // Entry name to entry; iteration order has no meaning.
  const std::unordered_map<std::string, SafetensorsEntry>& entries() const { return entries_; }
  // The entry of that name, or nullptr.
  const SafetensorsEntry* find(std::string_view name) const;

  // The end - start bytes of the data section from `start`. Opens the file by
  // path for this call. Refuses end < start and an end past the data section
  // (of the file as it is now) before allocating; a buffer that does not fit
  // in memory is "<path> is too large: ..."; a file that shrank meanwhile
  // gives the short-read error.
  Result<std::vector<std::byte>> read_bytes(std::uint64_t start, std::uint64_t end) const;
  // The bytes of the entry `name`: "no tensor <name>" when it is absent; the
  // range checks of read_bytes, with messages that name the entry.
  Result<std::vector<std::byte>> read_entry(std::string_view name) const;
  // At most the first `limit` bytes of the entry `name`, after checking its
  // whole range as read_entry does.
  Result<std::vector<std::byte>> read_entry_prefix(std::string_view name, std::size_t limit) const;

 private:
  SafetensorsFile(std::string path, std::uint64_t data_start,
                  std::unordered_map<std::string, SafetensorsEntry> entries)
      : path_(std::move(path)), data_start_(data_start), entries_(std::move(entries)) {}

  Result<std::vector<std::byte>> read_range(std::string_view what, std::uint64_t start,
                                            std::uint64_t end, std::size_t limit) const;

  std::string path_;
  std::uint64_t data_start_ = 0;
  std::unordered_map<std::string, SafetensorsEntry> entries_;
};

}  // namespace tavi_voice::model
