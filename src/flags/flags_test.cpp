/*
 * Checks flag parsing and the usage text against exact expected results. The parsing tests run
 * tables of command lines, building a new set for each row so that a value set by one row cannot
 * reach the next. Outcome and error text are compared for each row, but flag values and remaining
 * arguments only where parsing succeeds; the other rows hold fillers there. The usage tests define
 * their flags out of name order and expect them sorted.
 */
#include "src/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmdline {
namespace {

// Holds copies of the flag values, because the pointers to them are good only while the FlagSet
// inside parse() exists.
struct parsed {
  FlagSet::ParseResult result;
  std::string scheduler;
  int64_t duration = 0;
};

// Defines one text and one integer flag with non-empty, non-zero defaults, so a row that leaves a
// flag out can be told from one that sets it to 0.
parsed parse(std::vector<std::string_view> args) {
  FlagSet f("client");
  std::string* scheduler = f.String("scheduler", "roundrobin", "Scheduler to use");
  int64_t* duration = f.Int("duration", 10, "Duration in seconds");
  parsed p;
  p.result = f.Parse(args);
  // Read after Parse, which writes to the pointed-to values; reading earlier would give the
  // defaults.
  p.scheduler = *scheduler;
  p.duration = *duration;
  return p;
}

TEST(FlagSet, IntegerAndTextFlags) {
  using O = FlagSet::Outcome;
  // The rows cover both dash styles, both ways to give a value, signs, the end of the flags and
  // each error message. In "-duration=1 extra -scheduler x", parsing stops at extra, so scheduler
  // keeps "roundrobin" and the last three arguments come back untouched.
  struct Case {
    std::vector<std::string_view> args;
    O outcome;
    const char* scheduler;
    int64_t duration;
    const char* error;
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
    // The row's arguments joined by spaces, to identify the row in a failure message.
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    parsed p = parse(c.args);
    // A wrong outcome ends the test here, as the checks below depend on it.
    ASSERT_EQ(p.result.outcome, c.outcome) << line;
    EXPECT_EQ(p.result.error, c.error) << line;
    // Error and help rows have "" and 0 as fillers, while the flags would still hold their
    // defaults, such as "roundrobin" and 10.
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(p.scheduler, c.scheduler) << line;
    EXPECT_EQ(p.duration, c.duration) << line;
    EXPECT_EQ(p.result.args, c.rest) << line;
  }
}

// Text defaults are shown in quotes and integers bare, and a default of 0 gets no "(default ...)"
// part at all.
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

// Covers values that look like syntax: "-hosts=a=b" splits at the first equals sign and gives
// "a=b". A repeated flag keeps its last value, so "--hosts=" followed by "-hosts=z" ends as "z".
TEST(FlagSet, TextFlagEdgeCases) {
  struct tc {
    std::vector<std::string_view> args;
    FlagSet::Outcome outcome;
    std::string certfile, hosts, error;
    std::vector<std::string> rest;
  };
  // "-" and "--" both end the flags, but "-" is returned with the remaining arguments and "--" is
  // not.
  const std::vector<tc> cases = {
      {{}, FlagSet::Outcome::Ok, "cert.pem", "127.0.0.1", "", {}},
      {{"-certfile", "a.pem"}, FlagSet::Outcome::Ok, "a.pem", "127.0.0.1", "", {}},
      {{"-certfile=b.pem", "--hosts", "x,y"}, FlagSet::Outcome::Ok, "b.pem", "x,y", "", {}},
      {{"--hosts=", "-hosts=z"}, FlagSet::Outcome::Ok, "cert.pem", "z", "", {}},
      {{"-hosts=a=b"}, FlagSet::Outcome::Ok, "cert.pem", "a=b", "", {}},
      {{"-hosts", "-certfile"}, FlagSet::Outcome::Ok, "cert.pem", "-certfile", "", {}},
      {{"extra", "-hosts", "h"}, FlagSet::Outcome::Ok, "cert.pem", "127.0.0.1", "", {"extra", "-hosts", "h"}},
      {{"--", "-hosts", "h"}, FlagSet::Outcome::Ok, "cert.pem", "127.0.0.1", "", {"-hosts", "h"}},
      {{"-", "x"}, FlagSet::Outcome::Ok, "cert.pem", "127.0.0.1", "", {"-", "x"}},
      {{"-port", "1"}, FlagSet::Outcome::Error, "", "", "flag provided but not defined: -port", {}},
      {{"-certfile"}, FlagSet::Outcome::Error, "", "", "flag needs an argument: -certfile", {}},
      {{"---hosts=x"}, FlagSet::Outcome::Error, "", "", "bad flag syntax: ---hosts=x", {}},
      {{"-=x"}, FlagSet::Outcome::Error, "", "", "bad flag syntax: -=x", {}},
      {{"-h"}, FlagSet::Outcome::Help, "", "", "", {}},
      {{"--help"}, FlagSet::Outcome::Help, "", "", "", {}},
  };
  for (const tc& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    // Adds the row to failures reported until the end of this loop pass, so the checks need no
    // message of their own.
    SCOPED_TRACE(line);
    FlagSet fs("server");
    // These pointers are taken before Parse and read after it, which also checks that parsing
    // updates the value in place.
    const std::string* certfile = fs.String("certfile", "cert.pem", "certificate file");
    const std::string* hosts = fs.String("hosts", "127.0.0.1", "hosts");
    const FlagSet::ParseResult r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    if (c.outcome != FlagSet::Outcome::Ok) continue;
    EXPECT_EQ(*certfile, c.certfile);
    EXPECT_EQ(*hosts, c.hosts);
    EXPECT_EQ(r.args, c.rest);
  }
}

// An empty text default is left out of the usage text, rather than shown as a pair of quotes.
TEST(FlagSet, UsageOfTextFlags) {
  FlagSet fs("server");
  (void)fs.String("hosts", "127.0.0.1", "names to cover");
  (void)fs.String("certfile", "cert.pem", "where the certificate goes");
  (void)fs.String("empty", "", "no default");
  EXPECT_EQ(fs.Usage(),
            "Usage of server:\n"
            "  -certfile string\n"
            "    \twhere the certificate goes (default \"cert.pem\")\n"
            "  -empty string\n"
            "    \tno default\n"
            "  -hosts string\n"
            "    \tnames to cover (default \"127.0.0.1\")\n");
}

}  // namespace
}  // namespace cmdline
