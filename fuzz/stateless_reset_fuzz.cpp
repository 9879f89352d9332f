// Stateless resets from both sides of a transport. The first byte picks the
// length of our short-header connection IDs (0 to 20); the rest is a
// datagram, which is
//   - looked at as a possible reset from the peer: recognised exactly when
//     it is a short-header datagram of at least 17 bytes whose last 16
//     bytes are the registered token;
//   - answered with a reset as if its connection ID were unknown: either
//     one 42-byte reset in short-header form carrying the token of the
//     datagram's destination ID, or nothing when that ID cannot be read;
//     its buffer always goes back to the pool.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/require.h"
#include "quic/internal/wire/header.h"
#include "quic/stateless_resetter.h"

using namespace quic;

namespace {

// Every byte 0x5c: seeds can end in it.
constexpr protocol::StatelessResetToken registeredToken() {
  protocol::StatelessResetToken t{};
  for (auto& b : t) b = 0x5c;
  return t;
}

std::atomic<int> destroyed{0};

class table final : public resetTokenTable {
 public:
  std::function<void(utils::Error)> resetTokenDestroyer(const protocol::StatelessResetToken& t) override {
    if (t != registeredToken()) return {};
    return [](utils::Error) { destroyed.fetch_add(1); };
  }
};

class conn final : public rawConn {
 public:
  utils::Error Close() override { return {}; }
  utils::NetAddr LocalAddr() const override { return {}; }
  readPacketResult ReadPacket() override { return {{}, utils::NewError("not readable")}; }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point) override { return {}; }
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr&, std::span<const uint8_t>, uint16_t,
                          protocol::ECN) override {
    written.emplace_back(b.begin(), b.end());
    return {b.size(), {}};
  }
  connCapabilities capabilities() const override { return {}; }
  std::vector<std::vector<uint8_t>> written;
};

std::shared_ptr<statelessResetter> resetter() {
  static const auto r = [] {
    StatelessResetKey key;
    key.fill(0x42);
    return std::make_shared<statelessResetter>(key);
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t connIDLen = data[0] % 21;
  std::span<const uint8_t> d(data + 1, size - 1);
  static const auto logger = utils::NewLogger(utils::LogLevelNothing);

  table t;
  const bool isReset = maybeHandleStatelessReset(d, t, *logger);
  const auto tok = registeredToken();
  const bool want =
      d.size() >= 17 && !wire::IsLongHeaderPacket(d[0]) && std::equal(tok.begin(), tok.end(), d.end() - 16);
  Require(isReset == want);

  const int64_t before = GetPacketBufferPoolStats().outstanding;
  {
    conn c;
    statelessResetSender sender(resetter(), connIDLen, c, logger);
    receivedPacket p;
    p.buffer = PacketBufferRef::New();
    const size_t n = std::min(d.size(), p.buffer->Cap());
    std::copy_n(d.begin(), n, p.buffer->Storage().begin());
    p.buffer->SetLen(n);
    p.data = p.buffer->Data();
    sender.sendStatelessReset(std::move(p));
    auto connID = wire::ParseConnectionID(d.first(n), connIDLen);
    if (!connID) {
      Require(c.written.empty());
    } else {
      Require(c.written.size() == 1);
      const auto& reset = c.written[0];
      Require(reset.size() == protocol::MinStatelessResetSize);
      Require((reset[0] & 0xc0) == 0x40);
      const auto token = resetter()->GetStatelessResetToken(*connID);
      Require(std::equal(token.begin(), token.end(), reset.end() - 16));
    }
  }
  Require(GetPacketBufferPoolStats().outstanding == before);
  return 0;
}
