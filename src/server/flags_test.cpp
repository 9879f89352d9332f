/*
 * Tests the flag parser with a table of command lines and then compares its usage text. Each table
 * row gets a new FlagSet with the same two flags, so no value carries over from one row to the
 * next.
 */
#include "src/server/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

TEST(FlagSet, ParsesGoStyleCommandLines) {
  struct tc {
    std::vector<std::string_view> args;
    FlagSet::Outcome outcome;
    std::string certfile, hosts, error;
    std::vector<std::string> rest;
  };
  // The rows fix the edges of the syntax. "--hosts=" gives an empty value, which the later
  // "-hosts=z" replaces; "-hosts=a=b" splits at the first equals sign only; "--" is consumed,
  // while "-" and "extra" stay in the remaining arguments.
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
    // Names the command line in the failure messages, since the checks below are the same for each
    // row.
    SCOPED_TRACE(line);
    FlagSet fs("server");
    const std::string* certfile = fs.String("certfile", "cert.pem", "certificate file");
    const std::string* hosts = fs.String("hosts", "127.0.0.1", "hosts");
    const FlagSet::ParseResult r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // Error and Help rows leave the flag values and the remaining arguments unspecified, so the
    // checks after this line are for successful parses.
    if (c.outcome != FlagSet::Outcome::Ok) continue;
    EXPECT_EQ(*certfile, c.certfile);
    EXPECT_EQ(*hosts, c.hosts);
    EXPECT_EQ(r.args, c.rest);
  }
}

// The flags are defined out of name order on purpose of the comparison: the text must come out
// sorted, and the flag with an empty default must show no "(default ...)" part.
TEST(FlagSet, UsageListsEveryFlagWithItsDefault) {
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
}  // namespace server
