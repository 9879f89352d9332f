/*
 * Walks handshake message bodies with a bounds-checked reader, skipping the fields the callers do
 * not need. Vectors are read as a one- or two-byte length followed by that many bytes, and
 * extensions as a type followed by such a vector. Results are views, so the body must outlive
 * them.
 */
#include "quic/internal/handshake/tls_messages.h"

#include "quic/internal/utils/byte_reader.h"

namespace quic::handshake {

namespace {

constexpr uint16_t kExtPreSharedKey = 41;
constexpr uint16_t kExtEarlyData = 42;

bool readVector8(utils::ByteReader& r, std::span<const uint8_t>& out) {
  uint8_t n = 0;
  return r.ReadUint8(n) && r.ReadBytes(n, out);
}
bool readVector16(utils::ByteReader& r, std::span<const uint8_t>& out) {
  uint16_t n = 0;
  return r.ReadUint16(n) && r.ReadBytes(n, out);
}

}  // namespace

bool parseServerHelloSuite(std::span<const uint8_t> body, uint16_t& suite) {
  utils::ByteReader r(body);
  std::span<const uint8_t> sessionID;
  // The fixed part is a 2-byte version and a 32-byte random; the session ID after it varies in
  // length.
  return r.Skip(2 + 32) && readVector8(r, sessionID) && r.ReadUint16(suite);
}

clientHelloOffer parseClientHelloOffer(std::span<const uint8_t> body) {
  clientHelloOffer o;
  utils::ByteReader r(body);
  std::span<const uint8_t> skip, exts;
  // The three skipped vectors are the session ID, the cipher suites and the compression methods. A
  // body that ends before the extensions offers nothing.
  if (!r.Skip(2 + 32) || !readVector8(r, skip) || !readVector16(r, skip) || !readVector8(r, skip) ||
      !readVector16(r, exts)) {
    return {};
  }
  utils::ByteReader e(exts);
  while (!e.Empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> data;
    // Returns a fresh value, so anything gathered from earlier extensions is dropped.
    if (!e.ReadUint16(type) || !readVector16(e, data)) return {};
    if (type == kExtEarlyData) o.earlyData = true;
    if (type == kExtPreSharedKey) {
      utils::ByteReader p(data);
      std::span<const uint8_t> identities, identity;
      if (readVector16(p, identities)) {
        utils::ByteReader ids(identities);
        // Reads the first identity alone; its ticket age, any further identities and the binders
        // are left unread. If this fails, hasPSK stays false but the other extensions still count.
        if (readVector16(ids, identity) && !identity.empty()) {
          o.hasPSK = true;
          o.pskIdentity = identity;
        }
      }
    }
  }
  return o;
}

bool parseNewSessionTicket(std::span<const uint8_t> body, newSessionTicket& t) {
  utils::ByteReader r(body);
  std::span<const uint8_t> nonce, exts;
  // The 4 skipped bytes are the ticket's age offset. On failure t may already be partly filled, so
  // callers must not use it after false.
  if (!r.ReadUint32(t.lifetime) || !r.Skip(4) || !readVector8(r, nonce) || !readVector16(r, t.ticket) ||
      !readVector16(r, exts) || t.ticket.empty()) {
    return false;
  }
  utils::ByteReader e(exts);
  while (!e.Empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> data;
    if (!e.ReadUint16(type) || !readVector16(e, data)) return false;
    if (type == kExtEarlyData) {
      utils::ByteReader d(data);
      // The extension must hold exactly one 4-byte value.
      if (!d.ReadUint32(t.maxEarlyDataSize) || !d.Empty()) return false;
      t.hasEarlyData = true;
    }
  }
  return true;
}

}  // namespace quic::handshake
