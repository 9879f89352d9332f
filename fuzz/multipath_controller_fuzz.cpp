// Drives the default multipath controller with a sequence of operations, as
// received ADD_ADDRESS frames, datagrams and the connection's own calls
// would, and checks the path table after each one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "quic/default_multipath_controller.h"

using namespace quic;
using protocol::InvalidPathID;
using protocol::PathID;

namespace {

// Reads the input as a byte stream and spends it on calls to one DefaultMultipathController that
// lives for a single input. One byte chooses the operation, the helpers shape the next ones into
// addresses and path IDs, and an answer or table that breaks a rule aborts. Reads past the end
// give zeros, so an operation that has begun still gets its arguments, and the loop then stops.
class input {
 public:
  input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool More() const { return n_ > 0; }
  uint8_t U8() {
    if (n_ == 0) return 0;
    n_--;
    return *d_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; i++) b.push_back(U8());
    return b;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

utils::NetAddr addrFrom(input& in) {
  auto b = in.Bytes(in.U8() & 1 ? 16 : 4);
  auto ip = utils::IPAddr::FromBytes(b);
  if (!ip) std::abort();
  return utils::NetAddr::UDP(*ip, in.U16());
}

PathID idFrom(input& in) {
  uint8_t v = in.U8();
  // The small range makes operations meet on the same paths: 37 becomes 5, and 255 alone gives the
  // invalid ID.
  return v == 255 ? InvalidPathID : PathID{v % 32u};
}

void check(DefaultMultipathController& c) {
  auto all = c.PathStatuses();
  size_t advertised = 0;
  std::set<std::string> remotes;
  for (const auto& s : all) {
    if (s.Info.ID == InvalidPathID) std::abort();
    if (!c.PathInfoForID(s.Info.ID)) std::abort();
    // Paths registered locally can be given no remote or a repeated one, so the address rules and
    // the limit cover just those the peer advertised.
    if (!s.PeerAdvertised) continue;
    advertised++;
    const auto& ip = s.Info.RemoteAddr.IP();
    if (!ip.IsSet() || ip.IsUnspecified() || ip.IsMulticast() || ip.IsBroadcast()) std::abort();
    if (!remotes.insert(s.Info.RemoteAddr.String()).second) std::abort();
  }
  if (advertised > DefaultMultipathController::MaxPathsForAddAddress) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in(data, size);
  DefaultMultipathController c(NewMinRTTScheduler());
  while (in.More()) {
    switch (in.U8() % 9) {
      case 0: {
        // Any version and length: the parser checks them, the controller
        // must not rely on it.
        uint8_t version = in.U8() % 8;
        auto b = in.Bytes(in.U8() % 18);
        c.HandleAddAddressFrame(wire::AddAddressFrame(0, 0, version, std::move(b), in.U16()));
        break;
      }
      case 1:
      case 2: {
        PathInfo p;
        p.ID = idFrom(in);
        p.LocalAddr = addrFrom(in);
        if (in.U8() & 1) p.RemoteAddr = addrFrom(in);
        // The parity of the ID, not the case number, chooses the call.
        if (p.ID % 2 == 0) {
          c.RegisterPath(p);
        } else {
          auto r = c.AddPath(p);
          if (r.ID == InvalidPathID || !c.PathInfoForID(r.ID)) std::abort();
        }
        break;
      }
      case 3: {
        PathID id = idFrom(in);
        uint8_t f = in.U8();
        PathStateUpdate u;
        // One bit says whether a field is set and the next gives its value: f = 7 sets
        // SendingAllowed to true and PotentiallyFailed to false, and leaves the RTT and Validated
        // alone.
        if (f & 1) u.SendingAllowed = (f & 2) != 0;
        if (f & 4) u.PotentiallyFailed = (f & 8) != 0;
        if (f & 16) u.SmoothedRTT = std::chrono::milliseconds(in.U8());
        if (f & 32) u.Validated = true;
        c.UpdatePathState(id, u);
        break;
      }
      case 4:
        c.OnPacketSent(idFrom(in), in.U16());
        break;
      case 5:
        c.OnPacketLost(idFrom(in));
        break;
      case 6: {
        PathSelectionContext ctx;
        ctx.HasRetransmission = in.U8() & 1;
        if (auto p = c.SelectPath(ctx)) {
          if (p->ID == InvalidPathID || !c.PathInfoForID(p->ID)) std::abort();
        }
        break;
      }
      case 7: {
        auto all = c.PathStatuses();
        // Reusing a remote from the table makes a match likely. An empty table ends the test
        // early, which also avoids a modulo by zero.
        utils::NetAddr remote = all.empty() || (in.U8() & 1) ? addrFrom(in) : all[in.U8() % all.size()].Info.RemoteAddr;
        utils::NetAddr local = addrFrom(in);
        if (auto id = c.PathIDForPacket(remote, local)) {
          // A match is held to the remote address only; the local one may differ.
          auto info = c.PathInfoForID(*id);
          if (!info || !(info->RemoteAddr == remote)) std::abort();
        }
        break;
      }
      default:
        for (const auto& p : c.GetAvailablePaths()) {
          if (p.ID == InvalidPathID || !p.RemoteAddr.IsSet()) std::abort();
        }
        break;
    }
    check(c);
  }
  return 0;
}
