// The logging facade: records with a level and a target (the emitting
// module's path, e.g. "tavi_voice::model"), handed to one installed logger.
//
// Until a logger is installed every record is dropped. install() may be called
// at any time; records are then delivered to the new logger. Safe to use from
// any thread.
//
//   log::install(std::make_shared<log::ServiceLogger>());
//   log::info("tavi_voice", "listening on 127.0.0.1:{}", port);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavi_voice::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
};

// The process logger: keeps records whose target begins with "tavi_voice" at
// info or more severe, and writes "[tts] " + message + "\n" to standard error
// in one write, under a lock, so that lines of concurrent threads never mix.
class ServiceLogger final : public Logger {
 public:
  bool enabled(Level level, std::string_view target) const override;
  void log(Level level, std::string_view target, std::string_view message) override;
};

// Installs `logger` as the process's logger (nullptr: drop every record).
void install(std::shared_ptr<Logger> logger);

// Whether the installed logger wants records of this level and target.
bool enabled(Level level, std::string_view target);

// Hands a formatted record to the installed logger, when it wants it.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace tavi_voice::log
