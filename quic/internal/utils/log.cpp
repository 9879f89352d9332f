/*
 * Formats leveled log messages and hands them to a caller's sink or, without one, to standard
 * error with a local time stamp. Each logging method checks the level first, then a shared helper
 * adds the prefix and picks the destination. The process-wide logger is built on first use with a
 * level read from the environment.
 */
#include "quic/internal/utils/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "quic/internal/utils/text.h"

namespace quic::utils {

void StdLog(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // The stamp takes 20 characters for a four-digit year; should it not fit, strftime returns 0 and
  // the line goes out without one.
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Stamp, text and newline go out in one call, so that another thread's line doesn't land between
  // them.
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

// Ignores log levels and sinks, and ends the process through exit, which runs static destructors.
void LogFatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = VSprintf(format, ap);
  va_end(ap);
  StdLog(text);
  std::exit(1);
}

namespace {

class defaultLogger final : public Logger {
 public:
  defaultLogger(LogLevel level, std::string prefix, LogSink sink, void* ctx)
      : prefix_(std::move(prefix)), logLevel_(level), sink_(sink), sinkCtx_(ctx) {}

  bool Debug() const override { return level() == LogLevelDebug; }
  // Relaxed order is enough because no other data is published through the level.
  LogLevel level() const { return logLevel_.load(std::memory_order_relaxed); }

  void Debugf(const char* format, ...) const override {
    // Returning before formatting keeps a suppressed message cheap. The comparison relies on
    // levels growing with verbosity: at LogLevelInfo, Infof and Errorf print and Debugf does not.
    if (level() < LogLevelDebug) return;
    va_list ap;
    va_start(ap, format);
    logMessage(format, ap);
    va_end(ap);
  }
  void Infof(const char* format, ...) const override {
    if (level() < LogLevelInfo) return;
    va_list ap;
    va_start(ap, format);
    logMessage(format, ap);
    va_end(ap);
  }
  void Errorf(const char* format, ...) const override {
    if (level() < LogLevelError) return;
    va_list ap;
    va_start(ap, format);
    logMessage(format, ap);
    va_end(ap);
  }

  void SetLogLevel(LogLevel level) override { logLevel_.store(level, std::memory_order_relaxed); }

  // The new logger copies the current level, so a later SetLogLevel on either one leaves the other
  // unchanged. Prefix "a" extended by "b" gives "a b".
  std::shared_ptr<Logger> WithPrefix(std::string_view prefix) const override {
    std::string p = prefix_.empty() ? std::string(prefix) : prefix_ + " " + std::string(prefix);
    return std::make_shared<defaultLogger>(level(), std::move(p), sink_, sinkCtx_);
  }

 private:
  void logMessage(const char* format, va_list ap) const {
    std::string text;
    if (!prefix_.empty()) {
      text = prefix_;
      text.push_back(' ');
    }
    text += VSprintf(format, ap);
    if (sink_ != nullptr) {
      // A sink gets the text without time stamp or added newline.
      sink_(sinkCtx_, text);
    } else {
      StdLog(text);
    }
  }

  std::string prefix_;
  std::atomic<LogLevel> logLevel_;
  LogSink sink_;
  // Handed back to the sink as it is and not freed here, so it must outlive this logger and those
  // derived from it.
  void* sinkCtx_;
};

}  // namespace

LogLevel ParseLogLevel(std::string_view value) {
  std::string lower;
  lower.reserve(value.size());
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF.
  for (char c : value) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.empty()) return LogLevelNothing;
  if (lower == "debug") return LogLevelDebug;
  if (lower == "info") return LogLevelInfo;
  if (lower == "error") return LogLevelError;
  static constexpr char msg[] = "invalid plexora log level\n";
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, msg, sizeof(msg) - 1);
  return LogLevelNothing;
}

LogLevel ReadLoggingEnv() {
  const char* v = std::getenv("PLEXORA_LOG_LEVEL");
  // An unset variable gives null, from which a string_view must not be built; it counts as empty
  // and turns logging off.
  return ParseLogLevel(v == nullptr ? std::string_view() : std::string_view(v));
}

std::shared_ptr<Logger> NewLogger(LogLevel level, std::string prefix, LogSink sink, void* sinkCtx) {
  return std::make_shared<defaultLogger>(level, std::move(prefix), sink, sinkCtx);
}

std::shared_ptr<Logger> DefaultLoggerPtr() {
  // Initialized once even when threads race here; later changes to the environment have no effect.
  static const std::shared_ptr<Logger> logger = NewLogger(ReadLoggingEnv());
  return logger;
}

Logger& DefaultLogger() { return *DefaultLoggerPtr(); }

}  // namespace quic::utils
