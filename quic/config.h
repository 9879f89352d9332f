// The public configuration of a listener or a dial.
//
// The caller hands a Config to ListenAddr or DialAddr, which checks and
// clamps it (validateConfig) and then makes a filled copy (populateConfig)
// with every unset field at its default. Connections keep the filled copy
// for their whole life and never change it; it shares the caller's
// interfaces, functions, policies and lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/net_addr.h"

namespace quic::qlogwriter {
class Trace;
}
namespace quic::utils {
class Context;
}

namespace quic {

class Conn;
class MultipathController;
class MultipathDuplicationPolicy;
class MultipathReinjectionPolicy;

using monotime::Duration;

// What the server knows of a new client when it asks GetConfigForClient.
struct ClientInfo {
  utils::NetAddr RemoteAddr;
  bool AddrVerified = false;
};

// A NEW_TOKEN token with the RTT at receipt.
struct ClientToken {
  std::vector<uint8_t> data;
  Duration rtt{0};
};

// Client-side store of address-validation tokens, keyed by server name or
// remote address. Called from connection event loops: implementations guard
// their own state.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<ClientToken> Pop(const std::string& key) = 0;
  virtual void Put(const std::string& key, ClientToken token) = 0;
};

// What an ExtensionFrameHandler is given for a frame type the parser does
// not know.
struct ExtensionFrameContext {
  uint64_t FrameType = 0;
  protocol::EncryptionLevel EncryptionLevel = protocol::Encryption1RTT;
  protocol::Version Version = protocol::Version1;
  std::span<const uint8_t> Data;  // the bytes after the type
};

class ExtensionFrameHandler {
 public:
  virtual ~ExtensionFrameHandler() = default;
  struct Result {
    size_t consumed = 0;
    utils::Error err;
  };
  virtual Result HandleFrame(const ExtensionFrameContext& ctx) = 0;
};

struct Config {
  // Server only: called for each new client before its connection is made;
  // an error refuses the client, a returned record (filled, not validated)
  // is used for that connection.
  std::function<utils::Result<std::shared_ptr<Config>>(const ClientInfo&)> GetConfigForClient;
  // Accepted versions in order of preference; default version 1, version 2.
  std::vector<protocol::Version> Versions;
  // Idle timeout before the handshake completes (default 5 s); twice this
  // bounds the handshake, and the server takes it as the greatest age of a
  // Retry token.
  Duration HandshakeIdleTimeout{0};
  // Our max_idle_timeout (default 30 s).
  Duration MaxIdleTimeout{0};
  // Client only.
  std::shared_ptr<quic::TokenStore> TokenStore;
  // Initial stream receive window (default 512 KiB) and its auto-tuning
  // ceiling (default 6 MiB).
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  // Initial connection receive window (default 768 KiB) and its ceiling
  // (default 15 MiB).
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // Asked each time the connection window would grow; absent means yes.
  std::function<bool(Conn*, uint64_t)> AllowConnectionWindowIncrease;
  // Streams the peer may open (default 100 each; negative means none).
  int64_t MaxIncomingStreams = 0;
  int64_t MaxIncomingUniStreams = 0;
  // PING after this long without receiving (0: off).
  Duration KeepAlivePeriod{0};
  // Size of the first packets and start of MTU discovery (default 1280).
  uint16_t InitialPacketSize = 0;
  bool DisablePathMTUDiscovery = false;
  // Server only: offer and accept 0-RTT.
  bool Allow0RTT = false;
  bool EnableDatagrams = false;
  bool EnableStreamResetPartialDelivery = false;
  // Peer paths the server-side path validator tracks (default 3; below 1
  // counts as 3 there).
  int MaxPaths = 0;
  // Turns the multipath extension on.
  std::shared_ptr<quic::MultipathController> MultipathController;
  std::shared_ptr<quic::MultipathDuplicationPolicy> MultipathDuplicationPolicy;
  std::shared_ptr<quic::MultipathReinjectionPolicy> MultipathReinjectionPolicy;
  bool MultipathAutoPaths = false;
  bool MultipathAutoAdvertise = false;
  // Local addresses for the two options above. Absent or empty: discover
  // them; only absent also restricts them to the remote address's family.
  std::optional<std::vector<utils::IPAddr>> MultipathAutoAddrs;
  std::shared_ptr<quic::ExtensionFrameHandler> ExtensionFrameHandler;
  // Makes the trace of a connection (true on the client).
  std::function<std::shared_ptr<qlogwriter::Trace>(const utils::Context&, bool, const protocol::ConnectionID&)>
      Tracer;
};

// Clamps the record in place, then checks the versions: the only error is
// "invalid QUIC version: %s". A null pointer is accepted.
[[nodiscard]] utils::Error validateConfig(Config* config);
// A filled copy; null gives all defaults.
[[nodiscard]] std::shared_ptr<const Config> populateConfig(const Config* config);

}  // namespace quic
