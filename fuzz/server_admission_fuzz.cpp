// The server's admission of received datagrams. Input: one byte of switches
// (bit 0: Retry for every client, bit 1: early connections, bit 2: no
// version negotiation), then datagrams, each a 2-byte big-endian length
// (taken modulo 1453) and that many bytes. Each datagram that the Transport
// would hand to the server (a long header whose destination ID it can read)
// goes through the server's admission on this thread. Checked:
//   - no datagram stops the process;
//   - the server answers at most once per datagram, never with more than
//     one pooled buffer's worth of bytes;
//   - once the server is closed, every buffer is back in its pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fuzz/require.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_buffer.h"
#include "quic/server.h"

using namespace quic;

namespace quic {

// Drives the run loop's handling directly, so that each input is handled
// deterministically on the fuzzing thread (the run loop itself sees no
// datagram).
class serverTestAccess {
 public:
  static bool handle(baseServer& s, receivedPacket& p) { return s.handlePacketImpl(p); }
};

}  // namespace quic

namespace {

class countingConn final : public rawConn {
 public:
  utils::Error Close() override { return {}; }
  utils::NetAddr LocalAddr() const override { return *utils::NetAddr::ParseUDP("127.0.0.1:4433"); }
  readPacketResult ReadPacket() override { return {{}, utils::NewError("not readable")}; }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point) override { return {}; }
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr&, std::span<const uint8_t>, uint16_t,
                          protocol::ECN) override {
    Require(b.size() <= static_cast<size_t>(protocol::MaxPacketBufferSize));
    writes.fetch_add(1);
    return {b.size(), {}};
  }
  connCapabilities capabilities() const override { return {}; }
  std::atomic<int> writes{0};
};

// Refuses every new connection, so that no event loop is ever started.
class refusingRegistry final : public packetHandlerRegistry {
 public:
  bool Add(const protocol::ConnectionID&, std::shared_ptr<packetHandler>) override { return false; }
  void AddResetToken(const protocol::StatelessResetToken&, std::shared_ptr<packetHandler>) override {}
  void Remove(const protocol::ConnectionID&) override {}
  void RemoveResetToken(const protocol::StatelessResetToken&) override {}
  void ReplaceWithClosed(std::vector<protocol::ConnectionID>, std::vector<uint8_t>, monotime::Duration) override {}
  std::shared_ptr<packetHandler> Get(const protocol::ConnectionID&) override { return nullptr; }
  bool AddWithConnID(const protocol::ConnectionID&, const protocol::ConnectionID&,
                     std::shared_ptr<packetHandler>) override {
    return false;
  }
};

class unstartedConn final : public serverConn {
 public:
  explicit unstartedConn(newConnArgs a) : args_(std::move(a)) {}
  void handlePacket(receivedPacket) override {}
  void destroy(const utils::Error&) override {}
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  utils::Error run() override {
    std::abort();  // the registry refuses every connection
  }
  utils::Latch& HandshakeComplete() override { return latch_; }
  utils::Latch& earlyConnReady() override { return latch_; }
  const utils::Context& Context() const override { return args_.ctx; }
  void closeUnstarted(const utils::Error& err) override { args_.ctxCancel(err); }
  std::shared_ptr<quic::Conn> conn() const override { return nullptr; }

 private:
  newConnArgs args_;
  utils::Latch latch_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto logger = utils::NewLogger(utils::LogLevelNothing);
  static const auto tls = std::make_shared<const handshake::TLSConfig>();
  static const auto config = populateConfig(nullptr);
  const uint8_t switches = data[0];
  const int64_t before = GetPacketBufferPoolStats().outstanding;
  auto conn = std::make_shared<countingConn>();
  refusingRegistry reg;
  int handed = 0;
  {
    serverOptions o;
    o.conn = conn;
    o.tr = &reg;
    o.connIDGenerator = std::make_shared<protocol::DefaultConnectionIDGenerator>(4);
    o.statelessResetter = std::make_shared<statelessResetter>(std::nullopt);
    o.tlsConf = tls;
    o.config = config;
    o.tokenGeneratorKey.fill(0x17);
    if ((switches & 1) != 0) o.verifySourceAddress = [](const utils::NetAddr&) { return true; };
    o.acceptEarlyConns = (switches & 2) != 0;
    o.disableVersionNegotiation = (switches & 4) != 0;
    o.newConn = [](newConnArgs a) { return std::make_shared<unstartedConn>(std::move(a)); };
    o.logger = logger;
    std::shared_ptr<baseServer> s = newServer(std::move(o));

    std::span<const uint8_t> rest(data + 1, size - 1);
    const monotime::Time t0 = monotime::Now();
    int64_t i = 0;
    while (rest.size() >= 2) {
      const size_t len = std::min<size_t>((size_t{rest[0]} << 8 | rest[1]) % 1453, rest.size() - 2);
      std::span<const uint8_t> d = rest.subspan(2, len);
      rest = rest.subspan(2 + len);
      // What the Transport routes to a server: long headers with a
      // readable destination ID.
      if (d.empty() || !wire::IsLongHeaderPacket(d[0]) || !wire::ParseConnectionID(d, 4)) continue;
      receivedPacket p;
      p.buffer = PacketBufferRef::New();
      std::copy(d.begin(), d.end(), p.buffer->Storage().begin());
      p.buffer->SetLen(d.size());
      p.data = p.buffer->Data();
      p.remoteAddr = *utils::NetAddr::ParseUDP("192.0.2.1:6000");
      // 40 ms apart, so that 0-RTT queues also expire.
      p.rcvTime = t0 + std::chrono::milliseconds(40 * i++);
      ++handed;
      (void)serverTestAccess::handle(*s, p);
    }
    s->Close();
  }
  Require(conn->writes.load() <= handed);
  Require(GetPacketBufferPoolStats().outstanding == before);
  return 0;
}
