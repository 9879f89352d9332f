/*
 * Converts between hex text and bytes; FromHex pairs digits even across white space, and empty
 * input gives no bytes.
 */
#include "testing/hex.h"

#include <cctype>
#include <cstdlib>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic::testing {

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // The pending high digit, or -1 between bytes: "a5" stores 10, then pushes 10 << 4 | 5 = 165.
  int hi = -1;
  for (char c : hex) {
    // The cast matters: isspace is undefined for negative char values.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int n = nibble(c);
    PLEXORA_CHECK(n >= 0, "FromHex: not a hex digit");
    if (hi < 0) {
      hi = n;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | n));
      hi = -1;
    }
  }
  PLEXORA_CHECK(hi < 0, "FromHex: odd number of digits");
  return out;
}

std::string ToHex(std::span<const uint8_t> b) { return utils::HexBytes(b); }

}  // namespace quic::testing
