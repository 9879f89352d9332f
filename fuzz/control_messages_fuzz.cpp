// Control messages of received datagrams. The first byte picks the mode:
//   even: the rest is taken as control-message bytes as a socket would
//         deliver them; the parser must stay within them and give a sound
//         result or an error, the same one every time;
//   odd:  the rest describes a list of messages, which are built in the
//         kernel's layout and parsed; the result must match a model of the
//         rules (last mark and last well-formed packet info win, a mark
//         message of the wrong size is an error).
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/sys_conn.h"
#include "quic/sys_conn_oob.h"

using namespace quic;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validMark(protocol::ECN e) {
  return e == protocol::ECNUnsupported || e == protocol::ECNNon || e == protocol::ECT1 || e == protocol::ECT0 ||
         e == protocol::ECNCE;
}

void raw(std::span<const uint8_t> b) {
  protocol::ECN ecn = protocol::ECNUnsupported;
  packetInfo info;
  utils::Error err = parseControlMessages(b, ecn, info);
  protocol::ECN ecn2 = protocol::ECNUnsupported;
  packetInfo info2;
  utils::Error err2 = parseControlMessages(b, ecn2, info2);
  check(static_cast<bool>(err) == static_cast<bool>(err2));
  if (err) {
    check(err.Text() == err2.Text());
    return;
  }
  check(validMark(ecn) && ecn == ecn2 && info == info2);
  // An IPv4-mapped address is always given in its IPv4 form.
  if (info.addr.Is6()) {
    const auto a = info.addr.Bytes();
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    check(std::memcmp(a.data(), prefix, 12) != 0);
  }
}

void structured(FuzzedDataProvider& fdp) {
  controlMessages m;
  protocol::ECN ecn = protocol::ECNUnsupported;
  packetInfo info;
  std::string err;
  const int levels[] = {IPPROTO_IP, IPPROTO_IPV6, SOL_SOCKET};
  const int types[] = {IP_TOS, IP_PKTINFO, IPV6_TCLASS, IPV6_PKTINFO, IP_TTL};
  while (fdp.remaining_bytes() > 0) {
    const int level = fdp.PickValueInArray(levels);
    const int type = fdp.PickValueInArray(types);
    const std::vector<uint8_t> data = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 24));
    if (m.size() + CMSG_SPACE(data.size()) > controlMessages::capacity) break;
    m.Append(level, type, data);
    if (!err.empty()) continue;  // the parser stops at the first error
    if (level == IPPROTO_IP && type == IP_TOS) {
      if (data.size() != 1) {
        err = "invalid IPTOS size";
      } else {
        ecn = protocol::ParseECNHeaderBits(data[0] & 3);
      }
    } else if (level == IPPROTO_IP && type == IP_PKTINFO && data.size() == 12) {
      info.addr = utils::IPAddr::V4(std::span<const uint8_t, 4>(data.data() + 8, 4));
      std::memcpy(&info.ifIndex, data.data(), 4);
    } else if (level == IPPROTO_IPV6 && type == IPV6_TCLASS) {
      if (data.size() != 4) {
        err = "invalid IPV6_TCLASS size";
      } else {
        ecn = protocol::ParseECNHeaderBits(data[0] & 3);  // little-endian host
      }
    } else if (level == IPPROTO_IPV6 && type == IPV6_PKTINFO && data.size() == 20) {
      info.addr = *utils::IPAddr::V6(std::span<const uint8_t, 16>(data.data(), 16));
      std::memcpy(&info.ifIndex, data.data() + 16, 4);
    }
  }
  protocol::ECN gotECN = protocol::ECNUnsupported;
  packetInfo gotInfo;
  utils::Error gotErr = parseControlMessages(m.Bytes(), gotECN, gotInfo);
  if (!err.empty()) {
    check(gotErr && gotErr.Text() == err);
    return;
  }
  check(!gotErr && gotECN == ecn && gotInfo == info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    raw(std::span<const uint8_t>(data + 1, size - 1));
  } else {
    FuzzedDataProvider fdp(data + 1, size - 1);
    structured(fdp);
  }
  return 0;
}
