// The crypto set-up of a QUIC connection: drives the TLS 1.3 handshake
// (RFC 9001 section 4) through the TLS engine, turns the engine's results
// into packet-protection keys for each encryption level and into events for
// the connection, drops keys when the connection says so, and carries the
// stack's data in session tickets (the server's transport parameters, for
// deciding on 0-RTT) and in the client's saved sessions (for sending 0-RTT).
//
// Owned by one connection and used on its loop thread, except
// ConnectionState, which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/internal/handshake/gnutls_quic_conn.h"
#include "quic/internal/handshake/interface.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::handshake {

enum class EventKind : uint8_t {
  NoEvent = 1,
  WriteInitialData = 2,
  WriteHandshakeData = 3,
  ReceivedReadKeys = 4,
  Discard0RTTKeys = 5,
  ReceivedTransportParameters = 6,
  RestoredTransportParameters = 7,
  HandshakeComplete = 8,
};
// The queue is empty.
inline constexpr EventKind EventNoEvent = EventKind::NoEvent;
// Data is to be sent in CRYPTO frames at the Initial level.
inline constexpr EventKind EventWriteInitialData = EventKind::WriteInitialData;
// Data is to be sent at the Handshake level.
inline constexpr EventKind EventWriteHandshakeData = EventKind::WriteHandshakeData;
// A new read key is installed; undecryptable packets may be retried.
inline constexpr EventKind EventReceivedReadKeys = EventKind::ReceivedReadKeys;
// 0-RTT was rejected; 0-RTT packets are to be dropped.
inline constexpr EventKind EventDiscard0RTTKeys = EventKind::Discard0RTTKeys;
// The peer's transport parameters arrived.
inline constexpr EventKind EventReceivedTransportParameters = EventKind::ReceivedTransportParameters;
// The client uses remembered server parameters for 0-RTT.
inline constexpr EventKind EventRestoredTransportParameters = EventKind::RestoredTransportParameters;
// The TLS handshake is complete.
inline constexpr EventKind EventHandshakeComplete = EventKind::HandshakeComplete;

// "EventNoEvent", ... ; "Unknown EventKind" for other values.
std::string_view ToString(EventKind k);

struct Event {
  EventKind Kind = EventNoEvent;
  std::vector<uint8_t> Data;
  std::optional<wire::TransportParameters> TransportParameters;
};

struct ConnectionState {
  TLSConnectionState ConnectionState;
  bool Used0RTT = false;
};

// "plexora1": the tag of the stack's entry in session-ticket extra data.
inline constexpr std::string_view sessionDataTag = "plexora1";
inline constexpr uint64_t sessionTicketRevision = 5;
inline constexpr uint64_t clientSessionStateRevision = 5;

class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;
  // Client, after a Retry: new Initial keys for connID.
  virtual void ChangeConnectionID(const protocol::ConnectionID& connID) = 0;
  [[nodiscard]] virtual utils::Error Close() = 0;
  // Safe from any thread.
  virtual handshake::ConnectionState ConnectionState() const = 0;
  virtual void DiscardInitialKeys() = 0;
  [[nodiscard]] virtual utils::Result<LongHeaderOpener*> Get0RTTOpener() = 0;
  [[nodiscard]] virtual utils::Result<LongHeaderSealer*> Get0RTTSealer() = 0;
  [[nodiscard]] virtual utils::Result<ShortHeaderOpener*> Get1RTTOpener() = 0;
  [[nodiscard]] virtual utils::Result<ShortHeaderSealer*> Get1RTTSealer() = 0;
  [[nodiscard]] virtual utils::Result<LongHeaderOpener*> GetHandshakeOpener() = 0;
  [[nodiscard]] virtual utils::Result<LongHeaderSealer*> GetHandshakeSealer() = 0;
  [[nodiscard]] virtual utils::Result<LongHeaderOpener*> GetInitialOpener() = 0;
  [[nodiscard]] virtual utils::Result<LongHeaderSealer*> GetInitialSealer() = 0;
  // Server, once the handshake is complete: a NewSessionTicket message to
  // send in a CRYPTO frame at the 1-RTT level; empty when no ticket can be
  // issued.
  [[nodiscard]] virtual utils::Result<std::vector<uint8_t>> GetSessionTicket() = 0;
  // CRYPTO data received at a level, in order. Errors end the connection:
  // a crypto error (0x100 + TLS alert), TRANSPORT_PARAMETER_ERROR, or
  // another transport error.
  [[nodiscard]] virtual utils::Error HandleMessage(std::span<const uint8_t> data,
                                                   protocol::EncryptionLevel level) = 0;
  virtual Event NextEvent() = 0;
  virtual void SetHandshakeConfirmed() = 0;
  [[nodiscard]] virtual utils::Error SetLargest1RTTAcked(protocol::PacketNumber pn) = 0;
  [[nodiscard]] virtual utils::Error StartHandshake(const utils::Context& ctx) = 0;
};

// A server's crypto set-up. connID is the destination connection ID of the
// client's first Initial; tp our parameters. rttStats and qlogger
// (optional) must outlive it.
std::unique_ptr<CryptoSetup> NewCryptoSetupServer(const protocol::ConnectionID& connID,
                                                  const utils::NetAddr& localAddr,
                                                  const utils::NetAddr& remoteAddr,
                                                  const wire::TransportParameters& tp,
                                                  std::shared_ptr<const TLSConfig> tlsConf, bool allow0RTT,
                                                  const utils::RTTStats& rttStats, qlogwriter::Recorder* qlogger,
                                                  std::shared_ptr<utils::Logger> logger, protocol::Version version);

// A client's crypto set-up. connID is the destination connection ID the
// client chose.
std::unique_ptr<CryptoSetup> NewCryptoSetupClient(const protocol::ConnectionID& connID,
                                                  const wire::TransportParameters& tp,
                                                  std::shared_ptr<const TLSConfig> tlsConf, bool enable0RTT,
                                                  const utils::RTTStats& rttStats, qlogwriter::Recorder* qlogger,
                                                  std::shared_ptr<utils::Logger> logger, protocol::Version version);

// The connection error of a TLS engine failure: a TLS alert becomes the
// crypto error 0x100 + alert (wrapping err), a transport error stays as it
// is, anything else is INTERNAL_ERROR with err's text.
utils::Error wrapError(const utils::Error& err);

}  // namespace quic::handshake
