// Drives the manager of the peer's connection IDs with NEW_CONNECTION_ID
// frames (new, repeated, reordered, conflicting, with any Retire Prior To),
// packets sent, path loans and returns and the handshake's events. After
// every step:
//   - the spare IDs are in ascending order, and no sequence number is at once
//     active, spare or lent, nor lent twice;
//   - no ID in use (active, spare or lent) was ever retired;
//   - the transport's table holds exactly the tokens the manager recognises:
//     the active one when known and those of the lent IDs.
// An error ends the run as it ends the connection: after Close no token is
// left in the table.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "fuzz/require.h"
#include "quic/conn_id_manager.h"

using namespace quic;

namespace {

protocol::ConnectionID idFor(uint64_t seq, uint8_t variant) {
  const uint8_t b[4] = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0x11, variant};
  return protocol::ParseConnectionID(b);
}

protocol::StatelessResetToken tokenFor(uint64_t seq, uint8_t variant) {
  protocol::StatelessResetToken t;
  t.fill(static_cast<uint8_t>(seq * 7 + 1));
  t[0] = static_cast<uint8_t>(seq >> 8);
  t[15] = variant;
  return t;
}

struct model {
  std::map<protocol::StatelessResetToken, int> tokens;
  std::set<uint64_t> retired;
};

void check(const connIDManager& m, const model& s) {
  std::set<uint64_t> inUse = {m.activeSequenceNumber()};
  uint64_t prev = 0;
  bool first = true;
  for (const auto& e : m.queue()) {
    Require(first || e.SequenceNumber > prev);
    first = false;
    prev = e.SequenceNumber;
    Require(inUse.insert(e.SequenceNumber).second);
  }
  std::map<protocol::StatelessResetToken, int> want;
  if (const auto& t = m.activeStatelessResetToken()) {
    ++want[*t];
    Require(m.IsActiveStatelessResetToken(*t));
  }
  for (const auto& [p, lent] : m.pathProbing()) {
    Require(inUse.insert(lent.SequenceNumber).second);
    ++want[lent.StatelessResetToken];
    Require(m.IsActiveStatelessResetToken(lent.StatelessResetToken));
  }
  for (uint64_t seq : inUse) Require(s.retired.count(seq) == 0);
  Require(s.tokens == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  model s;
  const bool zeroLength = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const uint8_t initialBytes[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  const protocol::ConnectionID initial =
      zeroLength ? protocol::ConnectionID() : protocol::ParseConnectionID(initialBytes);
  connIDManager m(
      initial, [&](const protocol::StatelessResetToken& t) { ++s.tokens[t]; },
      [&](const protocol::StatelessResetToken& t) {
        Require(s.tokens[t] > 0);
        if (--s.tokens[t] == 0) s.tokens.erase(t);
      },
      [&](wire::FramePtr f) {
        const auto* r = wire::FrameAs<wire::RetireConnectionIDFrame>(*f);
        Require(r != nullptr);
        s.retired.insert(r->SequenceNumber);
      });

  for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    utils::Error err;
    switch (in.ConsumeIntegralInRange<int>(0, 8)) {
      case 0: {
        const uint64_t seq = in.ConsumeIntegralInRange<uint64_t>(0, 40);
        const uint64_t rpt = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint64_t>(0, seq);
        // Now and then the same number with another ID or token.
        const uint8_t idVariant = in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0 ? 1 : 0;
        const uint8_t tokenVariant = in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0 ? 1 : 0;
        err = m.Add(wire::NewConnectionIDFrame(seq, rpt, idFor(seq, idVariant), tokenFor(seq, tokenVariant)));
        break;
      }
      case 1:
      case 2: {
        const uint64_t before = m.activeSequenceNumber();
        const protocol::ConnectionID id = m.Get();
        if (m.activeSequenceNumber() != before) {
          Require(m.activeSequenceNumber() > before);
          Require(id == idFor(m.activeSequenceNumber(), 0) || id == idFor(m.activeSequenceNumber(), 1));
          Require(s.retired.count(before) == 1);
        }
        const int packets = in.ConsumeIntegralInRange<int>(0, 16000);
        for (int i = 0; i < packets; ++i) m.SentPacket();
        break;
      }
      case 3: {
        const auto id = m.GetConnIDForPath(in.ConsumeIntegralInRange<pathID>(0, 3));
        if (zeroLength) Require(id && id->Len() == 0);
        break;
      }
      case 4:
        m.RetireConnIDForPath(in.ConsumeIntegralInRange<pathID>(0, 3));
        break;
      case 5:
        m.SetHandshakeComplete();
        break;
      case 6:
        // The server's transport parameters arrive before any frame.
        if (step == 0 && !zeroLength) {
          m.SetStatelessResetToken(tokenFor(0xee, 0));
          if (in.ConsumeBool()) err = m.AddFromPreferredAddress(idFor(1, 0), tokenFor(1, 0));
        }
        break;
      case 7:
        m.SentPacket();
        break;
      default:
        if (m.activeSequenceNumber() == 0 && !zeroLength) m.ChangeInitialConnID(idFor(0xbc, 0));
        break;
    }
    if (err) break;
    check(m, s);
  }
  m.Close();
  Require(s.tokens.empty());
  return 0;
}
