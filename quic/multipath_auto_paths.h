// Automatic extra paths and address advertisement.
//
// Once multipath is on, a connection may open extra paths by itself on the
// host's other local addresses (Config.MultipathAutoPaths: one controller
// path per address, towards the peer's current address) and tell the peer
// about them (Config.MultipathAutoAdvertise: one ADD_ADDRESS frame per
// address, so that the peer's controller can add a path towards it). The
// addresses come from Config.MultipathAutoAddrs, else from the socket
// (localAddrsProvider), else from the interfaces that are up, loopback
// excluded. The connection's own local IP is never used. The work runs once
// per connection, at the first call of maybeStartAutoPaths after multipath is
// on, whatever it finds; addresses that appear later are not picked up.
//
// No error leaves this object: a failed interface scan yields no addresses
// and a path that the controller refuses is not remembered.
//
// Threads: the connection's event loop only. The controller and the frame
// queue guard themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/config.h"
#include "quic/local_addrs.h"
#include "quic/multipath_controller.h"

namespace quic {

// What the automatic paths need from their connection.
class autoPathsConn {
 public:
  virtual ~autoPathsConn() = default;
  // The configured controller, or null.
  virtual MultipathController* multipathController() = 0;
  // Multipath is on for the connection.
  virtual bool multipathEnabled() const = 0;
  // The send connection's addresses.
  virtual utils::NetAddr localAddr() const = 0;
  virtual utils::NetAddr remoteAddr() const = 0;
  // The socket's capability, when the send connection is the standard one
  // and its socket offers it; null otherwise.
  virtual localAddrsProvider* socketLocalAddrs() = 0;
  // Queues a control frame and schedules sending.
  virtual void queueControlFrame(wire::FramePtr f) = 0;
};

// An ADD_ADDRESS frame for ip:port with AddressID and SequenceNumber id:
// IPVersion 4 with 4 bytes for IPv4, else 6 with the 16 bytes (none for an
// unset IP).
[[nodiscard]] std::shared_ptr<wire::AddAddressFrame> newAddAddressFrame(const utils::IPAddr& ip, uint16_t port,
                                                                        uint64_t id);

class autoPaths {
 public:
  // Takes the two switches and the address list from config. conn (and
  // lister) must outlive this object.
  autoPaths(const Config& config, autoPathsConn& conn, interfaceLister& lister = systemInterfaces());
  autoPaths(const autoPaths&) = delete;
  autoPaths& operator=(const autoPaths&) = delete;

  // Does the work once: at handshake completion (client) and at handshake
  // confirmation (both sides). Nothing while multipath is off, without a
  // controller, or with neither switch set.
  void maybeStartAutoPaths();

  // A path through the controller: AddPath when offered, else RegisterPath
  // under the next ID this object counts (1, 2, ...), else none.
  [[nodiscard]] AddPathResult addAutoPath(const PathInfo& info);
  // The candidate local addresses, before the family filter.
  [[nodiscard]] std::vector<utils::IPAddr> autoPathAddrs();

  // For tests.
  bool started() const { return autoPathsStarted_; }
  const std::set<std::string>& advertisedAddrs() const { return autoAdvertisedAddrs_; }
  const std::set<std::string>& addedPaths() const { return autoAddedPaths_; }

 private:
  const bool autoPathsEnabled_;
  const bool autoAdvertise_;
  const std::optional<std::vector<utils::IPAddr>> configuredAddrs_;
  autoPathsConn& conn_;
  interfaceLister& lister_;

  bool autoPathsStarted_ = false;
  std::set<std::string> autoAdvertisedAddrs_;  // address texts
  std::set<std::string> autoAddedPaths_;       // address texts
  uint64_t nextAddAddressID_ = 1;
  protocol::PathID nextAutoPathID_ = 1;
};

}  // namespace quic
