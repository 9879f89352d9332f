// A small command-line flag parser in the manner of Go's flag package:
// flags are written -name value, -name=value, or with two dashes; parsing
// stops at the first argument that is not a flag, and at "--".
//
// Only text flags: the server program needs no others.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a text flag; the returned value lives as long as the set and
  // holds the default until Parse sets it.
  std::string* String(std::string name, std::string defaultValue, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;               // set for Error, e.g. "flag provided but not defined: -x"
    std::vector<std::string> args;  // the arguments after the flags
  };
  // args: the command line without the program name. -h and -help (unless
  // defined) ask for the usage text.
  ParseResult Parse(std::span<const std::string_view> args);

  // "Usage of <program>:" and one entry per flag, in name order, with its
  // usage text and default.
  std::string Usage() const;

 private:
  struct flag {
    std::string usage;
    std::string defaultValue;
    std::unique_ptr<std::string> value;
  };

  std::string program_;
  std::map<std::string, flag, std::less<>> flags_;
};

}  // namespace server
