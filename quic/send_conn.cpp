/*
 * Sends one connection's datagrams through a shared raw socket. Write and WritePath start from a
 * locked copy of the current peer address and its control message, while WriteTo uses neither.
 * ChangeRemoteAddr replaces that pair for later writes; the local address is worked out once, in
 * the constructor, and does not follow such a change.
 */
#include "quic/send_conn.h"

namespace quic {

namespace {

utils::NetAddr localAddrFor(const rawConn& c, const packetInfo& info) {
  const utils::NetAddr local = c.LocalAddr();
  if (!info.addr.IsSet() || !local.IsUDP()) return local;
  // A socket bound to the any-address: the connection's local address is
  // the one its peer sent to. The zone of the bound address stays.
  utils::IPAddr ip = info.addr;
  // An IPv4 address, as a dual-stack socket may report, skips this. The Is6 test also guarantees
  // the 16 bytes that the fixed-size span reads. If no zoned address can be made, the plain one is
  // kept.
  if (ip.Is6() && ip.Zone().empty() && !local.IP().Zone().empty()) {
    if (auto zoned = utils::IPAddr::V6(std::span<const uint8_t, 16>(ip.Bytes().data(), 16), local.IP().Zone())) {
      ip = *zoned;
    }
  }
  return utils::NetAddr::UDP(ip, local.Port());
}

}  // namespace

// The initializers read rawConn_, not c, which is already moved from; this relies on rawConn_
// being declared first. The cast yields null for a socket without the capability.
sconn::sconn(std::shared_ptr<rawConn> c, const utils::NetAddr& remote, const packetInfo& info,
             std::shared_ptr<utils::Logger> logger)
    : rawConn_(std::move(c)),
      infoWriter_(dynamic_cast<packetInfoWriter*>(rawConn_.get())),
      localAddr_(localAddrFor(*rawConn_, info)),
      remoteAddrInfo_{remote, info.OOB()},
      logger_(logger ? std::move(logger) : utils::DefaultLoggerPtr()) {}

std::shared_ptr<sconn> newSendConn(std::shared_ptr<rawConn> c, const utils::NetAddr& remote, const packetInfo& info,
                                   std::shared_ptr<utils::Logger> logger) {
  return std::make_shared<sconn>(std::move(c), remote, info, std::move(logger));
}

sconn::remoteAddrInfo sconn::load() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remoteAddrInfo_;
}

void sconn::ChangeRemoteAddr(const utils::NetAddr& addr, const packetInfo& info) {
  // Built before locking, so the lock covers just the assignment.
  const remoteAddrInfo next{addr, info.OOB()};
  std::lock_guard<std::mutex> lock(mu_);
  remoteAddrInfo_ = next;
}

utils::NetAddr sconn::RemoteAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remoteAddrInfo_.addr;
}

utils::Error sconn::Write(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn) {
  // The lock is released before the socket call, so a slow write cannot hold up ChangeRemoteAddr;
  // a change made meanwhile applies from the next write.
  const remoteAddrInfo ai = load();
  return rawConn_->WritePacket(p, ai.addr, ai.oob.Bytes(), gsoSize, ecn).err;
}

utils::Error sconn::WritePath(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn,
                              const utils::NetAddr& addr, const packetInfo& info) {
  const remoteAddrInfo ai = load();
  const utils::NetAddr& to = addr.IsSet() ? addr : ai.addr;
  if (infoWriter_ != nullptr) return infoWriter_->WritePacketWithInfo(p, to, info, gsoSize, ecn).err;
  const controlMessages oob = info.OOB();
  return rawConn_->WritePacket(p, to, oob.empty() ? ai.oob.Bytes() : oob.Bytes(), gsoSize, ecn).err;
}

utils::Error sconn::WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) {
  return rawConn_->WritePacket(p, addr, {}, 0, protocol::ECNUnsupported).err;
}

}  // namespace quic
