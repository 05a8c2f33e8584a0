// Reading safetensors files: one header parser with one set of structural
// rules, over two back-ends (a read-only memory map, and positioned reads from
// a file descriptor), and conversion of F32, F16 and BF16 data to f32.
//
// Layout of a file: an 8-byte little-endian header length N, N bytes of JSON
// (an object from tensor name to {"dtype", "shape", "data_offsets"}, plus an
// optional "__metadata__" member), then the data section.
//
// The rules, checked before anything is sized from the file: N fits in the
// file and is at most the caller's limit; the header is a JSON object (read by
// the shared JSON reader, with its nesting limit); every entry has a dtype
// text, a shape of non-negative integers and at least two data offsets (the
// first two are used) with start <= end <= data size; an entry of a dtype the
// format defines holds exactly element count * dtype size bytes
// (overflow-checked); and the entries' ranges tile the data section: no
// overlap, no byte before, between or after them that no entry accounts for.
//
// Ownership: MappedFile owns its mapping and unmaps it when destroyed; the
// spans of a parsed header point into the bytes given to the parser.
// Thread-safety: a MappedFile is immutable (release() only drops pages that
// are read back from the file when touched again); read it from any thread.
//
//   auto file = TRY(tensor::MappedFile::open("model.safetensors"));
//   auto header = TRY(tensor::parse_safetensors(file->bytes()));
//   for (auto& e : header.entries) use(e.name, e.dtype, e.shape, e.data);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tensor/dtype.h"
#include "tensor/tensor.h"

namespace tensor {

// "F32", "F16" or "BF16" to its DType (exact text); nullopt for any other.
std::optional<DType> float_dtype(std::string_view text);
// Element size of any dtype text of the safetensors format ("BOOL", "U8", "I8",
// "F8_E5M2", "F8_E4M3", "I16", "U16", "F16", "BF16", "I32", "U32", "F32",
// "I64", "U64", "F64"; "I64" is 8, ...); 0 for any other text.
std::size_t dtype_text_size(std::string_view text);

// Converts little-endian elements of `dtype` from `bytes` (any alignment) into
// `out`. bytes.size() must equal out.size() * dtype_size(dtype).
Result<void> convert_to_f32(DType dtype, std::span<const std::byte> bytes, std::span<float> out);

// A whole file mapped read-only. The file handle is closed once mapped.
class MappedFile {
 public:
  // Errors name the path and keep the operating system's error kind.
  static Result<std::shared_ptr<const MappedFile>> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::string& path() const { return path_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }

  // Drops the pages of `range` (widened to whole pages, clipped to the
  // mapping) from resident memory once their bytes have been copied: they
  // are read from the file again if touched, so bytes() is unchanged.
  void release(std::span<const std::byte> range) const;

 private:
  MappedFile(std::string path, const std::byte* data, std::size_t size)
      : path_(std::move(path)), data_(data), size_(size) {}
  std::string path_;
  const std::byte* data_;
  std::size_t size_;
};

// The longest header accepted by default: the format's reference reader
// refuses longer ones as well.
inline constexpr std::uint64_t kMaxSafetensorsHeader = 100'000'000;

// What a caller bounds and decides for its own files.
struct SafetensorsRules {
  // The longest header accepted; a longer one is refused before it is read.
  std::uint64_t max_header_bytes = kMaxSafetensorsHeader;
  // An entry whose dtype text the format does not define is refused (true),
  // or kept with its range checked for bounds and coverage only, for a
  // caller that reports such a dtype in its own words (false).
  bool refuse_unknown_dtypes = true;
};

struct SafetensorsEntry {
  std::string name;
  std::string dtype;                  // the header's dtype text
  Shape shape;
  std::uint64_t start = 0, end = 0;   // data_offsets, relative to the data section
  // The entry's bytes inside the parsed buffer (parse_safetensors only;
  // empty for a header read from a descriptor).
  std::span<const std::byte> data;
};

struct SafetensorsHeader {
  std::uint64_t data_start = 0;       // 8 + header length
  std::uint64_t data_size = 0;        // bytes of the data section
  std::vector<SafetensorsEntry> entries;   // no meaningful order
};

// Why a header was refused, for callers that word refusals themselves.
enum class SafetensorsFault {
  Truncated,      // the file ends before the 8-byte length or the header
  HeaderTooLong,  // the header length is over the caller's limit
  NotJson,        // malformed JSON, trailing text, nesting past the limit
  NotAnObject,    // JSON, but not an object
  BadEntry,       // an entry lacks a dtype text, a shape or two data offsets
  BadData,        // an unknown dtype, a range outside the data or of the wrong
                  // length, overlapping ranges, bytes no entry accounts for
  Io,             // reading failed, or the header does not fit in memory
};

struct SafetensorsError {
  SafetensorsFault fault;
  // The refusal in the parser's own words (see parse_safetensors).
  tavi_voice::Error error;
  // BadEntry: the entry's name.
  std::string entry;
  // NotJson, NotAnObject: the reader's message with its line and column.
  std::optional<tavi_voice::json::ParseError> syntax;
};

template <typename T>
using SafetensorsResult = std::expected<T, SafetensorsError>;

// Parses and checks the header of a whole safetensors file held in `file`
// (a mapping); each entry's `data` points into it.
SafetensorsResult<SafetensorsHeader> parse_safetensors_header(std::span<const std::byte> file,
                                                              const SafetensorsRules& rules = {});
// The same, with the refusal as an error value in the parser's words.
Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file,
                                            const SafetensorsRules& rules = {});

// Reads and checks the header of the file open at `fd`, `file_size` bytes
// long, with positioned reads: the length first, then the header, whose
// buffer is sized only after the length has passed the file's size and the
// rules' limit. Entries carry no `data`.
SafetensorsResult<SafetensorsHeader> read_safetensors_header(int fd, std::uint64_t file_size,
                                                             const SafetensorsRules& rules);

// The error of a read that meets the end of the file before the bytes it
// needs: "failed to fill whole buffer", of kind UnexpectedEof.
tavi_voice::Error short_read_error();

// Reads exactly out.size() bytes at `offset` of the file open at `fd`.
// Errors: the OS error, or short_read_error() when the file ends first.
Result<void> read_exact_at(int fd, std::span<std::byte> out, std::uint64_t offset);

}  // namespace tensor
