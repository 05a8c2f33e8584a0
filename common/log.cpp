#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tavi_voice::log {
namespace {

std::mutex g_install_mutex;
std::shared_ptr<Logger> g_logger;  // guarded by g_install_mutex

std::shared_ptr<Logger> current() {
  std::lock_guard lock(g_install_mutex);
  return g_logger;
}

std::mutex g_stderr_mutex;

}  // namespace

bool ServiceLogger::enabled(Level level, std::string_view target) const {
  return level <= Level::Info && target.starts_with("tavi_voice");
}

void ServiceLogger::log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line;
  line.reserve(message.size() + 7);
  line += "[tts] ";
  line += message;
  line += '\n';
  std::lock_guard lock(g_stderr_mutex);
  // A lost log line must never stop the process: give up on any error.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void install(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  g_logger = std::move(logger);
}

bool enabled(Level level, std::string_view target) {
  auto logger = current();
  return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto logger = current(); logger && logger->enabled(level, target)) {
    logger->log(level, target, message);
  }
}

}  // namespace tavi_voice::log
