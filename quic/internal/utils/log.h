// The levelled logger of the stack.
//
// Lines go to standard error, each prefixed with the local date and time
// ("2006/01/02 15:04:05 ") and written with one call so that lines of
// different threads never interleave. The level of the default logger comes
// from PLEXORA_LOG_LEVEL ("debug", "info" or "error", any case).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quic::utils {

enum class LogLevel : uint8_t {
  Nothing = 0,
  Error = 1,
  Info = 2,
  Debug = 3,
};
inline constexpr LogLevel LogLevelNothing = LogLevel::Nothing;
inline constexpr LogLevel LogLevelError = LogLevel::Error;
inline constexpr LogLevel LogLevelInfo = LogLevel::Info;
inline constexpr LogLevel LogLevelDebug = LogLevel::Debug;

class Logger {
 public:
  virtual ~Logger() = default;
  // Whether debug lines are written. Test it before building costly
  // arguments (or use PLEXORA_DEBUGF).
  virtual bool Debug() const = 0;
  [[gnu::format(printf, 2, 3)]] virtual void Debugf(const char* format, ...) const = 0;
  [[gnu::format(printf, 2, 3)]] virtual void Infof(const char* format, ...) const = 0;
  [[gnu::format(printf, 2, 3)]] virtual void Errorf(const char* format, ...) const = 0;
  virtual void SetLogLevel(LogLevel level) = 0;
  // A new logger with the same level whose prefix is this one's, a blank and
  // `prefix` (or just `prefix`). This logger is unchanged.
  virtual std::shared_ptr<Logger> WithPrefix(std::string_view prefix) const = 0;
};

// The process-wide logger, its level read from the environment on first use.
Logger& DefaultLogger();
std::shared_ptr<Logger> DefaultLoggerPtr();

// A logger writing through `sink` (tests capture lines with it); the default
// sink is the standard logger.
using LogSink = void (*)(void* ctx, std::string_view line);
std::shared_ptr<Logger> NewLogger(LogLevel level, std::string prefix = {}, LogSink sink = nullptr,
                                  void* sinkCtx = nullptr);

// Maps a PLEXORA_LOG_LEVEL value to a level; any other value prints
// "invalid plexora log level" to standard error and gives Nothing.
LogLevel ParseLogLevel(std::string_view value);
LogLevel ReadLoggingEnv();

// The standard logger: date, time, blank, the text, newline, one write.
void StdLog(std::string_view text);
// Writes through the standard logger and ends the process with status 1.
[[noreturn, gnu::format(printf, 1, 2)]] void LogFatalf(const char* format, ...);

}  // namespace quic::utils

// Debug line whose arguments are evaluated only when debug logging is on.
#define PLEXORA_DEBUGF(logger, ...)                   \
  do {                                                \
    if ((logger).Debug()) (logger).Debugf(__VA_ARGS__); \
  } while (0)
