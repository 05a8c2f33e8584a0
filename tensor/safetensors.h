// Reading safetensors files: read-only memory maps, header parsing with
// checked offsets, and conversion of F32, F16 and BF16 data to f32.
//
// Layout of a file: an 8-byte little-endian header length N, N bytes of JSON
// (an object from tensor name to {"dtype", "shape", "data_offsets"}, plus an
// optional "__metadata__" member), then the data section.
//
// Ownership: MappedFile owns its mapping and unmaps it when destroyed; the
// spans of a parsed header point into the bytes given to the parser.
// Thread-safety: a MappedFile is immutable; read it from any thread.
//
//   auto file = TRY(tensor::MappedFile::open("model.safetensors"));
//   auto header = TRY(tensor::parse_safetensors(file->bytes()));
//   for (auto& e : header.entries) use(e.name, e.dtype, e.shape, e.data);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

 private:
  MappedFile(std::string path, const std::byte* data, std::size_t size)
      : path_(std::move(path)), data_(data), size_(size) {}
  std::string path_;
  const std::byte* data_;
  std::size_t size_;
};

struct SafetensorsEntry {
  std::string name;
  std::string dtype;                  // the header's dtype text
  Shape shape;
  std::uint64_t start = 0, end = 0;   // data_offsets, relative to the data section
  std::span<const std::byte> data;    // the entry's bytes inside the parsed buffer
};

struct SafetensorsHeader {
  std::uint64_t data_start = 0;       // 8 + header length
  std::vector<SafetensorsEntry> entries;   // no meaningful order
};

// Parses the header of a whole safetensors file held in `file` and checks,
// before anything is sized from it: header length <= file size - 8, a JSON
// object (read by the shared JSON reader, with its nesting limit), every entry
// with a dtype of the format (see dtype_text_size), a shape of non-negative
// integers and two data offsets with start <= end <= data size, end - start =
// element count * dtype size (overflow-checked), and the entries' ranges
// covering the data section exactly: no overlap, no byte left unindexed.
// Entries of every dtype are returned; readers pick the dtypes they convert.
Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file);

}  // namespace tensor
