/*
 * Runs the TLS 1.3 handshake of one QUIC connection by feeding received handshake messages to a
 * GnuTLS session and turning what the session does into queued events. Start builds the session,
 * and on a client produces the ClientHello; HandleData then reassembles messages and gives them
 * one by one to GnuTLS, which calls back synchronously into the trampolines. Those push secrets
 * and outgoing bytes to the event queue, or leave an error in callbackErr_ that the calling method
 * picks up once GnuTLS returns. The caller drains NextEvent after each step. Server connections
 * share ticket and anti-replay state through their configuration, so ClientHello processing is
 * serialized by a mutex.
 */
#include "quic/internal/handshake/gnutls_quic_conn.h"

#include <cerrno>
#include <ctime>

#include "quic/internal/handshake/anti_replay.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/session_ticket_store.h"
#include "quic/internal/handshake/tls_messages.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/utils/text.h"

namespace quic::handshake {

namespace {

// TLS 1.3 only, the three cipher suites of QUIC, and no middlebox
// compatibility mode (RFC 9001 section 8.4). GnuTLS's defaults would also
// offer AES-128-CCM.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
constexpr int kExtQUICTransportParameters = 0x39;
// Handshake message types, compared with the first byte of each reassembled message in
// handleMessage.
constexpr uint8_t kMsgClientHello = 1;
constexpr uint8_t kMsgNewSessionTicket = 4;
constexpr uint8_t kMsgEncryptedExtensions = 8;
constexpr uint8_t kMsgKeyUpdate = 24;
// The one max_early_data_size that QUIC permits: the server sets it on its session, and the client
// refuses a ticket whose early data carries another value.
constexpr uint32_t kQUICMaxEarlyDataSize = 0xffffffff;

// Needed for early-data secrets alone, which exist before a ServerHello has named a suite. An
// unlisted cipher gives 0, which knownSuite rejects.
uint16_t suiteOfCipher(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return TLS_AES_128_GCM_SHA256;
    case GNUTLS_CIPHER_AES_256_GCM: return TLS_AES_256_GCM_SHA384;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return TLS_CHACHA20_POLY1305_SHA256;
    default: return 0;
  }
}

// Also rejects 0, the value serverHelloSuite_ has until a ServerHello is parsed, so a secret that
// arrives too early is an error rather than an event with no usable suite.
bool knownSuite(uint16_t id) {
  return id == TLS_AES_128_GCM_SHA256 || id == TLS_AES_256_GCM_SHA384 || id == TLS_CHACHA20_POLY1305_SHA256;
}

// An empty protocol name counts as no protocol, as does an error from GnuTLS.
bool hasALPN(gnutls_session_t s) {
  gnutls_datum_t p{};
  return gnutls_alpn_get_selected_protocol(s, &p) == 0 && p.size > 0;
}

using credsPtr = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// The system's trust anchors, loaded once.
gnutls_certificate_credentials_t systemTrust() {
  // Initialization of a function-local static is thread-safe, so concurrent first connections load
  // the anchors once and then share them. If allocation fails, the null result is kept too, and
  // initSession reports missing trust anchors each time.
  static const credsPtr creds = [] {
    gnutls_certificate_credentials_t c = nullptr;
    if (gnutls_certificate_allocate_credentials(&c) < 0) return credsPtr();
    (void)gnutls_certificate_set_x509_system_trust(c);
    return credsPtr(c, gnutls_certificate_free_credentials);
  }();
  return creds.get();
}

// The server connection whose ClientHello is being processed on this thread
// (GnuTLS's anti-replay callback is per configuration, not per session).
thread_local gnutlsQUICConn* currentServerConn = nullptr;

}  // namespace

// Static functions with the signatures GnuTLS expects, made a friend so that they can reach the
// connection's private state. They are noexcept because an exception must not unwind through C
// code; one that is thrown, such as a failed allocation, ends the process. Errors therefore travel
// through callbackErr_ and a negative return value.
struct gnutlsTrampolines {
  // Relies on initSession storing the connection in the session before any callback can run. The
  // stored address is also why a connection must stay where it is in memory.
  static gnutlsQUICConn* from(gnutls_session_t s) { return static_cast<gnutlsQUICConn*>(gnutls_session_get_ptr(s)); }

  // Turns each secret into an event for its direction. Either pointer may be null, so one call can
  // yield a read event, a write event or both.
  static int secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* readSecret,
                    const void* writeSecret, size_t size) noexcept {
    gnutlsQUICConn* c = from(s);
    const uint16_t suite =
        level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? suiteOfCipher(gnutls_early_cipher_get(s)) : c->serverHelloSuite_;
    if (!knownSuite(suite)) {
      c->callbackErr_ = utils::MakeError<AlertError>(alertInternalError, "tls: secret of an unknown cipher suite");
      return -1;
    }
    // Each direction is tracked by itself because the two application secrets may come in separate
    // calls. A repeat in the same direction would mean a TLS key update, which must not replace
    // QUIC's keys.
    if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
      // QUIC updates 1-RTT keys itself (RFC 9001 section 6).
      if ((readSecret != nullptr && c->appReadSecret_) || (writeSecret != nullptr && c->appWriteSecret_)) {
        c->callbackErr_ = utils::MakeError<AlertError>(alertInternalError, "tls: a second application secret");
        return -1;
      }
      c->appReadSecret_ = c->appReadSecret_ || readSecret != nullptr;
      c->appWriteSecret_ = c->appWriteSecret_ || writeSecret != nullptr;
    }
    // The secrets live only during this call.
    if (readSecret != nullptr) {
      const auto* p = static_cast<const uint8_t*>(readSecret);
      c->push(quicEvent{quicEventKind::SetReadSecret, level, std::vector<uint8_t>(p, p + size), suite, nullptr});
      // HandleData accepts data only at readLevel_, so this moves the connection to its next
      // level. Early data is left out because QUIC carries no handshake messages there; moving to
      // it would make the peer's next handshake bytes look misplaced.
      if (level != GNUTLS_ENCRYPTION_LEVEL_EARLY) c->readLevel_ = level;
    }
    if (writeSecret != nullptr) {
      const auto* p = static_cast<const uint8_t*>(writeSecret);
      c->push(quicEvent{quicEventKind::SetWriteSecret, level, std::vector<uint8_t>(p, p + size), suite, nullptr});
    }
    return 0;
  }

  // Handshake messages GnuTLS sends, with their 4-byte header.
  static int outgoing(gnutls_session_t s, gnutls_record_encryption_level_t level,
                      gnutls_handshake_description_t htype, const void* data, size_t size) noexcept {
    gnutlsQUICConn* c = from(s);
    const auto* p = static_cast<const uint8_t*>(data);
    // After the handshake only the server's session tickets are sent; QUIC
    // has no TLS messages at the early-data level. Whatever a peer makes
    // GnuTLS answer otherwise ends the handshake.
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY || (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION && !c->sendingTicket_)) {
      c->callbackErr_ = utils::MakeError<AlertError>(alertUnexpectedMessage, "tls: unexpected handshake message to send");
      return -1;
    }
    // The ticket is recorded before its bytes are queued, so the store knows it before the client
    // can present it. The 4-byte header is skipped because the ticket parser takes the body only.
    if (!c->isClient_ && htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && size >= 4) {
      c->recordOutgoingTicket(std::span<const uint8_t>(p + 4, size - 4));
    }
    c->push(quicEvent{quicEventKind::WriteData, level, std::vector<uint8_t>(p, p + size), 0, nullptr});
    return 0;
  }

  // Nothing is sent here: the alert number is kept for engineError, which puts it into the
  // AlertError that the caller receives.
  static int alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t desc) noexcept {
    from(s)->sentAlert_ = static_cast<int>(desc);
    return 0;
  }

  // Runs after each handshake message in either direction. ServerHello is read on both sides,
  // whether received or sent, since both need its suite for the secrets that follow; the
  // ClientHello checks apply only to a received one.
  static int hook(gnutls_session_t s, unsigned int htype, unsigned when, unsigned int incoming,
                  const gnutls_datum_t* msg) noexcept {
    gnutlsQUICConn* c = from(s);
    if (htype == GNUTLS_HANDSHAKE_SERVER_HELLO && when == GNUTLS_HOOK_POST && msg != nullptr) {
      // gnutls_cipher_get reports the current read epoch, which can lag
      // behind the secret being installed; the ServerHello is exact.
      uint16_t suite = 0;
      if (parseServerHelloSuite(std::span<const uint8_t>(msg->data, msg->size), suite)) c->serverHelloSuite_ = suite;
    }
    if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO && when == GNUTLS_HOOK_POST && incoming) {
      // RFC 9001 section 8.2.
      if (!c->gotPeerParams_) {
        c->callbackErr_ = utils::MakeError<AlertError>(alertMissingExtension,
                                                       "tls: client sent no quic_transport_parameters extension");
        return GNUTLS_E_MISSING_EXTENSION;
      }
      // RFC 9001 section 8.1: GnuTLS lets a ClientHello without ALPN pass.
      if (!hasALPN(s)) {
        c->callbackErr_ = utils::MakeError<AlertError>(alertNoApplicationProtocol,
                                                       "tls: client requested no application protocol");
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
      }
    }
    return 0;
  }

  // Setting gotPeerParams_ is what lets the later checks pass: the hook on the server, and the
  // EncryptedExtensions step of handleMessage on the client.
  static int paramsReceived(gnutls_session_t s, const unsigned char* data, size_t size) noexcept {
    gnutlsQUICConn* c = from(s);
    c->gotPeerParams_ = true;
    c->push(quicEvent{quicEventKind::TransportParameters, GNUTLS_ENCRYPTION_LEVEL_INITIAL,
                      std::vector<uint8_t>(data, data + size), 0, nullptr});
    return 0;
  }

  static int paramsToSend(gnutls_session_t s, gnutls_buffer_t buf) noexcept {
    gnutlsQUICConn* c = from(s);
    // The handler has to call SetTransportParameters before it returns, because the bytes are
    // appended to the message just below. A client gets no such question and must have set them
    // before Start.
    if (!c->isClient_ && c->ourParams_.empty() && c->handler_ != nullptr) c->handler_->TransportParametersRequired();
    if (c->ourParams_.empty()) {
      c->callbackErr_ = utils::MakeError<AlertError>(alertInternalError, "tls: no transport parameters to send");
      return GNUTLS_E_INTERNAL_ERROR;
    }
    const int rc = gnutls_buffer_append_data(buf, c->ourParams_.data(), c->ourParams_.size());
    return rc < 0 ? rc : static_cast<int>(c->ourParams_.size());
  }

  // QUIC carries the handshake; GnuTLS never reads or writes records.
  static ssize_t pull(gnutls_transport_ptr_t ptr, void*, size_t) noexcept {
    // The transport pointer is the session itself, which is what gnutls_transport_set_errno needs.
    // EAGAIN makes gnutls_handshake return GNUTLS_E_AGAIN, which runHandshake reads as waiting for
    // more peer data.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EAGAIN);
    return -1;
  }
  // Reports the whole record as written so that GnuTLS goes on; the handshake bytes themselves
  // have already left through outgoing.
  static ssize_t pushRecord(gnutls_transport_ptr_t, const void*, size_t size) noexcept {
    return static_cast<ssize_t>(size);
  }

  // Returning 0 means the key is new and 0-RTT may proceed. The decision in acceptEarlyData_ was
  // made by afterClientHelloParsed before GnuTLS saw the message, and currentServerConn links this
  // per-configuration callback to that connection.
  static int antiReplayAdd(void* ptr, time_t expiry, const gnutls_datum_t* key, const gnutls_datum_t*) noexcept {
    auto* state = static_cast<tlsServerState*>(ptr);
    gnutlsQUICConn* c = currentServerConn;
    // "Entry exists" refuses 0-RTT and lets resumption go on.
    if (c == nullptr || !c->acceptEarlyData_) return GNUTLS_E_DB_ENTRY_EXISTS;
    if (!state->seen->Add(std::span<const unsigned char>(key->data, key->size), expiry, std::time(nullptr))) {
      return GNUTLS_E_DB_ENTRY_EXISTS;
    }
    return 0;
  }
};

gnutlsQUICConn::gnutlsQUICConn(bool isClient, quicConfig config, quicSessionHandler* handler)
    : isClient_(isClient), config_(std::move(config)), handler_(handler) {
  // Reads the member, not the parameter, which the initializer list has already moved from.
  if (config_.TLSConfig) server_ = config_.TLSConfig->serverState;
}

gnutlsQUICConn::~gnutlsQUICConn() = default;

// Keeps the first failure for later HandleData calls, while the caller still gets the error it
// passed in.
utils::Error gnutlsQUICConn::fail(utils::Error err) {
  if (!failed_) failed_ = err;
  return err;
}

// Picks the most specific cause: first an error raised in a callback, then the alert GnuTLS wanted
// to send, and last the alert that matches the return code. The callback error is cleared as it is
// taken, so it is reported once.
utils::Error gnutlsQUICConn::engineError(int rc) {
  if (callbackErr_) {
    utils::Error e = std::move(callbackErr_);
    callbackErr_ = {};
    return e;
  }
  int alert = sentAlert_;
  if (alert < 0) {
    gnutls_alert_level_t level{};
    alert = gnutls_error_to_alert(rc, reinterpret_cast<int*>(&level));
    // AlertError stores the alert in eight bits, so a number outside 0 to 255 becomes
    // internal_error, 80.
    if (alert < 0 || alert > 255) alert = alertInternalError;
  }
  return utils::MakeError<AlertError>(static_cast<uint8_t>(alert), utils::Sprintf("tls: %s", gnutls_strerror(rc)));
}

utils::Error gnutlsQUICConn::initSession() {
  const TLSConfig* conf = config_.TLSConfig.get();
  if (conf == nullptr) return utils::NewError("tls: no TLS configuration");
  // QUIC omits the EndOfEarlyData message and changes its 1-RTT keys by its own means, so GnuTLS
  // must do neither.
  unsigned flags = GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_REKEY;
  if (isClient_) {
    flags |= GNUTLS_CLIENT;
    if (offeredEarlyData_) flags |= GNUTLS_ENABLE_EARLY_DATA;
  } else {
    // Automatic tickets are off so that each one goes through SendSessionTicket, which sets the
    // extra data and the early-data choice that are stored with it.
    flags |= GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET;
    if (config_.EnableEarlyData) flags |= GNUTLS_ENABLE_EARLY_DATA;
  }
  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, flags);
  if (rc < 0) return utils::Errorf("tls: gnutls_init: %s", gnutls_strerror(rc));
  session_.reset(s);
  // Must come before the callbacks are registered, since each session callback finds its
  // connection through this pointer.
  gnutls_session_set_ptr(s, this);

  rc = gnutls_priority_set_direct(s, kPriorities, nullptr);
  if (rc < 0) return utils::Errorf("tls: setting priorities: %s", gnutls_strerror(rc));

  gnutls_certificate_credentials_t creds = nullptr;
  if (isClient_) {
    creds = conf->RootCAs ? conf->RootCAs->credentials() : systemTrust();
  } else if (!conf->Certificates.empty()) {
    creds = conf->Certificates.front().credentials();
  }
  if (creds == nullptr) return utils::NewError(isClient_ ? "tls: no trust anchors" : "tls: no certificates configured");
  // GnuTLS keeps the pointer and does not copy the credentials, so they must outlive the session.
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
  if (rc < 0) return utils::Errorf("tls: setting credentials: %s", gnutls_strerror(rc));

  gnutls_handshake_set_secret_function(s, gnutlsTrampolines::secret);
  gnutls_handshake_set_read_function(s, gnutlsTrampolines::outgoing);
  gnutls_alert_set_read_function(s, gnutlsTrampolines::alert);
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, gnutlsTrampolines::hook);
  // The session serves as its own transport pointer, which lets pull set the errno on it.
  gnutls_transport_set_ptr(s, s);
  gnutls_transport_set_pull_function(s, gnutlsTrampolines::pull);
  gnutls_transport_set_push_function(s, gnutlsTrampolines::pushRecord);
  // The flags place the extension in the ClientHello and in EncryptedExtensions, so each side
  // sends its parameters once and reads the peer's from the other message.
  rc = gnutls_session_ext_register(s, "quic_transport_parameters", kExtQUICTransportParameters, GNUTLS_EXT_TLS,
                                   gnutlsTrampolines::paramsReceived, gnutlsTrampolines::paramsToSend, nullptr,
                                   nullptr, nullptr,
                                   GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rc < 0) return utils::Errorf("tls: registering the transport parameters extension: %s", gnutls_strerror(rc));

  // With an empty list no protocol can be negotiated, and the hasALPN checks later end the
  // handshake with no_application_protocol.
  if (!conf->NextProtos.empty()) {
    std::vector<gnutls_datum_t> protos;
    protos.reserve(conf->NextProtos.size());
    for (const std::string& p : conf->NextProtos) {
      // The cast only satisfies the non-const field of gnutls_datum_t.
      protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                                      static_cast<unsigned int>(p.size())});
    }
    // QUIC requires ALPN (RFC 9001 section 8.1).
    rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (rc < 0) return utils::Errorf("tls: setting application protocols: %s", gnutls_strerror(rc));
  }

  if (isClient_) {
    if (conf->ServerName.empty()) return utils::NewError("tls: a server name is needed to verify the server");
    // Server name indication carries host names only (RFC 6066 section 3).
    if (!utils::IPAddr::Parse(conf->ServerName).has_value()) {
      rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, conf->ServerName.data(), conf->ServerName.size());
      if (rc < 0) return utils::Errorf("tls: setting the server name: %s", gnutls_strerror(rc));
    }
    // An IP address is verified against the certificate too, although it is not sent as a server
    // name. GnuTLS keeps this pointer, so the string has to stay valid through the handshake;
    // config_ holds the configuration that owns it.
    gnutls_session_set_verify_cert(s, conf->ServerName.c_str(), 0);
    return {};
  }

  if (!conf->SessionTicketsDisabled && server_) {
    if (const gnutls_datum_t* key = server_->ticketKey()) {
      rc = gnutls_session_ticket_enable_server(s, key);
      if (rc < 0) return utils::Errorf("tls: enabling session tickets: %s", gnutls_strerror(rc));
      // Without a ticket key this stays false, and SendSessionTicket returns its error instead of
      // calling GnuTLS.
      ticketsEnabled_ = true;
    }
  }
  if (config_.EnableEarlyData && server_) {
    if (gnutls_anti_replay_t anti = server_->antiReplayObject(conf->EarlyDataReplayWindow,
                                                              gnutlsTrampolines::antiReplayAdd)) {
      gnutls_anti_replay_enable(s, anti);
      // RFC 9001 section 4.6.1.
      rc = gnutls_record_set_max_early_data_size(s, kQUICMaxEarlyDataSize);
      if (rc < 0) return utils::Errorf("tls: enabling 0-RTT: %s", gnutls_strerror(rc));
    }
  }
  return {};
}

// The order matters: look up a saved session, let the handler judge it, create the GnuTLS session
// with matching flags, load the saved data, and only then run the handshake. A cancelled context
// is reported before anything is created, so Start may be called again.
utils::Error gnutlsQUICConn::Start(const utils::Context& ctx) {
  if (session_ || closed_) return utils::NewError("tls: handshake already started");
  if (utils::Error err = ctx.Err()) return err;
  std::optional<SessionState> resumed;
  if (isClient_) {
    const TLSConfig* conf = config_.TLSConfig.get();
    if (conf != nullptr && conf->ClientSessionCache && !conf->ServerName.empty()) {
      resumed = conf->ClientSessionCache->Get(conf->ServerName);
    }
    // The session flags are fixed when the session is made, so 0-RTT is
    // decided from the saved session first.
    if (resumed) {
      if (handler_ != nullptr) handler_->ResumeSession(*resumed);
      // Read after ResumeSession because the handler can clear EarlyData to refuse 0-RTT.
      offeredEarlyData_ = config_.EnableEarlyData && resumed->EarlyData;
    }
  }
  if (utils::Error err = initSession()) return fail(err);
  // A server has nothing to send until HandleData brings it a ClientHello.
  if (!isClient_) return {};
  if (resumed) {
    // A session GnuTLS cannot read only means a full handshake.
    if (gnutls_session_set_data(session_.get(), resumed->data.data(), resumed->data.size()) < 0) {
      offeredEarlyData_ = false;
    }
  }
  return runHandshake();
}

// Advances GnuTLS as far as the received messages allow. GNUTLS_E_AGAIN is the normal result in
// mid-handshake, but a callback may have failed during the same call, so callbackErr_ is checked
// before it counts as progress.
utils::Error gnutlsQUICConn::runHandshake() {
  const int rc = gnutls_handshake(session_.get());
  if (rc == GNUTLS_E_AGAIN) {
    if (callbackErr_) return fail(engineError(rc));
    return {};
  }
  if (rc < 0) return fail(engineError(rc));
  // Set before updateState, which copies it into the snapshot. The HandshakeDone event is pushed
  // last, behind the secrets and messages that the callbacks queued during this call.
  handshakeDone_ = true;
  updateState();
  push(quicEvent{quicEventKind::HandshakeDone});
  return {};
}

// Collects bytes per level until whole messages are available, then handles them in order. After a
// failure that went through fail, it returns that same error and takes no more data.
utils::Error gnutlsQUICConn::HandleData(tlsLevel level, std::span<const uint8_t> data) {
  if (failed_) return failed_;
  if (closed_ || !session_) return utils::NewError("tls: handshake not running");
  // Runs before level is used as an index. readLevel_ starts at initial and changes only in the
  // secret callback, so bytes for a level whose read key is not installed are refused.
  if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY || level != readLevel_) {
    return fail(utils::MakeError<AlertError>(alertUnexpectedMessage,
                                             "tls: handshake data received at the wrong encryption level"));
  }
  std::vector<uint8_t>& buf = inbuf_[level];
  buf.insert(buf.end(), data.begin(), data.end());
  size_t off = 0;
  utils::Error err;
  while (!err && buf.size() - off >= 4) {
    // The length is a 24-bit big-endian number after the type byte. A header of 01 00 01 2c gives
    // 300, so the message takes 304 bytes with its header; if only 200 body bytes are here, the
    // loop stops and they wait for the next call.
    const size_t len = size_t{buf[off + 1]} << 16 | size_t{buf[off + 2]} << 8 | buf[off + 3];
    if (buf.size() - off - 4 < len) break;
    const std::vector<uint8_t> msg(buf.begin() + static_cast<ptrdiff_t>(off),
                                   buf.begin() + static_cast<ptrdiff_t>(off + 4 + len));
    off += 4 + len;
    err = handleMessage(level, msg);
    // A key change ends the messages of a level (RFC 8446 section 5.1).
    if (!err && readLevel_ != level && off != buf.size()) {
      err = fail(utils::MakeError<AlertError>(alertUnexpectedMessage,
                                              "tls: handshake data after a key change at the old level"));
    }
  }
  // Drops the handled messages and keeps an incomplete tail at the front, where the next call
  // expects a header.
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(off));
  return err;
}

// Takes exactly one message with its 4-byte header, as HandleData cuts it, so reading the type and
// skipping four bytes stay in range. The QUIC rules are applied around the call into GnuTLS: some
// must refuse a message before it is processed, others need the result of processing it.
utils::Error gnutlsQUICConn::handleMessage(tlsLevel level, std::span<const uint8_t> msg) {
  const uint8_t type = msg[0];
  const std::span<const uint8_t> body = msg.subspan(4);
  if (type == kMsgKeyUpdate) {
    // RFC 9001 section 6: QUIC's key update replaces TLS's.
    return fail(utils::MakeError<AlertError>(alertUnexpectedMessage, "tls: received a KeyUpdate message"));
  }
  newSessionTicket nst;
  // A ticket that does not parse here is not rejected at this point; it goes to GnuTLS like any
  // other message, and no session is saved for it.
  const bool isTicket = isClient_ && type == kMsgNewSessionTicket && parseNewSessionTicket(body, nst);
  // A ticket without early data passes whatever its size field holds. With early data, a limit of
  // 16384, for example, closes the connection with a protocol violation.
  if (isTicket && nst.hasEarlyData && nst.maxEarlyDataSize != kQUICMaxEarlyDataSize) {
    // RFC 9001 section 4.6.1.
    return fail(qerr::NewTransportError(
        qerr::ProtocolViolation, utils::Sprintf("invalid max_early_data_size: %u", nst.maxEarlyDataSize)));
  }

  if (!isClient_ && type == kMsgClientHello) {
    afterClientHelloParsed(body);
    // Held while GnuTLS processes the ClientHello, because the anti-replay state is shared by the
    // connections of a configuration. The handler's TransportParametersRequired can run under this
    // lock, but ResumeSession ran before it was taken.
    std::lock_guard<std::mutex> lock(server_->clientHelloMu);
    currentServerConn = this;
    const int rc = gnutls_handshake_write(session_.get(), level, msg.data(), msg.size());
    utils::Error err = rc < 0 ? fail(engineError(rc)) : (handshakeDone_ ? utils::Error() : runHandshake());
    // Cleared on the failure path too, since err is only returned afterwards. A pointer left
    // behind would tie a later anti-replay call on this thread to the wrong connection.
    currentServerConn = nullptr;
    if (err) return err;
  } else {
    const int rc = gnutls_handshake_write(session_.get(), level, msg.data(), msg.size());
    if (rc < 0) return fail(engineError(rc));
    // A callback can fail while the write itself reports success. The code passed here does not
    // show in the result, because engineError prefers callbackErr_.
    if (callbackErr_) return fail(engineError(GNUTLS_E_INTERNAL_ERROR));
    if (!handshakeDone_) {
      if (utils::Error err = runHandshake()) return err;
    }
  }

  if (isClient_ && type == kMsgEncryptedExtensions) {
    if (!gotPeerParams_) {
      return fail(utils::MakeError<AlertError>(alertMissingExtension,
                                               "tls: server sent no quic_transport_parameters extension"));
    }
    if (!hasALPN(session_.get())) {
      return fail(utils::MakeError<AlertError>(alertNoApplicationProtocol,
                                               "tls: server selected no application protocol"));
    }
    // Reliable only once EncryptedExtensions was parsed, and needed before
    // the 1-RTT write key arrives.
    if (offeredEarlyData_ && !earlyDataChecked_) {
      earlyDataChecked_ = true;
      if ((gnutls_session_get_flags(session_.get()) & GNUTLS_SFLAGS_EARLY_DATA) == 0) {
        push(quicEvent{quicEventKind::RejectEarlyData});
      }
    }
  }
  // Runs after gnutls_handshake_write has taken in the ticket, so the exported session data
  // includes it.
  if (isTicket && handshakeDone_) {
    const TLSConfig* conf = config_.TLSConfig.get();
    if (conf->ClientSessionCache && !conf->ServerName.empty()) {
      OwnedDatum d;
      if (gnutls_session_get_data2(session_.get(), d.get()) == 0) {
        auto s = std::make_shared<SessionState>();
        s->data.assign(d.data(), d.data() + d.size());
        // Start reads this flag from the cached session to decide whether the next connection
        // offers 0-RTT.
        s->EarlyData = nst.hasEarlyData;
        // The session goes out as an event instead of straight into the cache; it is cached when
        // the caller hands it to StoreSession.
        push(quicEvent{quicEventKind::StoreSession, level, {}, 0, std::move(s)});
      }
    }
  }
  return {};
}

// Decides on 0-RTT before GnuTLS sees the ClientHello, because the anti-replay callback needs the
// answer during processing. Each ClientHello starts from refusal, and one without a pre-shared key
// leaves it there.
void gnutlsQUICConn::afterClientHelloParsed(std::span<const uint8_t> body) {
  acceptEarlyData_ = false;
  const clientHelloOffer offer = parseClientHelloOffer(body);
  if (!offer.hasPSK) return;
  SessionState s;
  s.EarlyData = offer.earlyData;
  // The client returns the ticket bytes as its PSK identity, which is the key recordOutgoingTicket
  // stored them under. If the client offers early data but the stored entry has earlyData false,
  // the result is false.
  if (std::optional<sessionTicketStore::entry> e = server_->tickets->Get(offer.pskIdentity, monotime::Now())) {
    s.Extra = std::move(e->extra);
    s.EarlyData = s.EarlyData && e->earlyData;
  }
  if (handler_ != nullptr) handler_->ResumeSession(s);
  // Computed after the handler returns, so that its clearing of EarlyData counts.
  acceptEarlyData_ = config_.EnableEarlyData && s.EarlyData;
}

// Runs inside gnutls_session_ticket_send by way of the outgoing callback, and so sees the
// ticketExtra_ and ticketEarlyData_ that SendSessionTicket has just set. A ticket lifetime of 7200
// makes the entry expire 7200 seconds from now.
void gnutlsQUICConn::recordOutgoingTicket(std::span<const uint8_t> body) {
  newSessionTicket t;
  if (!parseNewSessionTicket(body, t) || !server_) return;
  const monotime::Time now = monotime::Now();
  server_->tickets->Put(t.ticket, sessionTicketStore::entry{ticketExtra_, t.hasEarlyData && ticketEarlyData_},
                        now + std::chrono::seconds(t.lifetime), now);
}

// Events come out in the order they were pushed, which keeps a secret ahead of the handshake bytes
// that were queued after it.
quicEvent gnutlsQUICConn::NextEvent() {
  if (events_.empty()) return quicEvent{};
  quicEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

utils::Error gnutlsQUICConn::SendSessionTicket(bool earlyData, std::vector<std::vector<uint8_t>> extra) {
  if (isClient_ || !session_ || closed_) return utils::NewError("tls: session tickets are sent by servers");
  if (!handshakeDone_) return utils::NewError("tls: session tickets are sent after the handshake");
  if (!ticketsEnabled_) return utils::NewError("session ticket keys unavailable");
  // Set together with ticketExtra_ before the send, because GnuTLS builds the ticket and calls
  // back within that call.
  ticketEarlyData_ = earlyData && config_.EnableEarlyData;
  ticketExtra_ = std::move(extra);
  // The outgoing callback refuses application-level messages unless this is set, so it covers just
  // the one call.
  sendingTicket_ = true;
  const int rc = gnutls_session_ticket_send(session_.get(), 1, 0);
  sendingTicket_ = false;
  ticketExtra_.clear();
  if (rc < 0) return utils::Errorf("tls: sending a session ticket: %s", gnutls_strerror(rc));
  return {};
}

// Succeeds without storing anything when there is no cache or no server name.
utils::Error gnutlsQUICConn::StoreSession(const SessionState& s) {
  if (!isClient_) return utils::NewError("tls: sessions are stored by clients");
  const TLSConfig* conf = config_.TLSConfig.get();
  if (conf != nullptr && conf->ClientSessionCache && !conf->ServerName.empty()) {
    conf->ClientSessionCache->Put(conf->ServerName, s);
  }
  return {};
}

// Frees the GnuTLS session but leaves queued events and the last state snapshot readable. closed_
// is needed besides the empty session_, since Start would otherwise take the connection for one
// that has not begun.
void gnutlsQUICConn::Close() {
  closed_ = true;
  session_.reset();
}

// Builds the snapshot in a local variable and takes the lock only to move it in, so
// ConnectionState never sees a half-filled state and does not wait on GnuTLS.
void gnutlsQUICConn::updateState() {
  gnutls_session_t s = session_.get();
  TLSConnectionState st;
  st.Version = gnutls_protocol_get_version(s) == GNUTLS_TLS1_3 ? 0x0304 : 0;
  st.CipherSuite = serverHelloSuite_;
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(s, &alpn) == 0) {
    st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
  if (isClient_) {
    st.ServerName = config_.TLSConfig->ServerName;
  } else {
    char name[256];
    size_t len = sizeof(name);
    unsigned type = 0;
    // len holds the buffer size on entry and the name's length on return. With no name, or one
    // that does not fit, ServerName stays empty.
    if (gnutls_server_name_get(s, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) st.ServerName.assign(name, len);
  }
  st.DidResume = gnutls_session_is_resumed(s) != 0;
  st.HandshakeComplete = handshakeDone_;
  unsigned n = 0;
  if (const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n)) {
    // Copies the certificates, because GnuTLS owns the returned list and Close frees it with the
    // session.
    for (unsigned i = 0; i < n; ++i) st.PeerCertificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  std::lock_guard<std::mutex> lock(stateMu_);
  state_ = std::move(st);
}

// Gives default values until the handshake completes, since updateState runs only then.
TLSConnectionState gnutlsQUICConn::ConnectionState() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return state_;
}

}  // namespace quic::handshake
