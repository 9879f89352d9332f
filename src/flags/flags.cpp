/*
 * Turns a command line into typed values held by a set of named flags. Flags must be defined
 * first: each definition puts its default on the heap and hands back a pointer, and parsing writes
 * through to that same storage. Values are stored as they are met, so when a later argument fails,
 * the flags before it have already changed.
 */
#include "src/flags/flags.h"

#include <charconv>
#include <cstdio>

namespace cmdline {

std::string* FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  auto v = std::make_unique<std::string>(defaultValue);
  std::string* p = v.get();
  const std::string shown = defaultValue.empty() ? "" : "\"" + defaultValue + "\"";
  // Moving the unique_ptr leaves the string where it is, so p stays valid. Defining the same name
  // again would free it.
  flags_.insert_or_assign(std::move(name), flag{std::move(usage), std::move(v), shown});
  return p;
}

int64_t* FlagSet::Int(std::string name, int64_t defaultValue, std::string usage) {
  auto v = std::make_unique<int64_t>(defaultValue);
  int64_t* p = v.get();
  // A default of 0 gives an empty text, which Usage leaves out.
  const std::string shown = defaultValue == 0 ? "" : std::to_string(defaultValue);
  flags_.insert_or_assign(std::move(name), flag{std::move(usage), std::move(v), shown});
  return p;
}

std::optional<int> FlagSet::ParseCommandLine(int argc, char** argv) {
  // With argc 0 there is no program name to skip and the range is empty.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = Parse(args);
  switch (parsed.outcome) {
    case Outcome::Ok:
      return std::nullopt;
    case Outcome::Help:
      std::fputs(Usage().c_str(), stderr);
      return 0;
    case Outcome::Error:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), Usage().c_str());
      return 2;
  }
  return 2;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string_view> args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::Error;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and non-flags end the flags
    // Moving on before the "--" check drops "--" from the remaining arguments, while "-" stays
    // among them.
    ++i;
    std::string_view name = a.substr(1);
    if (name[0] == '-') {
      name = name.substr(1);
      if (name.empty()) break;  // "--"
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::string_view value;
    // Tells -name=, which gives an empty value, from -name, which takes the next argument.
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested after the lookup, so a defined flag named h or help wins.
      if (name == "h" || name == "help") {
        r.outcome = Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken even if it starts with a dash: -hosts -certfile sets hosts to "-certfile".
      value = args[i++];
    }
    if (auto* s = std::get_if<std::unique_ptr<std::string>>(&it->second.value)) {
      **s = std::string(value);
      continue;
    }
    int64_t n = 0;
    const char* begin = value.data();
    const char* end = value.data() + value.size();
    // from_chars takes a '-' but no '+'.
    const bool plus = !value.empty() && *begin == '+';
    if (plus) ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, n);
    // The whole value must be consumed: "1s" stops at the s. Once its plus is skipped, "+-1" would
    // otherwise pass as -1.
    if (begin == end || (plus && *begin == '-') || ec != std::errc() || ptr != end) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "parse error";
      return fail("invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) + ": " + why);
    }
    *std::get<std::unique_ptr<int64_t>>(it->second.value) = n;
  }
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::string s = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    const bool isText = std::holds_alternative<std::unique_ptr<std::string>>(f.value);
    // defaultText was fixed at definition, so the text is the same before and after parsing.
    s += "  -" + name + (isText ? " string" : " int") + "\n    \t" + f.usage;
    if (!f.defaultText.empty()) s += " (default " + f.defaultText + ")";
    s += "\n";
  }
  return s;
}

}  // namespace cmdline
