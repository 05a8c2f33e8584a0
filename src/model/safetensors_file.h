// SafetensorsFile: the engine's own small safetensors reader. It reads a
// file's header into an index of named entries, then reads single entries
// range by range with positioned reads. Nothing is ever memory-mapped and the
// file is never held open between calls: each read opens it anew by path.
//
// Only regular files are read. A FIFO, device or directory put in the place of
// a checked path is refused at once (opened non-blocking, so the refusal
// cannot hang on a FIFO without a writer).
//
// Every length taken from the file is checked before anything is sized from
// it: the header length against the file's size, and each entry's byte range
// (start <= end <= size of the data section) when the entry is read. Offsets
// are not checked when the index is built, so a file whose unused entries are
// bad still lists its names.
//
// Ownership: a SafetensorsFile is a plain value (path, data start, index)
// owned by its user. Thread-safety: const methods may run on any threads at
// once; they share nothing but the path.
//
//   auto file = TRY(SafetensorsFile::open(path));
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

namespace tavi_voice::model {

struct SafetensorsEntry {
  std::string dtype;                 // the header's dtype text, as written
  std::vector<std::uint64_t> shape;  // outermost first; may be empty
  std::uint64_t start = 0;           // byte offsets within the data section,
  std::uint64_t end = 0;             // as written in "data_offsets" (unchecked)

  friend bool operator==(const SafetensorsEntry&, const SafetensorsEntry&) = default;
};

class SafetensorsFile {
 public:
  // Reads the 8-byte header length N and the N-byte JSON header of `path`.
  // Failures:
  //   - the file cannot be opened or is not a regular file: "cannot open
  //     <path>" with the OS error as cause;
  //   - the file ends before 8 bytes, or before 8 + N bytes: the short-read
  //     error (kind UnexpectedEof), without context;
  //   - malformed JSON, a value other than an object, trailing text, nesting
  //     past the reader's limit: "<path> is not a safetensors file", caused by
  //     the reader's message with its line and column;
  //   - an entry (any member but "__metadata__") without a string "dtype", a
  //     "shape" of non-negative integers and "data_offsets" starting with two
  //     non-negative integers: "bad entry <name> in <path>".
  static Result<SafetensorsFile> open(const std::string& path);

  const std::string& path() const { return path_; }
  // 8 + N: the file offset of the data section.
  std::uint64_t data_start() const { return data_start_; }
  // Entry name to entry; iteration order has no meaning.
  const std::unordered_map<std::string, SafetensorsEntry>& entries() const { return entries_; }
  // The entry of that name, or nullptr.
  const SafetensorsEntry* find(std::string_view name) const;

  // The end - start bytes of the data section from `start`. Opens the file by
  // path for this call. Refuses end < start and an end past the data section
  // before allocating; a file that shrank meanwhile gives the short-read error.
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

// The error a read gives when the file ends before the bytes it needs.
Error short_read_error();

}  // namespace tavi_voice::model
