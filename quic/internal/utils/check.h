// Broken internal invariants stop the process with a fixed message.
//
// Only the stack's own state may reach these checks: code that handles
// received bytes tests them first and returns an error value instead.
#pragma once

#include <string_view>

namespace quic::utils {

// Writes `message` and a newline to standard error and aborts.
[[noreturn]] void Fatal(std::string_view message) noexcept;
[[noreturn, gnu::format(printf, 1, 2)]] void Fatalf(const char* format, ...) noexcept;

}  // namespace quic::utils

// Stops the process with `message` when `cond` is false. Always on.
#define PLEXORA_CHECK(cond, message)                      \
  do {                                                    \
    if (!(cond)) [[unlikely]] ::quic::utils::Fatal(message); \
  } while (0)
