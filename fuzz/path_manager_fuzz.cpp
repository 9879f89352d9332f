// Drives the server's path manager with packets from a handful of peer
// addresses, PATH_RESPONSE frames, losses and switches, and checks after
// each step that the table stays within its limit, holds each address once,
// and that exactly its paths hold a borrowed connection ID.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "quic/path_manager.h"

using namespace quic;

namespace {

// Runs one path manager against a small model of the connection around it. The pool lends the
// connection IDs, and the list of sent frames keeps what HandlePacket returned until a later step
// reports it acked or lost, or echoes its challenge data in a PATH_RESPONSE. After each step the
// manager's table is compared with the pool's loans.
const char* const kAddrs[] = {"192.0.2.1:443", "[::ffff:192.0.2.1]:443", "192.0.2.1:444", "192.0.2.2:443",
                              "[2001:db8::1]:443", "[fe80::1%1]:443", "[fe80::1%2]:443", "198.51.100.9:1"};

// Lends one connection ID per path. A path that already holds one gets the same ID again, even
// while starved; starving refuses new loans only and takes nothing back.
struct pool {
  bool starved = false;
  std::map<pathID, protocol::ConnectionID> lent;
  uint8_t next = 0;

  std::optional<protocol::ConnectionID> get(pathID p) {
    if (auto it = lent.find(p); it != lent.end()) return it->second;
    if (starved) return std::nullopt;
    return lent[p] = protocol::ParseConnectionID(std::vector<uint8_t>(4, next++));
  }
  void retire(pathID p) { lent.erase(p); }
};

void check(const pathManager& m, const pool& ids, size_t limit) {
  auto paths = m.Paths();
  if (paths.size() > limit) std::abort();
  std::set<pathID> inTable;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!inTable.insert(paths[i].id).second) std::abort();
    for (size_t j = 0; j < i; ++j) {
      if (paths[j].addr == paths[i].addr) std::abort();
    }
  }
  std::set<pathID> borrowed;
  for (const auto& [p, c] : ids.lent) borrowed.insert(p);
  // The sets must match both ways: a path in the table without an ID fails, and so does an ID
  // still on loan after its path has gone.
  if (borrowed != inTable) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int maxPaths = in.ConsumeIntegralInRange<int>(-2, 6);
  // Mirrors the manager's treatment of limits below 1: -2 to 0 mean DefaultMaxPaths, while 3 means
  // 3.
  const size_t limit = static_cast<size_t>(maxPaths < 1 ? protocol::DefaultMaxPaths : maxPaths);
  std::vector<utils::NetAddr> addrs;
  for (const char* a : kAddrs) addrs.push_back(*utils::NetAddr::ParseUDP(a));

  pool ids;
  // The callbacks refer to ids and in, so both are declared before the manager and outlive it.
  pathManager m([&](pathID p) { return ids.get(p); }, [&](pathID p) { ids.retire(p); }, maxPaths,
                utils::NewLogger(utils::LogLevelNothing), [&](std::span<uint8_t> b) {
                  // Once the input is used up these bytes are zeros, so two challenges can carry
                  // the same data.
                  for (uint8_t& x : b) x = in.ConsumeIntegral<uint8_t>();
                });
  std::vector<ackhandler::Frame> sent;
  monotime::Time now = monotime::Time::FromNanos(int64_t{1} << 40);

  for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const auto& addr = addrs[in.ConsumeIntegralInRange<size_t>(0, addrs.size() - 1)];
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 7000));
        std::optional<wire::PathChallengeFrame> challenge;
        if (in.ConsumeBool()) challenge.emplace(std::array<uint8_t, 8>{in.ConsumeIntegral<uint8_t>()});
        auto r = m.HandlePacket(addr, now, challenge ? &*challenge : nullptr, in.ConsumeBool());
        // Frames and a connection ID come together or not at all; one without the other aborts.
        if (r.frames.size() > 2 || r.frames.empty() != !r.connID) std::abort();
        for (size_t i = 0; i < r.frames.size(); ++i) {
          const bool isChallenge = r.frames[i].WireFrame->Kind() == wire::FrameKind::PathChallenge;
          // A challenge only leads; a response only answers one.
          if (isChallenge && i != 0) std::abort();
          if (!isChallenge && !challenge) std::abort();
          sent.push_back(r.frames[i]);
        }
        if (r.shouldSwitch) {
          bool validated = false;
          // Looked up after the call, so the path must still be in the table, and validated, when
          // the switch is proposed.
          for (const auto& p : m.Paths()) validated |= p.addr == addr && p.validated;
          if (!validated) std::abort();
        }
        break;
      }
      case 1: {
        std::array<uint8_t, 8> b{};
        if (!sent.empty() && in.ConsumeBool()) {
          const auto& f = sent[in.ConsumeIntegralInRange<size_t>(0, sent.size() - 1)];
          // If the chosen frame is a PATH_RESPONSE, b stays all zeros.
          if (auto* c = wire::FrameAs<wire::PathChallengeFrame>(*f.WireFrame)) b = c->Data;
        } else {
          b[0] = in.ConsumeIntegral<uint8_t>();
        }
        m.HandlePathResponseFrame(wire::PathResponseFrame(b));
        break;
      }
      case 2:
      case 3: {
        if (sent.empty()) break;
        const size_t i = in.ConsumeIntegralInRange<size_t>(0, sent.size() - 1);
        // Copied because the erase ends the element's life before its handler runs. Removing it
        // also means that each frame is reported acked or lost at most once.
        const ackhandler::Frame f = sent[i];
        sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(i));
        if (in.ConsumeBool()) {
          f.Handler->OnLost(f.WireFrame);
        } else {
          f.Handler->OnAcked(f.WireFrame);
        }
        break;
      }
      case 4:
        m.SwitchToPath(addrs[in.ConsumeIntegralInRange<size_t>(0, addrs.size() - 1)]);
        // A switch empties the table, even for an address it did not hold, and the check below
        // then requires every lent ID to be back.
        if (!m.Paths().empty()) std::abort();
        break;
      case 5:
        ids.starved = in.ConsumeBool();
        break;
    }
    check(m, ids, limit);
  }
  return 0;
}
