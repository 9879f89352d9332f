/*
 * Checks the logger through its public interface: which levels let a line through, how prefixes
 * chain, when debug arguments are evaluated, how level names are parsed and what a finished line
 * looks like. Tests that look at single lines hand NewLogger a capture object as the sink's
 * context. Tests of standard error use gtest's capture instead, which has to start before the
 * output is written and is read once afterwards.
 */
#include "quic/internal/utils/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace quic::utils {
namespace {

// The sink is a plain function pointer and cannot carry state, so the object travels through ctx.
// It has to outlive the loggers that write to it.
struct capture {
  std::vector<std::string> lines;
  static void sink(void* ctx, std::string_view line) { static_cast<capture*>(ctx)->lines.emplace_back(line); }
};

TEST(Logger, LevelsGateLines) {
  struct {
    LogLevel level;
    size_t lines;  // of one debug, one info, one error line
  } cases[] = {{LogLevelNothing, 0}, {LogLevelError, 1}, {LogLevelInfo, 2}, {LogLevelDebug, 3}};
  for (const auto& c : cases) {
    capture cap;
    auto log = NewLogger(c.level, "", &capture::sink, &cap);
    log->Debugf("d");
    log->Infof("i");
    log->Errorf("e");
    EXPECT_EQ(cap.lines.size(), c.lines) << static_cast<int>(c.level);
    EXPECT_EQ(log->Debug(), c.level == LogLevelDebug);
  }
}

TEST(Logger, PrefixesChainAndLeaveTheOriginalAlone) {
  capture cap;
  auto base = NewLogger(LogLevelDebug, "", &capture::sink, &cap);
  auto server = base->WithPrefix("server");
  auto conn = server->WithPrefix("conn");
  conn->Debugf("hello %d", 1);
  server->Infof("up");
  base->Errorf("bare");
  EXPECT_EQ(cap.lines, (std::vector<std::string>{"server conn hello 1", "server up", "bare"}));
}

TEST(Logger, GuardSkipsArgumentsWhenDebugIsOff) {
  capture cap;
  auto log = NewLogger(LogLevelInfo, "", &capture::sink, &cap);
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return "x";
  };
  // The macro tests Debug() before it reaches the call that holds costly(), so at Info the lambda
  // does not run. A direct Debugf call would evaluate it whatever the level.
  PLEXORA_DEBUGF(*log, "%s", costly());
  EXPECT_EQ(evaluated, 0);
  log->SetLogLevel(LogLevelDebug);
  PLEXORA_DEBUGF(*log, "%s", costly());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(cap.lines.size(), 1u);
}

TEST(Logger, ParseLogLevel) {
  EXPECT_EQ(ParseLogLevel("DEBUG"), LogLevelDebug);
  EXPECT_EQ(ParseLogLevel("Info"), LogLevelInfo);
  EXPECT_EQ(ParseLogLevel("error"), LogLevelError);
  EXPECT_EQ(ParseLogLevel(""), LogLevelNothing);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ParseLogLevel("verbose"), LogLevelNothing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "invalid plexora log level\n");
}

TEST(Logger, StandardLoggerStampsDateAndTime) {
  ::testing::internal::CaptureStderr();
  NewLogger(LogLevelDebug, "server conn")->Debugf("hello");
  std::string out = ::testing::internal::GetCapturedStderr();
  // "2006/01/02 15:04:05 " with every 9 standing for a digit. (std::regex
  // trips g++ 12's -Wmaybe-uninitialized under -O1 with sanitizers.)
  const std::string shape = "9999/99/99 99:99:99 server conn hello\n";
  // Comparing the lengths first keeps out[i] in bounds, since the loop counts by the length of
  // shape.
  bool ok = out.size() == shape.size();
  for (size_t i = 0; ok && i < shape.size(); ++i) {
    ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(out[i])) != 0 : out[i] == shape[i];
  }
  EXPECT_TRUE(ok) << out;
}

}  // namespace
}  // namespace quic::utils
