#include "tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/json.h"
#include "common/quoted.h"

namespace tensor {

using tavi_voice::Error;
using tavi_voice::ErrorKind;
using tavi_voice::fail;
using tavi_voice::failf;

std::optional<DType> float_dtype(std::string_view text) {
  if (text == "F32") return DType::F32;
  if (text == "F16") return DType::F16;
  if (text == "BF16") return DType::BF16;
  return std::nullopt;
}

std::size_t dtype_text_size(std::string_view t) {
  if (t == "BOOL" || t == "U8" || t == "I8" || t == "F8_E5M2" || t == "F8_E4M3") return 1;
  if (t == "I16" || t == "U16" || t == "F16" || t == "BF16") return 2;
  if (t == "I32" || t == "U32" || t == "F32") return 4;
  if (t == "I64" || t == "U64" || t == "F64") return 8;
  return 0;
}

Result<void> convert_to_f32(DType dtype, std::span<const std::byte> bytes, std::span<float> out) {
  const std::size_t size = dtype_size(dtype);
  if (bytes.size() / size != out.size() || bytes.size() % size != 0)
    return failf("{} bytes do not hold {} values of dtype {}", bytes.size(), out.size(),
                 dtype_name(dtype));
  static_assert(std::endian::native == std::endian::little);
  const auto widen_halves = [&](float (*widen)(std::uint16_t)) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = widen(h);
    }
  };
  switch (dtype) {
    case DType::F32:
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

ErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    default: return ErrorKind::Io;
  }
}

Error os_error(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err), kind_of(err));
}

// The entries' byte ranges must tile the data section: in offset order each
// begins where the one before it ends, and the last ends at the end of the
// data. Anything else is an overlap or bytes that no entry accounts for.
Result<void> check_coverage(const std::vector<SafetensorsEntry>& entries, std::uint64_t data_size) {
  std::vector<const SafetensorsEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const SafetensorsEntry* a, const SafetensorsEntry* b) {
    return std::tie(a->start, a->end, a->name) < std::tie(b->start, b->end, b->name);
  });
  using tavi_voice::quote;
  std::uint64_t covered = 0;
  const SafetensorsEntry* previous = nullptr;
  for (const SafetensorsEntry* e : order) {
    if (e->start < covered)
      return failf("tensor {} (data offsets [{}, {}]) overlaps tensor {} (data offsets [{}, {}])",
                   quote(e->name), e->start, e->end, quote(previous->name), previous->start,
                   previous->end);
    if (e->start > covered) {
      if (previous)
        return failf("bytes {} to {} of the data, between tensor {} and tensor {}, belong to no tensor",
                     covered, e->start, quote(previous->name), quote(e->name));
      return failf("bytes 0 to {} of the data, before tensor {}, belong to no tensor", e->start,
                   quote(e->name));
    }
    covered = e->end;
    previous = e;
  }
  if (covered < data_size) {
    if (previous)
      return failf("bytes {} to {} of the data, after tensor {}, belong to no tensor", covered,
                   data_size, quote(previous->name));
    return failf("the {} bytes of data belong to no tensor", data_size);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno).context(fmt::format("cannot open {}", path)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = os_error(errno).context(fmt::format("cannot read the size of {}", path));
    ::close(fd);
    return fail(std::move(e));
  }
  if (st.st_size < 0 || std::uint64_t(st.st_size) > std::uint64_t(PTRDIFF_MAX)) {
    ::close(fd);
    return fail(Error("memory map length overflows isize").context(fmt::format("cannot map {}", path)));
  }
  const std::size_t size = std::size_t(st.st_size);
  const std::byte* data = nullptr;
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      Error e = os_error(errno).context(fmt::format("cannot map {}", path));
      ::close(fd);
      return fail(std::move(e));
    }
    data = static_cast<const std::byte*>(p);
  }
  ::close(fd);
  return std::shared_ptr<const MappedFile>(new MappedFile(path, data, size));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file) {
  if (file.size() < 8)
    return failf("the file is {} bytes long, too short for a safetensors header", file.size());
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::uint64_t(file[i]);
  const std::uint64_t available = file.size() - 8;
  if (n > available)
    return failf("the safetensors header length {} exceeds the {} bytes after it", n, available);
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), std::size_t(n));
  auto parsed = tavi_voice::json::parse(text, tavi_voice::json::kNestingLimit);
  if (!parsed)
    return fail(parsed.error().to_error().context("the safetensors header is not valid JSON"));
  const tavi_voice::json::Value& header = *parsed;
  if (!header.is_object()) return fail("the safetensors header is not a JSON object");

  SafetensorsHeader out;
  out.data_start = 8 + n;
  const std::span<const std::byte> data = file.subspan(std::size_t(out.data_start));
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    if (name == "__metadata__") continue;
    const tavi_voice::json::Value& v = it.value();
    auto bad = [&](std::string_view why) {
      return failf("bad entry {} in the safetensors header: {}", tavi_voice::quote(name), why);
    };
    if (!v.is_object()) return bad("not an object");
    auto dt = v.find("dtype");
    auto sh = v.find("shape");
    auto of = v.find("data_offsets");
    if (dt == v.end() || !dt->is_string()) return bad("no dtype text");
    if (sh == v.end() || !sh->is_array()) return bad("no shape list");
    if (of == v.end() || !of->is_array() || of->size() != 2) return bad("no pair of data offsets");
    SafetensorsEntry e;
    e.name = name;
    e.dtype = dt->get<std::string>();
    for (const auto& s : *sh) {
      if (!s.is_number_unsigned()) return bad("a shape size is not a non-negative integer");
      const std::uint64_t size = s.get<std::uint64_t>();
      if (size > std::uint64_t(SIZE_MAX)) return bad("a shape size is too large");
      e.shape.push_back(std::size_t(size));
    }
    for (const auto& o : *of)
      if (!o.is_number_unsigned()) return bad("a data offset is not a non-negative integer");
    e.start = (*of)[0].get<std::uint64_t>();
    e.end = (*of)[1].get<std::uint64_t>();
    if (e.start > e.end || e.end > data.size())
      return failf("tensor {}: data offsets [{}, {}] lie outside the {} bytes of data", tavi_voice::quote(name),
                   e.start, e.end, data.size());
    const std::size_t size = dtype_text_size(e.dtype);
    if (size == 0) return bad(fmt::format("unknown dtype {}", tavi_voice::quote(e.dtype)));
    std::size_t count = 0, bytes = 0;
    if (auto c = element_count(e.shape); c) {
      count = *c;
    } else {
      return bad("the shape has too many elements");
    }
    if (__builtin_mul_overflow(count, size, &bytes) || bytes != e.end - e.start)
      return failf("tensor {}: {} bytes of data for shape {} of dtype {}", tavi_voice::quote(name),
                   e.end - e.start, shape_to_string(e.shape), e.dtype);
    e.data = data.subspan(std::size_t(e.start), std::size_t(e.end - e.start));
    out.entries.push_back(std::move(e));
  }
  TRY(check_coverage(out.entries, data.size()));
  return out;
}

}  // namespace tensor
