// Drives the generator of our connection IDs with RETIRE_CONNECTION_ID
// frames (any sequence number, sent to any of our IDs), the peer's limit,
// the handshake's completion and the passing of time. After every step:
//   - NEW_CONNECTION_ID frames carry consecutive sequence numbers from 1,
//     each with the token of its ID, and at most MaxIssuedConnectionIDs IDs
//     are active;
//   - retired IDs wait in time order, and the transport routes exactly the
//     active IDs, the retired ones not yet removed and (on the server) the
//     client's first destination ID until it is retired in turn;
//   - a failing Retire is a PROTOCOL_VIOLATION and changes nothing.
// The run ends with RemoveAll or ReplaceWithClosed, after which the
// transport routes nothing of this connection, or hands every ID over.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <vector>

#include "fuzz/require.h"
#include "quic/conn_id_generator.h"
#include "quic/internal/qerr/errors.h"

using namespace quic;

namespace {

class generator final : public protocol::ConnectionIDGenerator {
 public:
  explicit generator(FuzzedDataProvider& in) : in_(in) {}
  int ConnectionIDLen() const override { return 8; }
  utils::Result<protocol::ConnectionID> GenerateConnectionID() override {
    if (in_.ConsumeIntegralInRange<int>(0, 31) == 0) return utils::Failure(utils::NewError("no ID"));
    ++n_;
    const uint8_t b[8] = {0x10, static_cast<uint8_t>(n_), static_cast<uint8_t>(n_ >> 8), 0, 0, 0, 0, 1};
    return protocol::ParseConnectionID(b);
  }

 private:
  FuzzedDataProvider& in_;
  int n_ = 0;
};

// How often the transport routes each ID.
using routes = std::unordered_map<protocol::ConnectionID, int>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const auto resetter = [] {
    StatelessResetKey key;
    key.fill(3);
    return std::make_shared<statelessResetter>(key);
  }();
  const uint8_t initialBytes[8] = {0xaa, 1, 2, 3, 4, 5, 6, 7};
  const uint8_t clientBytes[8] = {0xcc, 1, 2, 3, 4, 5, 6, 7};
  const auto initial = protocol::ParseConnectionID(initialBytes);
  const auto clientDest = protocol::ParseConnectionID(clientBytes);
  const bool server = in.ConsumeBool();

  routes routed = {{initial, 1}};
  if (server) routed[clientDest] = 1;
  std::vector<uint8_t> closedWith;
  bool replaced = false;
  std::vector<wire::NewConnectionIDFrame> issued;
  connRunnerCallbacks cb;
  cb.AddConnectionID = [&](const protocol::ConnectionID& c) { ++routed[c]; };
  cb.RemoveConnectionID = [&](const protocol::ConnectionID& c) {
    auto it = routed.find(c);
    Require(it != routed.end());
    if (--it->second == 0) routed.erase(it);
  };
  cb.ReplaceWithClosed = [&](std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> cc, monotime::Duration) {
    routes got;
    for (const auto& c : ids) ++got[c];
    Require(got == routed);
    closedWith = std::move(cc);
    replaced = true;
  };
  connIDGenerator g(std::make_shared<generator>(in), initial, server ? std::optional(clientDest) : std::nullopt,
                    resetter, nullptr, std::move(cb), [&](wire::FramePtr f) {
                      const auto* n = wire::FrameAs<wire::NewConnectionIDFrame>(*f);
                      Require(n != nullptr);
                      issued.push_back(*n);
                    });

  monotime::Time now = monotime::Time::FromNanos(3'600'000'000'000);
  bool handshakeDone = false;
  for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    const size_t issuedBefore = issued.size();
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        (void)g.SetMaxActiveConnIDs(in.ConsumeIntegralInRange<uint64_t>(0, 10));
        break;
      case 1: {
        const uint64_t seq = in.ConsumeIntegralInRange<uint64_t>(0, issued.size() + 2);
        // The packet went to one of our IDs (or, a broken peer, elsewhere).
        protocol::ConnectionID sentTo = initial;
        if (!issued.empty() && in.ConsumeBool()) {
          sentTo = issued[in.ConsumeIntegralInRange<size_t>(0, issued.size() - 1)].ConnectionID;
        }
        const auto active = g.activeConnIDs();
        const size_t retiring = g.connIDsToRetire().size();
        utils::Error err = g.Retire(seq, sentTo, now + std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 900)));
        if (err) {
          const auto* te = err.As<qerr::TransportError>();
          if (te != nullptr) {
            Require(te->ErrorCode == qerr::ProtocolViolation);
            Require(g.activeConnIDs() == active);
            Require(g.connIDsToRetire().size() == retiring);
          } else {
            Require(err.Text() == "no ID");
          }
        }
        break;
      }
      case 2:
        if (!handshakeDone) {
          handshakeDone = true;
          g.SetHandshakeComplete(now + std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 900)));
        }
        break;
      default:
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 500));
        g.RemoveRetiredConnIDs(now);
        break;
    }
    for (size_t i = issuedBefore; i < issued.size(); ++i) {
      const auto& f = issued[i];
      Require(f.SequenceNumber == i + 1 && f.RetirePriorTo == 0);
      Require(f.StatelessResetToken == resetter->GetStatelessResetToken(f.ConnectionID));
    }
    Require(g.activeConnIDs().size() <= protocol::MaxIssuedConnectionIDs);
    routes want;
    for (const auto& [seq, c] : g.activeConnIDs()) ++want[c];
    monotime::Time prev;
    for (const auto& r : g.connIDsToRetire()) {
      Require(!r.t.Before(prev));
      prev = r.t;
      ++want[r.connID];
    }
    if (server && !handshakeDone) ++want[clientDest];
    Require(want == routed);
  }
  if (in.ConsumeBool()) {
    g.RemoveAll();
    Require(routed.empty());
  } else {
    const std::vector<uint8_t> cc = in.ConsumeBytes<uint8_t>(8);
    g.ReplaceWithClosed(cc, std::chrono::milliseconds(10));
    Require(replaced && closedWith == cc);
  }
  return 0;
}
