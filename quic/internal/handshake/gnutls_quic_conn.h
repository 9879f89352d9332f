// The TLS 1.3 engine with its QUIC interface, on GnuTLS.
//
// A gnutlsQUICConn drives one GnuTLS session for one QUIC connection: it
// takes the handshake bytes received at each TLS level, hands out the
// engine's results as events (secrets, handshake bytes to send, the peer's
// transport parameters, 0-RTT rejection, completion, sessions to store),
// issues session tickets with the stack's extra data, and enforces the
// QUIC rules that GnuTLS leaves to its user (RFC 9001 sections 4 and 8):
// the transport-parameter extension is required, TLS KeyUpdate messages
// and data at the wrong level are refused, max_early_data_size must be
// 0xffffffff. GnuTLS return codes become error values here; alerts become
// AlertError.
//
// Two answers cannot wait for the event queue, because GnuTLS needs them
// while it builds or reads a message: whether a resumed session may use
// 0-RTT, and our transport parameters on the server. They go through
// quicSessionHandler.
//
// Used by one thread at a time (the connection's loop), except
// ConnectionState, which any thread may call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/handshake/client_session_cache.h"
#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/error.h"

namespace quic::handshake {

// A TLS alert that ends the handshake, with the engine's text.
class AlertError final : public utils::ErrorBase {
 public:
  AlertError(uint8_t alert, std::string text) : Alert(alert), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  uint8_t Alert;

 private:
  std::string text_;
};

// TLS alerts the adapter raises itself (RFC 8446 section 6).
inline constexpr uint8_t alertUnexpectedMessage = 10;
inline constexpr uint8_t alertIllegalParameter = 47;
inline constexpr uint8_t alertInternalError = 80;
inline constexpr uint8_t alertMissingExtension = 109;
inline constexpr uint8_t alertNoApplicationProtocol = 120;

// TLS levels: initial 0, early data 1, handshake 2, application 3.
using tlsLevel = gnutls_record_encryption_level_t;

enum class quicEventKind : uint8_t {
  NoEvent = 0,
  SetReadSecret = 1,
  SetWriteSecret = 2,
  WriteData = 3,
  TransportParameters = 4,
  TransportParametersRequired = 5,
  RejectEarlyData = 6,
  HandshakeDone = 7,
  ResumeSession = 8,
  StoreSession = 9,
};

struct quicEvent {
  quicEventKind Kind = quicEventKind::NoEvent;
  tlsLevel Level = GNUTLS_ENCRYPTION_LEVEL_INITIAL;
  // Secret, handshake bytes, or transport parameters.
  std::vector<uint8_t> Data;
  // The TLS cipher suite of a secret.
  uint16_t Suite = 0;
  // StoreSession: the session to store.
  std::shared_ptr<SessionState> Session;
};

// Synchronous questions of the engine (see the file comment).
class quicSessionHandler {
 public:
  virtual ~quicSessionHandler() = default;
  // A session is being resumed (client: before the ClientHello is built;
  // server: when a ClientHello offers a ticket). Clearing s.EarlyData
  // refuses 0-RTT.
  virtual void ResumeSession(SessionState& s) = 0;
  // The server is about to send its transport parameters: the handler sets
  // them with SetTransportParameters.
  virtual void TransportParametersRequired() = 0;
};

// The negotiated state of a connection.
struct TLSConnectionState {
  uint16_t Version = 0;      // 0x0304 once negotiated
  uint16_t CipherSuite = 0;  // TLS cipher-suite number
  std::string NegotiatedProtocol;
  std::string ServerName;
  bool DidResume = false;
  bool HandshakeComplete = false;
  // The peer's certificate chain (DER), leaf first.
  std::vector<std::vector<uint8_t>> PeerCertificates;
};

struct quicConfig {
  std::shared_ptr<const handshake::TLSConfig> TLSConfig;
  // Server: accept 0-RTT (tickets carry early data). Client: offer 0-RTT
  // when a saved session allows it.
  bool EnableEarlyData = false;
};

class gnutlsQUICConn {
 public:
  // Nothing is sent or received before Start.
  gnutlsQUICConn(bool isClient, quicConfig config, quicSessionHandler* handler);
  ~gnutlsQUICConn();
  gnutlsQUICConn(const gnutlsQUICConn&) = delete;
  gnutlsQUICConn& operator=(const gnutlsQUICConn&) = delete;

  // Our transport parameters (client: before Start).
  void SetTransportParameters(std::vector<uint8_t> params) { ourParams_ = std::move(params); }

  // Starts the handshake; the client's ClientHello becomes a WriteData
  // event. A context that is already cancelled gives its error. GnuTLS
  // takes no callbacks that would need it later.
  [[nodiscard]] utils::Error Start(const utils::Context& ctx);
  // Handshake bytes received at a level, in order (any fragmentation).
  [[nodiscard]] utils::Error HandleData(tlsLevel level, std::span<const uint8_t> data);
  // The oldest pending event; NoEvent when none is left.
  quicEvent NextEvent();

  // Server, after the handshake: one session ticket (a WriteData event at
  // the application level) that carries `extra` and, when earlyData is set
  // and the connection accepts 0-RTT, allows it. Fails with "session ticket
  // keys unavailable" when the configuration issues no tickets.
  [[nodiscard]] utils::Error SendSessionTicket(bool earlyData, std::vector<std::vector<uint8_t>> extra);
  // Client: stores a session for later resumption (under the server name,
  // when the configuration has a session cache).
  [[nodiscard]] utils::Error StoreSession(const SessionState& s);

  // Ends the session; later calls fail.
  void Close();
  // A snapshot, safe from any thread.
  TLSConnectionState ConnectionState() const;

  bool isClient() const { return isClient_; }

 private:
  friend struct gnutlsTrampolines;

  utils::Error initSession();
  utils::Error handleMessage(tlsLevel level, std::span<const uint8_t> msg);
  utils::Error runHandshake();
  utils::Error fail(utils::Error err);
  utils::Error engineError(int rc);
  void afterClientHelloParsed(std::span<const uint8_t> body);
  void recordOutgoingTicket(std::span<const uint8_t> body);
  void updateState();
  void push(quicEvent ev) { events_.push_back(std::move(ev)); }

  const bool isClient_;
  quicConfig config_;
  quicSessionHandler* handler_;
  std::shared_ptr<tlsServerState> server_;
  Session session_;
  std::vector<uint8_t> ourParams_;

  std::deque<quicEvent> events_;
  // Per-level reassembly of received handshake messages.
  std::array<std::vector<uint8_t>, 4> inbuf_;
  tlsLevel readLevel_ = GNUTLS_ENCRYPTION_LEVEL_INITIAL;

  // The cipher suite of the ServerHello, for handshake and application
  // secrets.
  uint16_t serverHelloSuite_ = 0;
  bool gotPeerParams_ = false;
  bool handshakeDone_ = false;
  bool appReadSecret_ = false;
  bool appWriteSecret_ = false;
  bool closed_ = false;
  bool ticketsEnabled_ = false;
  // Client: the ClientHello offered 0-RTT.
  bool offeredEarlyData_ = false;
  // Client: the server's answer to the offer was looked at.
  bool earlyDataChecked_ = false;
  // Server: the decision on 0-RTT for the ClientHello being processed.
  bool acceptEarlyData_ = false;
  // Server: a ticket being issued.
  bool sendingTicket_ = false;
  bool ticketEarlyData_ = false;
  std::vector<std::vector<uint8_t>> ticketExtra_;
  // The first failure raised inside a GnuTLS callback.
  utils::Error callbackErr_;
  // The last alert GnuTLS wanted to send.
  int sentAlert_ = -1;
  // Once the handshake failed, every later call returns this.
  utils::Error failed_;

  mutable std::mutex stateMu_;
  TLSConnectionState state_;
};

}  // namespace quic::handshake
