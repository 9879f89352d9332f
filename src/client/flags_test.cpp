/*
 * Tests the command-line parser against a table of argument lists and the exact text of its usage
 * message. A helper declares the same two flags for each table row, parses and copies out the
 * results, so rows cannot influence one another.
 */
#include "src/client/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace client {
namespace {

struct parsed {
  FlagSet::ParseResult result;
  std::string scheduler;
  int64_t duration = 0;
};

// String and Int return pointers to values that Parse fills in, so they are read after parsing and
// copied while f still exists.
parsed parse(std::vector<std::string_view> args) {
  FlagSet f("client");
  std::string* scheduler = f.String("scheduler", "roundrobin", "Scheduler to use");
  int64_t* duration = f.Int("duration", 10, "Duration in seconds");
  parsed p;
  p.result = f.Parse(args);
  p.scheduler = *scheduler;
  p.duration = *duration;
  return p;
}

// A flag takes one or two dashes and its value after = or as the next argument, even one that
// starts with a dash: -duration -2 gives -2. Parsing ends at the first argument that is not a
// flag, or after --, and the remainder is returned untouched. A number too large for 64 bits has
// its own error, distinct from malformed text.
TEST(FlagSet, ParsesGoStyleCommandLines) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string_view> args;
    O outcome;
    const char* scheduler;
    int64_t duration;
    const char* error;
    // The arguments left after the flags; like scheduler and duration, compared only when the
    // outcome is Ok.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::Ok, "roundrobin", 10, "", {}},
      {{"-scheduler", "minrtt", "-duration", "3"}, O::Ok, "minrtt", 3, "", {}},
      {{"--scheduler=lowlatency", "-duration=0"}, O::Ok, "lowlatency", 0, "", {}},
      {{"-duration", "+7"}, O::Ok, "roundrobin", 7, "", {}},
      {{"-duration", "-2"}, O::Ok, "roundrobin", -2, "", {}},
      {{"-duration=1", "extra", "-scheduler", "x"}, O::Ok, "roundrobin", 1, "", {"extra", "-scheduler", "x"}},
      {{"--", "-duration", "5"}, O::Ok, "roundrobin", 10, "", {"-duration", "5"}},
      {{"-duration", "abc"}, O::Error, "", 0, "invalid value \"abc\" for flag -duration: parse error", {}},
      {{"-duration="}, O::Error, "", 0, "invalid value \"\" for flag -duration: parse error", {}},
      {{"-duration", "+-1"}, O::Error, "", 0, "invalid value \"+-1\" for flag -duration: parse error", {}},
      {{"-duration", "1s"}, O::Error, "", 0, "invalid value \"1s\" for flag -duration: parse error", {}},
      {{"-duration", "99999999999999999999"},
       O::Error,
       "",
       0,
       "invalid value \"99999999999999999999\" for flag -duration: value out of range",
       {}},
      {{"-duration"}, O::Error, "", 0, "flag needs an argument: -duration", {}},
      {{"-nosuch", "1"}, O::Error, "", 0, "flag provided but not defined: -nosuch", {}},
      {{"---duration", "1"}, O::Error, "", 0, "bad flag syntax: ---duration", {}},
      {{"-=1"}, O::Error, "", 0, "bad flag syntax: -=1", {}},
      {{"-h"}, O::Help, "", 0, "", {}},
      {{"--help"}, O::Help, "", 0, "", {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    parsed p = parse(c.args);
    // Stops the test at a wrong outcome, since the other expectations of the row would then mean
    // little; line identifies the row.
    ASSERT_EQ(p.result.outcome, c.outcome) << line;
    EXPECT_EQ(p.result.error, c.error) << line;
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(p.scheduler, c.scheduler) << line;
    EXPECT_EQ(p.duration, c.duration) << line;
    EXPECT_EQ(p.result.args, c.rest) << line;
  }
}

// Flags are declared out of order here but must be listed by name. String defaults are quoted,
// integer defaults are not, and a default of 0 is left out.
TEST(FlagSet, UsageListsFlagsWithTypesAndDefaults) {
  FlagSet f("client");
  (void)f.String("scheduler", "roundrobin", "Scheduler to use (roundrobin, minrtt, lowlatency)");
  (void)f.String("addr", "127.0.0.1:4242", "Server address");
  (void)f.Int("duration", 10, "Duration in seconds");
  (void)f.Int("zero", 0, "No default shown");
  EXPECT_EQ(f.Usage(),
            "Usage of client:\n"
            "  -addr string\n"
            "    \tServer address (default \"127.0.0.1:4242\")\n"
            "  -duration int\n"
            "    \tDuration in seconds (default 10)\n"
            "  -scheduler string\n"
            "    \tScheduler to use (roundrobin, minrtt, lowlatency) (default \"roundrobin\")\n"
            "  -zero int\n"
            "    \tNo default shown\n");
}

}  // namespace
}  // namespace client
