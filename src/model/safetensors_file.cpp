#include "src/model/safetensors_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "src/download/local_files.h"

namespace tavi_voice::model {
namespace {

using download::os_error;

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  Fd fd;
  std::uint64_t size;
};

// Opens `path` for reading and refuses anything but a regular file. The open
// does not block: a FIFO swapped in for a checked path would otherwise wait
// for a writer while the caller holds the generation lock.
Result<OpenedFile> open_regular(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file", ErrorKind::InvalidData));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Reads exactly out.size() bytes at `offset`.
Result<void> read_exact_at(int fd, std::span<std::byte> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want =
        std::min<std::size_t>(out.size() - done, std::size_t(1) << 30);  // pread's own cap is ~2 GiB
    const ::ssize_t n = ::pread(fd, out.data() + done, want, static_cast<::off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(short_read_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Line and column (as the JSON reader counts them) of the first byte that is
// not JSON white space: where the non-object value begins.
json::ParseError not_an_object(std::string_view text) {
  json::ParseError e{"expected an object", 1, 0};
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

// One entry's description; nullopt when it is malformed (the caller names it).
std::optional<SafetensorsEntry> read_entry_header(const json::Value& v) {
  const auto bad = [] { return std::nullopt; };
  if (!v.is_object()) return bad();
  const auto dtype = v.find("dtype");
  const auto shape = v.find("shape");
  const auto offsets = v.find("data_offsets");
  if (dtype == v.end() || !dtype->is_string()) return bad();
  if (shape == v.end() || !shape->is_array()) return bad();
  if (offsets == v.end() || !offsets->is_array() || offsets->size() < 2) return bad();
  SafetensorsEntry entry;
  entry.dtype = dtype->get<std::string>();
  entry.shape.reserve(shape->size());
  for (const json::Value& size : *shape) {
    if (!size.is_number_unsigned()) return bad();
    entry.shape.push_back(size.get<std::uint64_t>());
  }
  const json::Value& start = (*offsets)[0];
  const json::Value& end = (*offsets)[1];
  if (!start.is_number_unsigned() || !end.is_number_unsigned()) return bad();
  entry.start = start.get<std::uint64_t>();
  entry.end = end.get<std::uint64_t>();
  return entry;
}

}  // namespace

Error short_read_error() { return Error("failed to fill whole buffer", ErrorKind::UnexpectedEof); }

Result<SafetensorsFile> SafetensorsFile::open(const std::string& path) {
  auto opened = open_regular(path);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("cannot open {}", path)));
  const int fd = opened->fd.get();

  std::byte length_bytes[8];
  TRY(read_exact_at(fd, length_bytes, 0));
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(length_bytes[i]);
  // The header buffer is sized by N: a file too short for it fails as the
  // read would, before anything is allocated.
  if (opened->size < 8 || n > opened->size - 8) return fail(short_read_error());

  std::string text(static_cast<std::size_t>(n), '\0');
  TRY(read_exact_at(fd, std::as_writable_bytes(std::span(text)), 8));

  auto parsed = json::parse(text, json::kNestingLimit);
  const auto not_safetensors = [&](const json::ParseError& e) {
    return fail(e.to_error().context(fmt::format("{} is not a safetensors file", path)));
  };
  if (!parsed) return not_safetensors(parsed.error());
  if (!parsed->is_object()) return not_safetensors(not_an_object(text));

  std::unordered_map<std::string, SafetensorsEntry> entries;
  entries.reserve(parsed->size());
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key() == "__metadata__") continue;
    auto entry = read_entry_header(it.value());
    if (!entry) return failf("bad entry {} in {}", it.key(), path);
    entries.emplace(it.key(), std::move(*entry));
  }
  return SafetensorsFile(path, n + 8, std::move(entries));
}

const SafetensorsEntry* SafetensorsFile::find(std::string_view name) const {
  const auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

Result<std::vector<std::byte>> SafetensorsFile::read_bytes(std::uint64_t start,
                                                           std::uint64_t end) const {
  return read_range("", start, end, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::byte>> SafetensorsFile::read_entry(std::string_view name) const {
  return read_entry_prefix(name, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::byte>> SafetensorsFile::read_entry_prefix(std::string_view name,
                                                                  std::size_t limit) const {
  const SafetensorsEntry* entry = find(name);
  if (entry == nullptr) return failf("no tensor {}", name);
  return read_range(fmt::format(" of tensor {}", name), entry->start, entry->end, limit);
}

Result<std::vector<std::byte>> SafetensorsFile::read_range(std::string_view what,
                                                           std::uint64_t start, std::uint64_t end,
                                                           std::size_t limit) const {
  if (end < start) return failf("data offsets [{}, {}]{} end before they start", start, end, what);
  OpenedFile opened = TRY(open_regular(path_));
  const std::uint64_t data_size = opened.size > data_start_ ? opened.size - data_start_ : 0;
  if (end > data_size) {
    return failf("data offsets [{}, {}]{} run past the {} bytes of data in {}", start, end, what,
                 data_size, path_);
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(end - start, limit)));
  TRY(read_exact_at(opened.fd.get(), bytes, data_start_ + start));
  return bytes;
}

}  // namespace tavi_voice::model
