// Text helpers shared by log lines and by messages that travel to the peer.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quic::utils {

// printf into a std::string; the compiler checks the arguments.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* format, ...);
std::string VSprintf(const char* format, va_list ap);

// "0x" and lower-case hex digits without leading zeros; zero is "0x0".
std::string Hex(uint64_t v);

// Lower-case hex digits, two per byte, no separators.
std::string HexBytes(std::span<const uint8_t> b);

// A duration in the conventional compact form: "0s", "999ns", "1.5µs",
// "25ms", "25.001ms", "1.5s", "1m30s", "1h0m0s" (negative values get "-").
std::string FormatDuration(std::chrono::nanoseconds d);

inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// The usual boolean spellings: 1, t, T, TRUE, true, True and their false
// counterparts 0, f, F, FALSE, false, False. Anything else is no boolean.
enum class BoolParse { kTrue, kFalse, kInvalid };
BoolParse ParseBool(std::string_view s);

// An environment switch: set when its value parses as a true boolean.
bool EnvSwitch(const char* name);

// A short, non-reversible fingerprint of a secret (for log lines that must
// identify a token without showing it): its length and 4 bytes of a hash,
// for example "16 bytes, #1a2b3c4d".
std::string SecretFingerprint(std::span<const uint8_t> secret);

}  // namespace quic::utils
