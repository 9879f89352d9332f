/*
 * Moves QUIC datagrams through a UDP socket together with the control messages that carry ECN
 * marks, packet info and segment sizes. newConn sets the socket options, probes for segmentation
 * offload and builds the connection. ReadPacket hands out datagrams one at a time from a batch,
 * passing each one's control bytes through parseControlMessages. WritePacket works the other way:
 * it assembles the control data first, then makes one system write or splits the payload through
 * writeSegments. Reads share plain position fields and so need a single reader, while the one
 * field that writes change is atomic.
 */
#include "quic/sys_conn_oob.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/text.h"
#include "quic/udp_conn.h"

namespace quic {

namespace {

// Reads one datagram per call, for sockets that cannot read batches.
class singleMessageReader final : public batchConn {
 public:
  explicit singleMessageReader(OOBCapablePacketConn& c) : c_(c) {}

  // Fills the first slot and reports a count of 1, so ReadPacket runs the same refill logic as for
  // a real batch reader, with one buffer replaced per datagram.
  ReadBatchResult ReadBatch(std::span<batchMessage> msgs, int /*flags*/) override {
    if (msgs.empty()) return {};
    batchMessage& m = msgs[0];
    ReadMsgResult r = c_.ReadMsgUDP(m.buffer, m.oob);
    if (r.err) return {0, std::move(r.err)};
    m.n = r.n;
    m.nn = r.oobn;
    m.flags = r.flags;
    m.addr = r.addr;
    return {1, {}};
  }

 private:
  // Not owned. oobConn declares conn_ before singleReader_, so the socket is destroyed after this
  // reader.
  OOBCapablePacketConn& c_;
};

// The flag belongs to the caller, so the two IP versions warn independently; call_once also covers
// connections that parse on different threads.
void warnInvalidPacketInfo(std::once_flag& once, const char* version, std::span<const uint8_t> data) {
  std::call_once(once, [&] {
    utils::StdLog(utils::Sprintf(
        "Received invalid %s packet info control message: %s. This should never occur, please open a new issue and "
        "include details about the architecture.",
        version, utils::HexBytes(data).c_str()));
  });
}

// Needs at least 4 bytes. The copy avoids an unaligned load, and the value stays in host byte
// order.
uint32_t hostU32(std::span<const uint8_t> b) {
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

bool setIntOption(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

utils::Error parseControlMessages(std::span<const uint8_t> oob, protocol::ECN& ecn, packetInfo& info) {
  static std::once_flag invalidIPv4Info;
  static std::once_flag invalidIPv6Info;
  constexpr size_t hdrLen = CMSG_LEN(0);  // the aligned header
  size_t off = 0;
  // off never passes oob.size(), so the subtraction cannot wrap. A remainder shorter than a header
  // ends the walk without an error.
  while (oob.size() - off >= hdrLen) {
    cmsghdr h;
    std::memcpy(&h, oob.data() + off, sizeof(h));
    // The lower bound keeps the data length below from wrapping and guarantees that off advances;
    // the upper bound keeps the subspan inside oob.
    if (h.cmsg_len < hdrLen || h.cmsg_len > oob.size() - off) return utils::NewError("invalid control message length");
    const std::span<const uint8_t> data = oob.subspan(off + hdrLen, h.cmsg_len - hdrLen);
    if (h.cmsg_level == IPPROTO_IP) {
      switch (h.cmsg_type) {
        case IP_TOS:
          if (data.size() != 1) return utils::NewError("invalid IPTOS size");
          // The mask drops the upper six bits: 0xbe & 3 = 2, which is ECT0.
          ecn = protocol::ParseECNHeaderBits(data[0] & ecnMask);
          break;
        case IP_PKTINFO:
          // struct in_pktinfo: interface index, local address, header
          // destination address. The header's destination is what the
          // peer sent to.
          if (data.size() != sizeof(in_pktinfo)) {
            // The break leaves just the switch, so the walk goes on with the next message.
            warnInvalidPacketInfo(invalidIPv4Info, "IPv4", data);
            break;
          }
          info.addr = utils::IPAddr::V4(data.subspan<8, 4>());
          info.ifIndex = hostU32(data.first(4));
          break;
        default:
          break;
      }
    } else if (h.cmsg_level == IPPROTO_IPV6) {
      switch (h.cmsg_type) {
        case IPV6_TCLASS:
          if (data.size() != 4) return utils::NewError("invalid IPV6_TCLASS size");
          // The traffic class arrives as a host-order int, so it is loaded whole before masking;
          // the first byte alone would be wrong on big-endian machines.
          ecn = protocol::ParseECNHeaderBits(static_cast<uint8_t>(hostU32(data) & ecnMask));
          break;
        case IPV6_PKTINFO: {
          // struct in6_pktinfo: address, interface index.
          if (data.size() != sizeof(in6_pktinfo)) {
            warnInvalidPacketInfo(invalidIPv6Info, "IPv6", data);
            break;
          }
          auto a = utils::IPAddr::V6(data.subspan<0, 16>());  // an IPv4-mapped address becomes IPv4
          if (a) info.addr = *a;
          info.ifIndex = hostU32(data.subspan(16, 4));
          break;
        }
        default:
          break;
      }
    }
    // cmsg_len leaves out the padding: a one-byte IP_TOS message has length 17 on 64-bit Linux and
    // the next one starts at 24. The minimum handles a last message that comes without its
    // padding.
    off += std::min(CMSG_ALIGN(h.cmsg_len), oob.size() - off);
  }
  return {};
}

void appendECNControlMessage(controlMessages& m, protocol::ECN ecn, bool ipv4) {
  // Sent marks are int-sized for both IP versions, unlike the single byte in which a received
  // IP_TOS arrives.
  int bits = 0;
  switch (ecn) {
    case protocol::ECNNon:
    case protocol::ECT1:
    case protocol::ECT0:
    case protocol::ECNCE:
      bits = protocol::ToHeaderBits(ecn);
      break;
    default:
      // WritePacket skips this function for ECNUnsupported, so only a broken caller gets here.
      utils::Fatal("ECN unsupported");
  }
  const auto data = std::span(reinterpret_cast<const uint8_t*>(&bits), sizeof(bits));
  if (ipv4) {
    m.Append(IPPROTO_IP, IP_TOS, data);
  } else {
    m.Append(IPPROTO_IPV6, IPV6_TCLASS, data);
  }
}

oobConn::oobConn(std::shared_ptr<OOBCapablePacketConn> c, connCapabilities cap) : conn_(std::move(c)), cap_(cap) {
  // batch_ owns nothing: it points either into conn_ or at singleReader_, and both live as long as
  // this object.
  batch_ = dynamic_cast<batchConn*>(conn_.get());
  if (batch_ == nullptr) {
    singleReader_ = std::make_unique<singleMessageReader>(*conn_);
    batch_ = singleReader_.get();
  }
  // These spans point into this object's own oob_ array, so the object must stay where it was
  // built. Data buffers are left to the first ReadPacket.
  for (size_t i = 0; i < batchSize; ++i) messages_[i].oob = oob_[i];
}

readPacketResult oobConn::ReadPacket() {
  readPacketResult res;
  // Both indexes start at batchSize, so the first call lands here and allocates a buffer for each
  // slot. After a batch of 3, just slots 0 to 2 are refilled; slots 3 to 7 still hold their unused
  // buffers.
  if (readPos_ == count_) {
    count_ = batchSize;
    // Only the slots whose datagrams were handed out need new buffers.
    for (size_t i = 0; i < readPos_; ++i) {
      buffers_[i] = PacketBufferRef::New();
      messages_[i].buffer = buffers_[i]->Storage();
    }
    // Must be reset before the read: if that fails, both indexes are 0, so the next call reads
    // again and replaces no buffers.
    readPos_ = 0;
    ReadBatchResult r = batch_->ReadBatch(std::span(messages_.data(), count_), 0);
    if (r.err || r.n == 0) {
      // The next call reads a new batch into the same buffers.
      count_ = 0;
      res.err = std::move(r.err);
      return res;
    }
    count_ = std::min(r.n, batchSize);
  }
  batchMessage& msg = messages_[readPos_];
  PacketBufferRef buf = std::move(buffers_[readPos_]);
  // Advanced before parsing, so a datagram with bad control messages is consumed and not returned
  // again.
  ++readPos_;
  buf->SetLen(std::min(msg.n, buf->Cap()));
  receivedPacket& p = res.packet;
  p.data = buf->Data();
  p.buffer = std::move(buf);
  p.remoteAddr = msg.addr;
  p.rcvTime = monotime::Now();
  if (utils::Error err = parseControlMessages(std::span(msg.oob.data(), std::min(msg.nn, msg.oob.size())), p.ecn,
                                              p.info)) {
    return readPacketResult{receivedPacket(), std::move(err)};  // the record's buffer goes back here
  }
  return res;
}

WriteResult oobConn::WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr,
                                 std::span<const uint8_t> packetInfoOOB, uint16_t gsoSize, protocol::ECN ecn) {
  PLEXORA_CHECK(gsoSize == 0 || cap_.GSO, "GSO disabled");
  PLEXORA_CHECK(addr.IsUDP(), "oobConn: destination is not a UDP address");
  controlMessages m;
  m.AppendRaw(packetInfoOOB);
  if (ecn != protocol::ECNUnsupported) {
    PLEXORA_CHECK(cap_.ECN, "tried to send an ECN-marked packet although ECN is disabled");
    appendECNControlMessage(m, ecn, addr.IP().Is4());
  }
  // A payload that fits one segment needs no segmentation message, for example 1200 bytes with a
  // gsoSize of 1200.
  if (gsoSize == 0 || b.size() <= gsoSize) return conn_->WriteMsgUDP(b, m.Bytes(), addr);
  // Relaxed order is enough because the flag guards no other data; a thread that misses it gets
  // its own EIO and falls back as well.
  if (gsoRefused_.load(std::memory_order_relaxed)) return writeSegments(b, addr, m, gsoSize);
  // The copy leaves m without the segment size, which the fallback needs.
  controlMessages withGSO = m;
  withGSO.Append(SOL_UDP, UDP_SEGMENT, std::span(reinterpret_cast<const uint8_t*>(&gsoSize), sizeof(gsoSize)));
  WriteResult r = conn_->WriteMsgUDP(b, withGSO.Bytes(), addr);
  if (!IsErrno(r.err, EIO)) return r;
  // The kernel segments only for devices that checksum in hardware; the
  // option is known, so nothing but the device can be at fault.
  gsoRefused_.store(true, std::memory_order_relaxed);
  return writeSegments(b, addr, m, gsoSize);
}

WriteResult oobConn::writeSegments(std::span<const uint8_t> b, const utils::NetAddr& addr, const controlMessages& m,
                                   uint16_t gsoSize) {
  WriteResult total;
  // gsoSize must not be 0 or the loop would not advance; WritePacket ensures this. 2500 bytes at
  // 1000 go out as 1000, 1000 and 500.
  for (size_t off = 0; off < b.size(); off += gsoSize) {
    WriteResult r = conn_->WriteMsgUDP(b.subspan(off, std::min<size_t>(gsoSize, b.size() - off)), m.Bytes(), addr);
    total.n += r.n;
    // On failure, total.n still counts the segments written before it.
    if (r.err) {
      total.err = std::move(r.err);
      break;
    }
  }
  return total;
}

utils::Result<std::shared_ptr<oobConn>> newConn(std::shared_ptr<OOBCapablePacketConn> c, bool supportsDF) {
  utils::Logger& logger = utils::DefaultLogger();
  const utils::NetAddr local = c->LocalAddr();
  // A socket bound to one specific address already knows its local address, so packet info is
  // requested just for the wildcard.
  const bool needsPacketInfo = local.IsUDP() && local.IP().IsUnspecified();
  bool errECN4 = false, errECN6 = false, errInfo4 = false, errInfo6 = false, gso = false;
  utils::Error err = c->Control([&](int fd) {
    // Both versions are tried on the same descriptor because the socket may serve either or both;
    // a refusal of one is normal, so only a double refusal is an error below.
    errECN4 = !setIntOption(fd, IPPROTO_IP, IP_RECVTOS, 1);
    errECN6 = !setIntOption(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    if (needsPacketInfo) {
      errInfo4 = !setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
      errInfo6 = !setIntOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    }
    // Kernels without segmentation offload (before 4.18) do not know the
    // option at all.
    int segment = 0;
    socklen_t len = sizeof(segment);
    gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
  });
  // Checked first, since the flags would still read as success if the callback had not run.
  if (err) return utils::Failure(err);
  if (errECN4 && errECN6) return utils::Failure(utils::NewError("activating ECN failed for both IPv4 and IPv6"));
  if (errECN4) {
    PLEXORA_DEBUGF(logger, "Activating reading of ECN bits for IPv6.");
  } else if (errECN6) {
    PLEXORA_DEBUGF(logger, "Activating reading of ECN bits for IPv4.");
  } else {
    PLEXORA_DEBUGF(logger, "Activating reading of ECN bits for IPv4 and IPv6.");
  }
  if (needsPacketInfo) {
    if (errInfo4 && errInfo6) {
      return utils::Failure(utils::NewError("activating packet info failed for both IPv4 and IPv6"));
    }
    if (errInfo4) {
      PLEXORA_DEBUGF(logger, "Activating reading of packet info bits for IPv6.");
    } else if (errInfo6) {
      PLEXORA_DEBUGF(logger, "Activating reading of packet info bits for IPv4.");
    } else {
      PLEXORA_DEBUGF(logger, "Activating reading of packet info for IPv4 and IPv6.");
    }
  }
  // The ECN switch governs sending alone: the receive options above are set regardless of it.
  const connCapabilities cap{supportsDF, gso, !utils::EnvSwitch("PLEXORA_DISABLE_ECN")};
  return std::make_shared<oobConn>(std::move(c), cap);
}

}  // namespace quic
