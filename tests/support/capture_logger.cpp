/*
 * Captures log output for tests: the constructor installs a shared Sink as the process logger, and
 * the destructor installs null again. The Sink accepts every level and target and appends under
 * its mutex; records() copies the list under that mutex, and messages() filters the copy by level.
 */
#include "tests/support/capture_logger.h"

namespace tavi_voice::test {

struct CaptureLogger::Sink final : log::Logger {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    records.push_back({level, std::string(target), std::string(message)});
  }
};

CaptureLogger::CaptureLogger() : sink_(std::make_shared<Sink>()) { log::install(sink_); }
CaptureLogger::~CaptureLogger() { log::install(nullptr); }

std::vector<LogRecord> CaptureLogger::records() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->records;
}

std::vector<std::string> CaptureLogger::messages(log::Level level) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

}  // namespace tavi_voice::test
