/*
 * Builds the ready line as a compact JSON object with a trailing line feed and writes it to a
 * stream, turning a short write or a failed flush into an Io error carrying the system's message.
 */
#include "src/main/ready_line.h"

#include <cerrno>
#include <system_error>

namespace tavi_voice::main {

json::Value ready_type_value() { return json::Value("ready"); }

std::string ready_line(std::uint16_t port, std::uint64_t sample_rate) {
  json::Object members;
  members["port"] = json::Value(static_cast<std::uint64_t>(port));
  members["sampleRate"] = json::Value(sample_rate);
  members["type"] = ready_type_value();
  std::string line = json::write(json::Value(std::move(members)));
  line += '\n';
  return line;
}

Result<void> write_ready_line(std::FILE* out, std::uint16_t port, std::uint64_t sample_rate) {
  const std::string line = ready_line(port, sample_rate);
  // errno is cleared first so that a failure that sets no errno is told apart and reported as EIO;
  // clearerr then resets the stream's error and end flags.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    const int code = errno != 0 ? errno : EIO;
    std::clearerr(out);
    return fail(Error(std::error_code(code, std::system_category()).message(), ErrorKind::Io));
  }
  return {};
}

}  // namespace tavi_voice::main
