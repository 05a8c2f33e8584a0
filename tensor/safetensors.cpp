/*
 * Reads the safetensors format: an 8-byte little-endian header length, a JSON header giving each
 * tensor's dtype, shape and data offsets, then the data section. A caller either hands
 * parse_safetensors_header the whole file as bytes (for example a MappedFile's span) or lets
 * read_safetensors_header pread the header from a descriptor. Both paths bound the length with
 * check_header_length and then run parse_header_text. That function parses the JSON, checks each
 * member with parse_entry, and then has check_coverage prove the entries tile the data. Each
 * refusal is a SafetensorsError tagged with a SafetensorsFault; parse_safetensors reduces it to a
 * plain Error. MappedFile owns a private read-only mapping whose pages release can drop, and
 * convert_to_f32 widens a tensor's bytes to floats.
 */
#include "tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <tuple>

#include "common/json.h"
#include "common/quoted.h"

namespace tensor {

using tavi_voice::Error;
using tavi_voice::ErrorKind;
using tavi_voice::fail;
using tavi_voice::failf;

// Only the three float texts map to a DType; every other dtype text, known or not, gives nullopt.
std::optional<DType> float_dtype(std::string_view text) {
  if (text == "F32") return DType::F32;
  if (text == "F16") return DType::F16;
  if (text == "BF16") return DType::BF16;
  return std::nullopt;
}

// Byte width of each dtype text, so "BF16" gives 2; 0 marks a text this reader does not know,
// which parse_entry treats as an unknown dtype.
std::size_t dtype_text_size(std::string_view t) {
  if (t == "BOOL" || t == "U8" || t == "I8" || t == "F8_E5M2" || t == "F8_E4M3") return 1;
  if (t == "I16" || t == "U16" || t == "F16" || t == "BF16") return 2;
  if (t == "I32" || t == "U32" || t == "F32") return 4;
  if (t == "I64" || t == "U64" || t == "F64") return 8;
  return 0;
}

Result<void> convert_to_f32(DType dtype, std::span<const std::byte> bytes, std::span<float> out) {
  const std::size_t size = dtype_size(dtype);
  // Both the quotient and the remainder are checked: 7 bytes of F16 for 3 floats pass 7 / 2 == 3
  // but fail on 7 % 2 == 1.
  if (bytes.size() / size != out.size() || bytes.size() % size != 0)
    return failf("{} bytes do not hold {} values of dtype {}", bytes.size(), out.size(),
                 dtype_name(dtype));
  // The raw F32 copy and the 16-bit reads take the file's little-endian bytes as host order, so a
  // big-endian build fails to compile here.
  static_assert(std::endian::native == std::endian::little);
  const auto widen_halves = [&](float (*widen)(std::uint16_t)) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint16_t h;
      // memcpy rather than a cast, because the bytes need not be aligned for a 16-bit read.
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = widen(h);
    }
  };
  switch (dtype) {
    case DType::F32:
      // Skipped when empty, where the spans' data pointers may be null and memcpy must not be
      // given them.
      if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
      break;
    case DType::F16:
      widen_halves(f16_to_f32);
      break;
    case DType::BF16:
      widen_halves(bf16_to_f32);
      break;
  }
  return {};
}

namespace {

using tavi_voice::quote;

// Leaves the entry name and the syntax position empty; callers that know them set those fields
// afterwards.
SafetensorsError refusal(SafetensorsFault fault, Error error) {
  return SafetensorsError{fault, std::move(error), {}, std::nullopt};
}

template <typename... Args>
std::unexpected<SafetensorsError> refuse(SafetensorsFault fault, fmt::format_string<Args...> f,
                                         Args&&... args) {
  return std::unexpected(refusal(fault, Error(fmt::format(f, std::forward<Args>(args)...))));
}

// Line and column (as the JSON reader counts them) of the first byte that is
// not JSON white space: where the value that is not an object begins.
tavi_voice::json::ParseError not_an_object(std::string_view text) {
  tavi_voice::json::ParseError e{"expected an object", 1, 0};
  for (char c : text) {
    if (c == '\n') {
      ++e.line;
      e.column = 0;
      continue;
    }
    ++e.column;
    if (c != ' ' && c != '\t' && c != '\r') break;
  }
  return e;
}

// The entries' byte ranges must tile the data section: in offset order each
// begins where the one before it ends, and the last ends at the end of the
// data. Anything else is an overlap or bytes that no entry accounts for.
SafetensorsResult<void> check_coverage(const std::vector<SafetensorsEntry>& entries,
                                       std::uint64_t data_size) {
  constexpr SafetensorsFault bad = SafetensorsFault::BadData;
  // Sorts pointers, so the caller's entries keep their header order.
  std::vector<const SafetensorsEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  // Ties on start are broken by end and then by name, so equal ranges always sort the same way.
  std::sort(order.begin(), order.end(), [](const SafetensorsEntry* a, const SafetensorsEntry* b) {
    return std::tie(a->start, a->end, a->name) < std::tie(b->start, b->end, b->name);
  });
  std::uint64_t covered = 0;
  const SafetensorsEntry* previous = nullptr;
  for (const SafetensorsEntry* e : order) {
    // previous is set here, since covered only exceeds 0 after an entry: [0, 8] then [4, 12] fails
    // because 4 < 8.
    if (e->start < covered)
      return refuse(bad, "tensor {} (data offsets [{}, {}]) overlaps tensor {} (data offsets [{}, {}])",
                    quote(e->name), e->start, e->end, quote(previous->name), previous->start,
                    previous->end);
    if (e->start > covered) {
      if (previous)
        return refuse(bad, "bytes {} to {} of the data, between tensor {} and tensor {}, belong to no tensor",
                      covered, e->start, quote(previous->name), quote(e->name));
      return refuse(bad, "bytes 0 to {} of the data, before tensor {}, belong to no tensor", e->start,
                    quote(e->name));
    }
    // Zero-length entries are accepted at any boundary: [0, 0] then [0, 8] both start at covered.
    covered = e->end;
    previous = e;
  }
  // With no entries, only an empty data section passes.
  if (covered < data_size) {
    if (previous)
      return refuse(bad, "bytes {} to {} of the data, after tensor {}, belong to no tensor", covered,
                    data_size, quote(previous->name));
    return refuse(bad, "the {} bytes of data belong to no tensor", data_size);
  }
  return {};
}

// One member of the header object: its keys and types, then its data range
// and length. `data_size` is the length of the data section.
SafetensorsResult<SafetensorsEntry> parse_entry(const std::string& name, const tavi_voice::json::Value& v,
                                                std::uint64_t data_size, const SafetensorsRules& rules) {
  // Form faults are tagged BadEntry and carry the entry name; the offset and byte-count refusals
  // below go through refuse and carry no entry.
  auto bad = [&](std::string_view why) {
    SafetensorsError e = refusal(SafetensorsFault::BadEntry,
                                 Error::format("bad entry {} in the safetensors header: {}", quote(name), why));
    e.entry = name;
    return std::unexpected(std::move(e));
  };
  if (!v.is_object()) return bad("not an object");
  auto dt = v.find("dtype");
  auto sh = v.find("shape");
  auto of = v.find("data_offsets");
  if (dt == v.end() || !dt->is_string()) return bad("no dtype text");
  if (sh == v.end() || !sh->is_array()) return bad("no shape list");
  // Elements after the first two offsets are ignored.
  if (of == v.end() || !of->is_array() || of->size() < 2) return bad("no pair of data offsets");
  SafetensorsEntry e;
  e.name = name;
  e.dtype = dt->get<std::string>();
  e.shape.reserve(sh->size());
  for (const auto& s : *sh) {
    // is_number_unsigned turns away negative and fractional sizes alike.
    if (!s.is_number_unsigned()) return bad("a shape size is not a non-negative integer");
    const std::uint64_t size = s.get<std::uint64_t>();
    // Matters only where size_t is narrower than 64 bits.
    if (size > std::uint64_t(SIZE_MAX)) return bad("a shape size is too large");
    e.shape.push_back(std::size_t(size));
  }
  if (!(*of)[0].is_number_unsigned() || !(*of)[1].is_number_unsigned())
    return bad("a data offset is not a non-negative integer");
  e.start = (*of)[0].get<std::uint64_t>();
  e.end = (*of)[1].get<std::uint64_t>();

  constexpr SafetensorsFault bad_data = SafetensorsFault::BadData;
  // start <= end also keeps end - start from wrapping below.
  if (e.start > e.end || e.end > data_size)
    return refuse(bad_data, "tensor {}: data offsets [{}, {}] lie outside the {} bytes of data",
                  quote(name), e.start, e.end, data_size);
  const std::size_t size = dtype_text_size(e.dtype);
  // Faults of the data rather than of the entry's form.
  auto bad_entry_data = [&](std::string_view why) {
    SafetensorsError err = refusal(
        bad_data, Error::format("bad entry {} in the safetensors header: {}", quote(name), why));
    err.entry = name;
    return std::unexpected(std::move(err));
  };
  if (size == 0) {
    // Under lenient rules an unknown dtype keeps the entry with its offsets unchecked against the
    // shape; check_coverage still counts its range.
    if (!rules.refuse_unknown_dtypes) return e;
    return bad_entry_data(fmt::format("unknown dtype {}", quote(e.dtype)));
  }
  auto count = element_count(e.shape);
  // element_count gives no value when the sizes' product is too large.
  if (!count) return bad_entry_data("the shape has too many elements");
  std::size_t bytes = 0;
  // The product is overflow-checked before it is compared: shape [3, 4] of F16 needs 12 * 2 = 24
  // bytes, so offsets [0, 24].
  if (__builtin_mul_overflow(*count, size, &bytes) || bytes != e.end - e.start)
    return refuse(bad_data, "tensor {}: {} bytes of data for shape {} of dtype {}", quote(name),
                  e.end - e.start, shape_to_string(e.shape), e.dtype);
  return e;
}

// The rules on a header text whose length has passed the bounds.
SafetensorsResult<SafetensorsHeader> parse_header_text(std::string_view text, std::uint64_t file_size,
                                                       const SafetensorsRules& rules) {
  // The nesting limit bounds the parser's recursion on deep input.
  auto parsed = tavi_voice::json::parse(text, tavi_voice::json::kNestingLimit);
  if (!parsed) {
    SafetensorsError e = refusal(SafetensorsFault::NotJson,
                                 parsed.error().to_error().context("the safetensors header is not valid JSON"));
    e.syntax = parsed.error();
    return std::unexpected(std::move(e));
  }
  const tavi_voice::json::Value& header = *parsed;
  if (!header.is_object()) {
    SafetensorsError e =
        refusal(SafetensorsFault::NotAnObject, Error("the safetensors header is not a JSON object"));
    e.syntax = not_an_object(text);
    return std::unexpected(std::move(e));
  }
  SafetensorsHeader out;
  // No underflow is possible: check_header_length kept the header within file_size - 8, so a
  // 1000-byte file with a 200-byte header has data_start 208 and data_size 792.
  out.data_start = 8 + text.size();
  out.data_size = file_size - out.data_start;
  out.entries.reserve(header.size());
  for (auto it = header.begin(); it != header.end(); ++it) {
    // The metadata member is neither checked nor given data bytes.
    if (it.key() == "__metadata__") continue;
    // The first bad entry ends the parse; entries follow the JSON object's iteration order.
    out.entries.push_back(TRY(parse_entry(it.key(), it.value(), out.data_size, rules)));
  }
  TRY(check_coverage(out.entries, out.data_size));
  return out;
}

std::uint64_t little_endian_u64(std::span<const std::byte> eight) {
  std::uint64_t n = 0;
  // Byte 0 is least significant: starting from byte 7 and shifting left, bytes 10 01 00 00 00 00
  // 00 00 give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(eight[std::size_t(i)]);
  return n;
}

// The header length's bounds: inside the file, then within the limit.
SafetensorsResult<void> check_header_length(std::uint64_t n, std::uint64_t file_size,
                                            const SafetensorsRules& rules) {
  // Requires file_size >= 8, which both callers check first; Truncated is tested before the limit,
  // so a length past the file reports Truncated even when it is also too long.
  const std::uint64_t available = file_size - 8;
  if (n > available)
    return refuse(SafetensorsFault::Truncated,
                  "the safetensors header length {} exceeds the {} bytes after it", n, available);
  if (n > rules.max_header_bytes)
    return refuse(SafetensorsFault::HeaderTooLong,
                  "the safetensors header length {} is over the limit of {} bytes", n,
                  rules.max_header_bytes);
  return {};
}

}  // namespace

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("cannot open {}", path)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::from_errno(errno).context(fmt::format("cannot read the size of {}", path));
    ::close(fd);
    return fail(std::move(e));
  }
  // The size must fit in a pointer difference so that spans over the mapping stay addressable.
  if (st.st_size < 0 || std::uint64_t(st.st_size) > std::uint64_t(PTRDIFF_MAX)) {
    ::close(fd);
    return fail(Error("memory map length overflows isize").context(fmt::format("cannot map {}", path)));
  }
  const std::size_t size = std::size_t(st.st_size);
  const std::byte* data = nullptr;
  // An empty file maps nothing (mmap refuses zero length), and data stays null.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      Error e = Error::from_errno(errno).context(fmt::format("cannot map {}", path));
      ::close(fd);
      return fail(std::move(e));
    }
    data = static_cast<const std::byte*>(p);
  }
  ::close(fd);
  // The destructor unmaps, so the mapping lives until the last shared owner is gone.
  return std::shared_ptr<const MappedFile>(new MappedFile(path, data, size));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

void MappedFile::release(std::span<const std::byte> range) const {
  // Ranges are clamped to the mapping, and one wholly outside it does nothing.
  if (data_ == nullptr || range.empty()) return;
  static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t begin = std::max(reinterpret_cast<std::uintptr_t>(range.data()), base);
  const std::uintptr_t end = std::min(reinterpret_cast<std::uintptr_t>(range.data() + range.size()), base + size_);
  if (begin >= end) return;
  // Widened to whole pages: a page shared with a neighbouring tensor is read
  // from the file again when that tensor is copied. The mapping is private
  // and never written, so dropping its pages loses nothing.
  const std::uintptr_t first = begin & ~(page - 1);
  const std::uintptr_t last = (end + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

SafetensorsResult<SafetensorsHeader> parse_safetensors_header(std::span<const std::byte> file,
                                                              const SafetensorsRules& rules) {
  if (file.size() < 8)
    return refuse(SafetensorsFault::Truncated,
                  "the file is {} bytes long, too short for a safetensors header", file.size());
  const std::uint64_t n = little_endian_u64(file.first(8));
  TRY(check_header_length(n, file.size(), rules));
  // The text points into the file; n fits in size_t because it is at most the file's size.
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), std::size_t(n));
  SafetensorsHeader header = TRY(parse_header_text(text, file.size(), rules));
  const std::span<const std::byte> data = file.subspan(std::size_t(header.data_start));
  for (SafetensorsEntry& e : header.entries)
    e.data = data.subspan(std::size_t(e.start), std::size_t(e.end - e.start));
  return header;
}

Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file,
                                            const SafetensorsRules& rules) {
  auto header = parse_safetensors_header(file, rules);
  // Only the Error is kept; the fault kind, entry name and syntax position are dropped.
  if (!header) return fail(std::move(header.error().error));
  return std::move(*header);
}

// The UnexpectedEof kind lets callers tell a file that ends early from other I/O faults.
Error short_read_error() { return Error("failed to fill whole buffer", ErrorKind::UnexpectedEof); }

Result<void> read_exact_at(int fd, std::span<std::byte> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread moves at most about 2 GiB per call.
    const std::size_t want = std::min<std::size_t>(out.size() - done, std::size_t(1) << 30);
    const ::ssize_t n = ::pread(fd, out.data() + done, want, static_cast<::off_t>(offset + done));
    if (n < 0) {
      // A read interrupted by a signal is retried at the same offset.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // Zero bytes means the file ended before the buffer was filled.
    if (n == 0) return fail(short_read_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

SafetensorsResult<SafetensorsHeader> read_safetensors_header(int fd, std::uint64_t file_size,
                                                             const SafetensorsRules& rules) {
  const auto io = [](Error e) { return std::unexpected(refusal(SafetensorsFault::Io, std::move(e))); };
  std::byte length[8];
  // Reads the 8 length bytes before judging file_size, so a file that really is short reports
  // Truncated, not Io.
  if (auto read = read_exact_at(fd, length, 0); !read) {
    if (read.error().kind() == ErrorKind::UnexpectedEof)
      return refuse(SafetensorsFault::Truncated,
                    "the file is {} bytes long, too short for a safetensors header", file_size);
    return io(std::move(read.error()));
  }
  if (file_size < 8)  // it grew since it was measured: judge it by the size given
    return refuse(SafetensorsFault::Truncated,
                  "the file is {} bytes long, too short for a safetensors header", file_size);
  const std::uint64_t n = little_endian_u64(length);
  // The check above makes file_size - 8 inside this call safe.
  TRY(check_header_length(n, file_size, rules));
  std::string text;
  try {
    text.resize(std::size_t(n));
  } catch (const std::bad_alloc&) {
    return io(Error::format("the safetensors header of {} bytes does not fit in memory", n));
  }
  // The header text starts right after the 8 length bytes.
  if (auto read = read_exact_at(fd, std::as_writable_bytes(std::span(text)), 8); !read) {
    if (read.error().kind() == ErrorKind::UnexpectedEof)  // the file shrank since it was measured
      return refuse(SafetensorsFault::Truncated,
                    "the safetensors header length {} exceeds the bytes after it", n);
    return io(std::move(read.error()));
  }
  // Judged against the given file_size; unlike parse_safetensors_header, the entries' data spans
  // are left unset and only their offsets are filled.
  return parse_header_text(text, file_size, rules);
}

}  // namespace tensor
