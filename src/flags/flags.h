// The programs' command lines, parsed in the manner of Go's flag package:
// flags are written -name value, -name=value, or with two dashes; parsing
// stops at the first argument that is not a flag, and at "--". Text and
// integer flags.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cmdline {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag; the returned value lives as long as the set and holds
  // the default until Parse sets it.
  std::string* String(std::string name, std::string defaultValue, std::string usage);
  int64_t* Int(std::string name, int64_t defaultValue, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;              // set for Error, e.g. "flag provided but not defined: -x"
    std::vector<std::string> args;  // the arguments after the flags
  };
  // args: the command line without the program name. -h and -help (unless
  // defined) ask for the usage text. An integer flag takes a decimal
  // number with an optional sign that fits 64 bits.
  ParseResult Parse(std::span<const std::string_view> args);

  // Parses a program's command line (argv[0] is the program's name) the way
  // both programs want it: the usage text on standard error for -h (exit
  // status 0), the error and the usage text for a bad command line (2).
  // Returns the status to exit with, or nothing when the program goes on.
  std::optional<int> ParseCommandLine(int argc, char** argv);

  // "Usage of <program>:" and one entry per flag, in name order, with its
  // type, usage text and default.
  std::string Usage() const;

 private:
  struct flag {
    std::string usage;
    std::variant<std::unique_ptr<std::string>, std::unique_ptr<int64_t>> value;
    std::string defaultText;  // as Usage shows it; empty: not shown
  };

  std::string program_;
  std::map<std::string, flag, std::less<>> flags_;
};

}  // namespace cmdline
