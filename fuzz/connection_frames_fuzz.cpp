// Arbitrary frame payloads to the frame dispatch of a client and a server
// connection after a real handshake, as if each payload had just been
// decrypted: every frame type reaches its owner (streams, flow control,
// connection IDs, the crypto set-up, closing), and a payload that cannot be
// handled ends in an error value, never in a crash or a leak.
//
// Input: one byte of switches (bit 0: the server receives, else the client;
// bit 1: a 0-RTT payload at the server; bit 2: a multipath connection, whose
// parser also takes ADD_ADDRESS, PATHS and CLOSE_PATH), then the payload.
// Each pair lives across inputs and is rebuilt every 1000 of them, so that
// state built up by earlier payloads (streams, IDs, windows, paths) is
// exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic/connection.h"
#include "quic/default_multipath_controller.h"
#include "quic/path_scheduler.h"
#include "testing/conn_sim.h"

using namespace quic;

namespace {

// Never destroyed at exit: the pools its buffers go back to may be gone by
// then. Rebuilt (destroyed while everything is up) every 1000 inputs. The
// multipath pair has a controller on both sides, a second client address
// and an automatic path, so that the multipath frames reach the glue.
testing::ConnPair& freshPair(bool multipath) {
  static testing::ConnPair* pairs[2] = {nullptr, nullptr};
  static int uses[2] = {0, 0};
  testing::ConnPair*& p = pairs[multipath ? 1 : 0];
  if (p == nullptr || ++uses[multipath ? 1 : 0] % 1000 == 0) {
    delete p;
    testing::SimOptions o;
    o.Trace = false;
    o.ServerConfig.EnableDatagrams = true;
    if (multipath) {
      const utils::NetAddr extra = utils::NetAddr::UDP(utils::IPAddr::V4(10, 0, 0, 9), 4433);
      o.ClientExtraAddrs = {extra};
      o.ClientConfig.MultipathController = NewDefaultMultipathController(NewRoundRobinScheduler());
      o.ClientConfig.MultipathAutoPaths = true;
      o.ClientConfig.MultipathAutoAdvertise = true;
      o.ClientConfig.MultipathAutoAddrs = std::vector<utils::IPAddr>{extra.IP()};
      o.ServerConfig.MultipathController = NewDefaultMultipathController(NewRoundRobinScheduler());
    }
    p = new testing::ConnPair(o);
    if (!p->RunUntil([&] { return p->HandshakeComplete(); }, std::chrono::seconds(5))) std::abort();
  }
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  testing::ConnPair& p = freshPair((data[0] & 4) != 0);
  const bool atServer = (data[0] & 1) != 0;
  const protocol::EncryptionLevel level =
      atServer && (data[0] & 2) != 0 ? protocol::Encryption0RTT : protocol::Encryption1RTT;
  Conn& c = *(atServer ? p.Server() : p.Client()).conn;
  const testing::connLoopAccess::Frames r =
      testing::connLoopAccess::HandleFrames(c, std::span<const uint8_t>(data + 1, size - 1), level);
  // An error is a value with a text; nothing is expected of a payload.
  if (r.err && r.err.Text().empty()) std::abort();
  return 0;
}
