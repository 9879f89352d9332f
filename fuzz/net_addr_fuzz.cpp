// Address text and wire forms: whatever parses must print to a form that
// parses back to an equal address with the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quic/internal/utils/net_addr.h"

using namespace quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = utils::NetAddr::ParseUDP(text)) {
    std::string s = a->String();
    auto b = utils::NetAddr::ParseUDP(s);
    if (!b || !(*a == *b) || b->String() != s) std::abort();
  }
  if (auto ip = utils::IPAddr::Parse(text)) {
    std::string s = ip->String();
    auto again = utils::IPAddr::Parse(s);
    if (!again || !(*ip == *again) || again->String() != s) std::abort();
  }
  // The ADD_ADDRESS forms: 4 or 16 bytes.
  for (size_t n : {size_t{4}, size_t{16}}) {
    if (size < n) break;
    auto ip = utils::IPAddr::FromBytes(std::span<const uint8_t>(data, n));
    if (!ip) std::abort();
    auto again = utils::IPAddr::Parse(ip->String());
    if (!again || !(*ip == *again)) std::abort();
  }
  return 0;
}
