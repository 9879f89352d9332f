// Arbitrary datagrams to the unpacker of a server that holds real keys at
// every level, as the connection's receive path hands them over: the
// datagram in a pooled buffer, coalesced long-header packets cut apart by
// their Length field, each part holding its own reference to the buffer.
// Every packet either opens into a non-empty payload inside its packet or
// fails with one of the unpacker's error classes; the buffer always goes
// back to the pool.
//
// Input: one byte of switches (bit 0: QUIC version 2; bit 1: Handshake keys
// not yet available; bit 2: 1-RTT keys dropped), then the datagram. The
// Initial keys belong to the connection ID of RFC 9001 appendix A, so the
// RFC's client Initial opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/handshake/interface.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_buffer.h"
#include "quic/packet_unpacker.h"
#include "testing/fixed_keys_crypto_setup.h"

using namespace quic;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const protocol::ConnectionID& connID() {
  static const protocol::ConnectionID id =
      protocol::ParseConnectionID(std::vector<uint8_t>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
  return id;
}

void checkError(const utils::Error& err) {
  check(static_cast<bool>(err));
  if (err == handshake::ErrKeysNotYetAvailable() || err == handshake::ErrKeysDropped() ||
      err == handshake::ErrDecryptionFailed() || err == wire::ErrInvalidReservedBits()) {
    return;
  }
  if (err.As<headerParseError>() != nullptr || err.As<qerr::TransportError>() != nullptr) return;
  check(err.Text().rfind("unknown packet type: ", 0) == 0);
}

void checkPayload(std::span<const uint8_t> payload, std::span<const uint8_t> packet) {
  check(!payload.empty());
  check(payload.data() >= packet.data() && payload.data() + payload.size() <= packet.data() + packet.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > static_cast<size_t>(protocol::MaxPacketBufferSize)) return 0;
  const uint8_t switches = data[0];
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  const protocol::Version v = (switches & 1) != 0 ? protocol::Version2 : protocol::Version1;
  const int64_t outstanding = GetPacketBufferPoolStats().outstanding;
  {
    testing::FixedKeysCryptoSetup cs(connID(), protocol::PerspectiveServer, v);
    if ((switches & 2) != 0) cs.SetKeyState(protocol::EncryptionHandshake, testing::KeyState::NotYetAvailable);
    if ((switches & 4) != 0) cs.SetKeyState(protocol::Encryption1RTT, testing::KeyState::Dropped);
    packetUnpacker u(cs, static_cast<int>(connID().Len()));
    const monotime::Time now = monotime::Time::FromNanos(1'000'000'000);

    PacketBufferRef buf = PacketBufferRef::New();
    if (!datagram.empty()) std::memcpy(buf->Storage().data(), datagram.data(), datagram.size());
    buf->SetLen(datagram.size());
    std::vector<PacketBufferRef> parts;
    std::span<uint8_t> rest = buf->Data();
    while (!rest.empty()) {
      // The first part takes the datagram's reference, each further one adds
      // its own.
      parts.push_back(parts.empty() ? std::move(buf) : parts.front().Share());
      if (!wire::IsLongHeaderPacket(rest[0])) {
        auto r = u.UnpackShortHeader(now, rest);
        if (r) {
          checkPayload(r->data, rest);
          check(r->pnLen >= 1 && r->pnLen <= 4);
        } else {
          checkError(r.error());
        }
        break;
      }
      wire::ParsePacketResult pr = wire::ParsePacket(rest);
      if (pr.err) break;
      std::span<uint8_t> packet = rest.first(pr.packet.size());
      auto r = u.UnpackLongHeader(pr.hdr, packet);
      if (r) {
        checkPayload(r->data, packet);
        check(r->hdr.Type == pr.hdr.Type);
      } else {
        checkError(r.error());
      }
      rest = rest.subspan(packet.size());
    }
  }
  check(GetPacketBufferPoolStats().outstanding == outstanding);
  return 0;
}
