// Version negotiation packets: whatever parses is composed again from its
// IDs and versions and must read back with one more (reserved) version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic/internal/wire/header.h"
#include "quic/internal/wire/version_negotiation.h"

using namespace quic;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)wire::IsVersionNegotiationPacket(in);
  auto p = wire::ParseVersionNegotiationPacket(in);
  if (!p) return 0;
  check(!p->versions.empty());
  check(7 + p->dest.Len() + p->src.Len() + 4 * p->versions.size() == size);
  // Keep the composed packet small: versions beyond a few add nothing.
  std::vector<protocol::Version> versions(
      p->versions.begin(), p->versions.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(p->versions.size(), 8)));
  std::vector<uint8_t> b = wire::ComposeVersionNegotiation(p->dest, p->src, versions);
  check(wire::IsVersionNegotiationPacket(b));
  auto q = wire::ParseVersionNegotiationPacket(b);
  check(q.has_value());
  check(q->dest == p->dest && q->src == p->src);
  check(q->versions.size() == versions.size() + 1);
  return 0;
}
