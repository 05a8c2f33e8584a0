/*
 * Safetensors files are read by positioned reads on descriptors opened per call and closed by an
 * owning wrapper. open checks that the path is a regular file and hands the descriptor to the
 * tensor library's header reader. It then maps that reader's faults onto this reader's messages
 * and indexes the entries by name. Each range read reopens the path and rechecks the range against
 * the file's current size. It then allocates a buffer capped by the caller's limit and fills it
 * from the data section's offset.
 */
#include "src/model/safetensors_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace tavi_voice::model {
namespace {

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Moving leaves -1 in the source, so only one destructor closes the descriptor. With move
  // assignment deleted, a held descriptor is never overwritten.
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
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  // A directory gets the OS's EISDIR error. FIFOs, devices and sockets get an InvalidData error
  // instead.
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file", ErrorKind::InvalidData));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// A buffer of `size` bytes for a read of `path`; a size that does not fit in
// memory is an error naming the file, not an exception.
Result<std::vector<std::byte>> buffer_for(const std::string& path, std::uint64_t size) {
  try {
    return std::vector<std::byte>(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return failf("{} is too large: {} bytes of it do not fit in memory", path, size);
  }
}

// A refused header in the words of this reader's callers.
Error refusal(const std::string& path, tensor::SafetensorsError e) {
  using tensor::SafetensorsFault;
  const std::string not_safetensors = fmt::format("{} is not a safetensors file", path);
  switch (e.fault) {
    // A truncated header surfaces as the shared short-read error with no path, and an Io fault
    // keeps its OS error unchanged.
    case SafetensorsFault::Truncated: return short_read_error();
    case SafetensorsFault::Io: return std::move(e.error);
    case SafetensorsFault::NotJson:
    // Syntax faults wrap the JSON reader's own error, with its position, under the "not a
    // safetensors file" context.
    case SafetensorsFault::NotAnObject: return e.syntax->to_error().context(not_safetensors);
    case SafetensorsFault::BadEntry: return Error::format("bad entry {} in {}", e.entry, path);
    case SafetensorsFault::HeaderTooLong:
    case SafetensorsFault::BadData: return std::move(e.error).context(not_safetensors);
  }
  // Reached only when the fault holds a value outside the enumerators handled above.
  panic("unknown safetensors fault");
}

}  // namespace

Result<SafetensorsFile> SafetensorsFile::open(const std::string& path,
                                              const tensor::SafetensorsRules& rules) {
  auto opened = open_regular(path);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("cannot open {}", path)));
  auto header = tensor::read_safetensors_header(opened->fd.get(), opened->size, rules);
  if (!header) return fail(refusal(path, std::move(header.error())));
  std::unordered_map<std::string, SafetensorsEntry> entries;
  entries.reserve(header->entries.size());
  for (SafetensorsEntry& entry : header->entries) {
    std::string name = entry.name;  // copied before the entry moves
    entries.emplace(std::move(name), std::move(entry));
  }
  return SafetensorsFile(path, header->data_start, std::move(entries));
}

const SafetensorsEntry* SafetensorsFile::find(std::string_view name) const {
  const auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

Result<std::vector<std::byte>> SafetensorsFile::read_bytes(std::uint64_t start,
                                                           std::uint64_t end) const {
  // An empty `what` leaves the messages without an entry name, and the largest size_t as limit
  // reads the full range.
  return read_range("", start, end, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::byte>> SafetensorsFile::read_entry(std::string_view name) const {
  return read_entry_prefix(name, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::byte>> SafetensorsFile::read_entry_prefix(std::string_view name,
                                                                  std::size_t limit) const {
  const SafetensorsEntry* entry = find(name);
  // The name is looked up in the index built by open, so an entry absent from the header fails
  // before the file is reopened.
  if (entry == nullptr) return failf("no tensor {}", name);
  return read_range(fmt::format(" of tensor {}", name), entry->start, entry->end, limit);
}

Result<std::vector<std::byte>> SafetensorsFile::read_range(std::string_view what,
                                                           std::uint64_t start, std::uint64_t end,
                                                           std::size_t limit) const {
  if (end < start) return failf("data offsets [{}, {}]{} end before they start", start, end, what);
  OpenedFile opened = TRY(open_regular(path_));
  // A file now shorter than the header's data start counts as having no data, so only the range
  // [0, 0] passes.
  const std::uint64_t data_size = opened.size > data_start_ ? opened.size - data_start_ : 0;
  if (end > data_size) {
    return failf("data offsets [{}, {}]{} run past the {} bytes of data in {}", start, end, what,
                 data_size, path_);
  }
  // Example: start 100, end 612 and limit 256 allocate 256 bytes. The read then takes the entry's
  // first 256 bytes from file offset data_start_ + 100.
  std::vector<std::byte> bytes = TRY(buffer_for(path_, std::min<std::uint64_t>(end - start, limit)));
  // The offset is relative to the data section, so the header's 8 + N bytes are added here.
  TRY(tensor::read_exact_at(opened.fd.get(), bytes, data_start_ + start));
  return bytes;
}

}  // namespace tavi_voice::model
