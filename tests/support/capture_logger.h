// A logger for tests: while alive, it is the installed logger and records
// every record, whatever its level or target. Restores "no logger" on exit.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace tavi_voice::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger {
 public:
  CaptureLogger();
  ~CaptureLogger();
  CaptureLogger(const CaptureLogger&) = delete;
  CaptureLogger& operator=(const CaptureLogger&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages(log::Level level) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavi_voice::test
