/*
 * Keeps named text flags in an ordered map and fills their values from a command line. String
 * registers a flag and hands out a pointer to its value, Parse stores into the same string, and
 * Usage lists the map. Flags have to be defined before Parse runs, since an unknown name ends it
 * with an error.
 */
#include "src/server/flags.h"

namespace server {

// The value sits in its own heap allocation, so the returned pointer stays good when f moves into
// the map. Defining a name again replaces the entry and frees the old string, which ends the life
// of the earlier pointer.
std::string* FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  flag f{std::move(usage), defaultValue, std::make_unique<std::string>(defaultValue)};
  std::string* v = f.value.get();
  flags_.insert_or_assign(std::move(name), std::move(f));
  return v;
}

// Values are stored as they are read, so flags before the failing one keep their new values on
// Error or Help. A repeated flag takes its last value.
FlagSet::ParseResult FlagSet::Parse(std::span<const std::string_view> args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::Error;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and non-flags end the flags
    ++i;
    std::string_view name = a.substr(1);
    if (name[0] == '-') {
      name = name.substr(1);
      if (name.empty()) break;  // "--"
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::string_view value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        r.outcome = Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      // The next argument is the value whatever it looks like: "-hosts -certfile" sets hosts to
      // "-certfile".
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    *it->second.value = std::string(value);
  }
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::string s = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    s += "  -" + name + " string\n    \t" + f.usage;
    if (!f.defaultValue.empty()) s += " (default \"" + f.defaultValue + "\")";
    s += "\n";
  }
  return s;
}

}  // namespace server
