// Arbitrary frame payloads to the frame dispatch of a client and a server
// connection after a real handshake, as if each payload had just been
// decrypted: every frame type reaches its owner (streams, flow control,
// connection IDs, the crypto set-up, closing), and a payload that cannot be
// handled ends in an error value, never in a crash or a leak.
//
// Input: one byte of switches (bit 0: the server receives, else the client;
// bit 1: a 0-RTT payload at the server), then the payload. The pair lives
// across inputs and is rebuilt every 1000 of them, so that state built up by
// earlier payloads (streams, IDs, windows) is exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quic/connection.h"
#include "testing/conn_sim.h"

using namespace quic;

namespace {

// Never destroyed at exit: the pools its buffers go back to may be gone by
// then. Rebuilt (destroyed while everything is up) every 1000 inputs.
testing::ConnPair& freshPair() {
  static testing::ConnPair* p = nullptr;
  static int uses = 0;
  if (p == nullptr || ++uses % 1000 == 0) {
    delete p;
    testing::SimOptions o;
    o.Trace = false;
    o.ServerConfig.EnableDatagrams = true;
    p = new testing::ConnPair(o);
    if (!p->RunUntil([&] { return p->HandshakeComplete(); }, std::chrono::seconds(5))) std::abort();
  }
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  testing::ConnPair& p = freshPair();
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
