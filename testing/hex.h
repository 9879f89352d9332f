// Hex helpers for tests: byte strings written as in RFC examples.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quic::testing {

// Parses hex digits, skipping white space; any other character is a test bug.
std::vector<uint8_t> FromHex(std::string_view hex);
std::string ToHex(std::span<const uint8_t> b);

}  // namespace quic::testing
