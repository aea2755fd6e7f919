// The levelled logger every part of the WhatsApp client writes through. Callers use the
// debugf ... errorf members, which format only when the level is enabled, so a disabled debug
// line costs one virtual call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/format.h"

namespace kvt {

enum class LogLevel { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN", "ERROR".
constexpr std::string_view levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "?";
}

// The rank of a level name for loggers that filter by a minimum: "DEBUG" 0 up to "ERROR" 3;
// the empty name (and any other) ranks -1, below every level.
constexpr int levelRank(std::string_view name) {
  if (name == "DEBUG") return 0;
  if (name == "INFO") return 1;
  if (name == "WARN") return 2;
  if (name == "ERROR") return 3;
  return -1;
}

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(LogLevel level) const = 0;
  // One finished line, without a trailing newline. Must be safe to call from any thread.
  virtual void write(LogLevel level, std::string_view text) = 0;
  // A logger for a named sub-area ("Client" -> "Client/Socket").
  virtual std::shared_ptr<Logger> sub(std::string_view module) = 0;

  template <class... A>
  void logf(LogLevel level, std::string_view fmt, const A&... a) {
    if (enabled(level)) write(level, format(fmt, a...));
  }
  template <class... A>
  void debugf(std::string_view fmt, const A&... a) {
    logf(LogLevel::Debug, fmt, a...);
  }
  template <class... A>
  void infof(std::string_view fmt, const A&... a) {
    logf(LogLevel::Info, fmt, a...);
  }
  template <class... A>
  void warnf(std::string_view fmt, const A&... a) {
    logf(LogLevel::Warn, fmt, a...);
  }
  template <class... A>
  void errorf(std::string_view fmt, const A&... a) {
    logf(LogLevel::Error, fmt, a...);
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Discards everything; the logger of anything that was given none.
class NoopLogger final : public Logger {
 public:
  bool enabled(LogLevel) const override { return false; }
  void write(LogLevel, std::string_view) override {}
  LoggerPtr sub(std::string_view) override { return instance(); }
  static LoggerPtr instance() {
    static const LoggerPtr one = std::make_shared<NoopLogger>();
    return one;
  }
};

// The given logger, or the discarding one when it is null.
inline LoggerPtr orNoop(LoggerPtr l) { return l ? std::move(l) : NoopLogger::instance(); }

}  // namespace kvt
