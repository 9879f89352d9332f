/*
 * Runs a client and a server CryptoSetup against each other in memory, without packets or a
 * network. The fixture builds both ends from two TLS configurations, and run() drains each end's
 * event queue into the other's HandleMessage until both are quiet. Drained events stay recorded
 * per end, so tests can check their order along with keys, log lines and trace events. The
 * configurations outlive a pair of endpoints, which lets a ticket from one handshake serve the
 * next. Tests of replayed, corrupted or hand-built messages drive the endpoints directly instead
 * of through run().
 */
#include "quic/internal/handshake/crypto_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "quic/internal/handshake/session_ticket_store.h"
#include "quic/internal/qerr/errors.h"
#include "quic/qlog/event.h"
#include "testing/hex.h"
#include "testing/recorder.h"
#include "testing/test_certs.h"

namespace quic::handshake {
namespace {

using protocol::ConnectionID;
using protocol::EncryptionLevel;

// This is 12 characters long. bareTLSPeer writes that length out as a number, so the two must
// change together.
constexpr const char* kALPN = "plexora-test";

ConnectionID cid(const char* hex) { return protocol::ParseConnectionID(testing::FromHex(hex)); }

wire::TransportParameters clientParams() {
  wire::TransportParameters tp;
  tp.InitialSourceConnectionID = cid("c1c1c1c1");
  tp.InitialMaxData = 1 << 20;
  tp.InitialMaxStreamDataBidiLocal = 1 << 18;
  tp.InitialMaxStreamDataBidiRemote = 1 << 18;
  tp.InitialMaxStreamDataUni = 1 << 18;
  tp.MaxBidiStreamNum = 100;
  tp.MaxUniStreamNum = 100;
  tp.MaxIdleTimeout = std::chrono::seconds(30);
  return tp;
}

// Starts from the client's values and replaces what differs. OriginalDestinationConnectionID must
// equal the connection ID that newPair() gives both ends. The limit of 4 is the value the ticket
// tests look for later.
wire::TransportParameters serverParams() {
  wire::TransportParameters tp = clientParams();
  tp.InitialSourceConnectionID = cid("5e5e5e5e");
  tp.OriginalDestinationConnectionID = cid("0102030405060708");
  tp.StatelessResetToken = protocol::StatelessResetToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  tp.ActiveConnectionIDLimit = 4;
  return tp;
}

// Log lines of one endpoint.
struct capturedLog {
  std::vector<std::string> lines;
  std::shared_ptr<utils::Logger> logger;
  // The logger keeps this object's address as its callback context, so a capturedLog must stay
  // where it was built. The fixture therefore holds it through a unique_ptr.
  capturedLog()
      : logger(utils::NewLogger(utils::LogLevelDebug, "", [](void* ctx, std::string_view line) {
          static_cast<capturedLog*>(ctx)->lines.emplace_back(line);
        }, this)) {}
  // Matches any part of a line, so a caller can leave out whatever the logger puts before or after
  // the message.
  bool has(std::string_view needle) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
};

// One endpoint together with the events pump() has taken from it, in the order they came out.
struct side {
  std::unique_ptr<CryptoSetup> cs;
  std::vector<Event> events;
  std::vector<EventKind> kinds() const {
    std::vector<EventKind> k;
    for (const Event& e : events) k.push_back(e.Kind);
    return k;
  }
  // Returns the first event of the kind, or null. The pointer leads into events, so a later pump()
  // that grows the vector can invalidate it.
  const Event* find(EventKind k) const {
    for (const Event& e : events) {
      if (e.Kind == k) return &e;
    }
    return nullptr;
  }
};

// run() returns at the first error, so at most one of the two is set.
struct outcome {
  utils::Error clientErr;
  utils::Error serverErr;
};

// Moves every queued event of `from` into its record and feeds the data
// events to `to` at their level.
utils::Error pump(side& from, side& to, bool& progressed) {
  // The flag is set here but not cleared, so run() can use one flag for both directions of a
  // round.
  for (Event ev = from.cs->NextEvent(); ev.Kind != EventNoEvent; ev = from.cs->NextEvent()) {
    progressed = true;
    if (ev.Kind == EventWriteInitialData || ev.Kind == EventWriteHandshakeData) {
      const EncryptionLevel level =
          ev.Kind == EventWriteInitialData ? protocol::EncryptionInitial : protocol::EncryptionHandshake;
      // The data is delivered before the event is moved into the record, because the move empties
      // it. When delivery fails, the event is still recorded and the ones behind it stay queued in
      // the sender.
      if (utils::Error err = to.cs->HandleMessage(ev.Data, level)) {
        from.events.push_back(std::move(ev));
        return err;
      }
    }
    from.events.push_back(std::move(ev));
  }
  return {};
}

// The ticket of a NewSessionTicket message (type, length, lifetime,
// age_add, nonce<1>, ticket<2>, ...).
std::span<const uint8_t> ticketOf(const std::vector<uint8_t>& nst) {
  // Type, length, lifetime and age_add take 1 + 3 + 4 + 4 = 12 bytes, so nst[12] is the nonce
  // length. With a one-byte nonce, at is 14, the ticket length sits in bytes 14 and 15, and the
  // ticket starts at 16. The message must be complete, as no bounds are checked.
  const size_t at = 13 + nst[12];
  // The result is a view into nst and must not outlive it.
  return std::span(nst).subspan(at + 2, size_t{nst[at]} << 8 | nst[at + 1]);
}

class CryptoSetupTest : public ::testing::Test {
 protected:
  CryptoSetupTest() {
    const testing::TestCertificate& cert = testing::LocalhostCert();
    serverConf = std::make_shared<TLSConfig>();
    serverConf->Certificates = {cert.Cert};
    serverConf->NextProtos = {kALPN};
    clientConf = std::make_shared<TLSConfig>();
    clientConf->ServerName = "localhost";
    clientConf->RootCAs = cert.Pool;
    // The protocol both ends share comes second, so the handshake works only if the server looks
    // past the client's first choice.
    clientConf->NextProtos = {"other", kALPN};
    clientConf->ClientSessionCache = NewLRUClientSessionCache(4);
  }

  void newPair(bool enable0RTT = false, bool allow0RTT = false,
               const wire::TransportParameters& stp = serverParams()) {
    // Logs and traces start afresh with each pair, so a test sees the records of its latest
    // handshake. The configurations and version are read as they stand at this call, so changes to
    // them must come before it, and the session cache carries over.
    clientLog = std::make_unique<capturedLog>();
    serverLog = std::make_unique<capturedLog>();
    clientTrace = std::make_unique<testing::EventRecorder>();
    serverTrace = std::make_unique<testing::EventRecorder>();
    client = side{NewCryptoSetupClient(cid("0102030405060708"), clientParams(), clientConf, enable0RTT, rtt,
                                       clientTrace.get(), clientLog->logger, version)};
    server = side{NewCryptoSetupServer(cid("0102030405060708"), utils::NetAddr(), utils::NetAddr(), stp, serverConf,
                                       allow0RTT, rtt, serverTrace.get(), serverLog->logger, version)};
  }

  // Runs both ends until neither has anything more to say.
  outcome run() {
    outcome o;
    // The client starts first, which leaves its ClientHello queued for the first pump() below.
    if ((o.clientErr = client.cs->StartHandshake(utils::Context::Background()))) return o;
    if ((o.serverErr = server.cs->StartHandshake(utils::Context::Background()))) return o;
    // Twenty rounds is a ceiling that keeps two ends that go on producing events from hanging the
    // test. Normally the loop ends at the first round in which neither end had an event.
    for (int round = 0; round < 20; ++round) {
      bool progressed = false;
      if ((o.serverErr = pump(client, server, progressed))) return o;
      if ((o.clientErr = pump(server, client, progressed))) return o;
      if (!progressed) break;
    }
    return o;
  }

  // A full handshake that leaves a session ticket in the client's cache.
  void handshakeWithTicket(bool allow0RTT) {
    // The client does not attempt 0-RTT here. With allow0RTT set, the server issues a ticket that
    // permits early data, which a later pair can use.
    newPair(false, allow0RTT);
    outcome o = run();
    // A failed assertion leaves this helper but not the test that called it, so the caller carries
    // on without a ticket.
    ASSERT_FALSE(o.clientErr) << o.clientErr;
    ASSERT_FALSE(o.serverErr) << o.serverErr;
    auto ticket = server.cs->GetSessionTicket();
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    ASSERT_FALSE(ticket->empty());
    // Kept so that tests can find the server's stored entry for this same ticket.
    lastTicket = *ticket;
    ASSERT_FALSE(client.cs->HandleMessage(*ticket, protocol::Encryption1RTT));
    client.cs->NextEvent();  // nothing for the connection
    // The cache is keyed by server name, so a test that wants to resume must leave ServerName as
    // it is.
    ASSERT_TRUE(clientConf->ClientSessionCache->Get("localhost").has_value());
  }

  utils::RTTStats rtt;
  protocol::Version version = protocol::Version1;
  std::shared_ptr<TLSConfig> serverConf;
  std::shared_ptr<TLSConfig> clientConf;
  std::unique_ptr<capturedLog> clientLog;
  std::unique_ptr<capturedLog> serverLog;
  std::unique_ptr<testing::EventRecorder> clientTrace;
  std::unique_ptr<testing::EventRecorder> serverTrace;
  // The two ends are declared after the logs and traces. Members are destroyed in reverse order,
  // so the endpoints go before the recorders whose raw pointers they were given.
  side client;
  side server;
  std::vector<uint8_t> lastTicket;
};

// Seals a few bytes with `sealer` and opens them with `opener`.
bool agree(LongHeaderSealer* sealer, LongHeaderOpener* opener, protocol::PacketNumber pn) {
  const std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> ad = {0xaa};
  // The extra 16 bytes hold the AEAD tag, so five bytes of message become 21 sealed bytes.
  std::vector<uint8_t> sealed(msg.size() + 16);
  sealer->Seal(sealed, msg, pn, ad);
  std::vector<uint8_t> out(sealed.size());
  auto r = opener->Open(out, sealed, pn, ad);
  // Mismatched keys show up as a failed Open, which gives false here and not a crash, so the
  // caller's expectation reports it.
  return r.has_value() && std::vector<uint8_t>(r->begin(), r->end()) == msg;
}
// The short-header form also takes a receive time and a key phase bit, because 1-RTT keys change
// during a connection. The caller supplies the phase the packet is sealed under, as it would
// arrive in the packet header.
bool agree(ShortHeaderSealer* sealer, ShortHeaderOpener* opener, protocol::PacketNumber pn, monotime::Time now,
           protocol::KeyPhaseBit kp) {
  const std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> ad = {0xaa};
  std::vector<uint8_t> sealed(msg.size() + 16);
  sealer->Seal(sealed, msg, pn, ad);
  std::vector<uint8_t> out(sealed.size());
  auto r = opener->Open(out, sealed, now, pn, kp, ad);
  return r.has_value() && std::vector<uint8_t>(r->begin(), r->end()) == msg;
}

TEST_F(CryptoSetupTest, FullHandshakeInstallsEveryKeyInOrder) {
  newPair();
  // Before the handshake the getters say that keys are not yet available. That is a different
  // answer from dropped, which tells a caller that waiting is pointless.
  EXPECT_EQ(client.cs->Get1RTTSealer().error(), ErrKeysNotYetAvailable());
  EXPECT_EQ(client.cs->GetHandshakeOpener().error(), ErrKeysNotYetAvailable());
  EXPECT_EQ(server.cs->Get0RTTOpener().error(), ErrKeysNotYetAvailable());
  outcome o = run();
  ASSERT_FALSE(o.clientErr) << o.clientErr;
  ASSERT_FALSE(o.serverErr) << o.serverErr;

  // The read-key event appears twice, first for the handshake level and then for 1-RTT. New write
  // keys raise no event of their own. The transport parameters arrive between the two, since
  // EncryptedExtensions is already protected with handshake keys.
  const std::vector<EventKind> wantClient = {EventWriteInitialData,  EventReceivedReadKeys,
                                             EventReceivedTransportParameters, EventWriteHandshakeData,
                                             EventReceivedReadKeys, EventHandshakeComplete};
  EXPECT_EQ(client.kinds(), wantClient);
  // GnuTLS hands out the handshake secrets before the messages it wrote.
  const std::vector<EventKind> wantServer = {EventReceivedTransportParameters, EventReceivedReadKeys,
                                             EventWriteInitialData,            EventWriteHandshakeData,
                                             EventWriteHandshakeData,          EventWriteHandshakeData,
                                             EventWriteHandshakeData,          EventReceivedReadKeys,
                                             EventHandshakeComplete};
  // The Initial write is the ServerHello. The four Handshake writes are EncryptedExtensions,
  // Certificate, CertificateVerify and Finished, with one event for each message.
  EXPECT_EQ(server.kinds(), wantServer);

  // The names follow the receiver: ctp is what the client received, and so holds the server's
  // values.
  const Event* ctp = client.find(EventReceivedTransportParameters);
  ASSERT_TRUE(ctp && ctp->TransportParameters);
  EXPECT_EQ(ctp->TransportParameters->InitialSourceConnectionID, cid("5e5e5e5e"));
  EXPECT_EQ(ctp->TransportParameters->ActiveConnectionIDLimit, 4u);
  const Event* stp = server.find(EventReceivedTransportParameters);
  ASSERT_TRUE(stp && stp->TransportParameters);
  EXPECT_EQ(stp->TransportParameters->InitialSourceConnectionID, cid("c1c1c1c1"));

  // Every level's keys agree between the two ends.
  EXPECT_TRUE(agree(*client.cs->GetInitialSealer(), *server.cs->GetInitialOpener(), 0));
  EXPECT_TRUE(agree(*server.cs->GetHandshakeSealer(), *client.cs->GetHandshakeOpener(), 0));
  EXPECT_TRUE(agree(*client.cs->GetHandshakeSealer(), *server.cs->GetHandshakeOpener(), 0));
  const monotime::Time now = monotime::Now();
  EXPECT_TRUE(agree(*client.cs->Get1RTTSealer(), *server.cs->Get1RTTOpener(), 0, now, protocol::KeyPhaseZero));
  EXPECT_TRUE(agree(*server.cs->Get1RTTSealer(), *client.cs->Get1RTTOpener(), 0, now, protocol::KeyPhaseZero));

  const ConnectionState cs = client.cs->ConnectionState();
  EXPECT_TRUE(cs.ConnectionState.HandshakeComplete);
  EXPECT_EQ(cs.ConnectionState.Version, 0x0304);
  EXPECT_EQ(cs.ConnectionState.NegotiatedProtocol, kALPN);
  EXPECT_EQ(cs.ConnectionState.CipherSuite, TLS_AES_128_GCM_SHA256);
  EXPECT_FALSE(cs.ConnectionState.DidResume);
  EXPECT_EQ(cs.ConnectionState.PeerCertificates.size(), 1u);
  EXPECT_FALSE(cs.Used0RTT);
  EXPECT_EQ(server.cs->ConnectionState().ConnectionState.ServerName, "localhost");

  // Dropping keys.
  client.cs->DiscardInitialKeys();
  EXPECT_EQ(client.cs->GetInitialSealer().error(), ErrKeysDropped());
  EXPECT_EQ(client.cs->GetInitialOpener().error(), ErrKeysDropped());
  EXPECT_TRUE(client.cs->GetHandshakeOpener().has_value());
  // Confirmation is what drops the Handshake keys. Discarding the Initial keys above left them in
  // place.
  client.cs->SetHandshakeConfirmed();
  EXPECT_EQ(client.cs->GetHandshakeOpener().error(), ErrKeysDropped());
  EXPECT_EQ(client.cs->GetHandshakeSealer().error(), ErrKeysDropped());
  // This client never had 0-RTT keys, yet it answers dropped and not unavailable, since none can
  // come any more.
  EXPECT_EQ(client.cs->Get0RTTSealer().error(), ErrKeysDropped());
  EXPECT_EQ(client.cs->Get0RTTOpener().error(), ErrKeysDropped());
  EXPECT_TRUE(clientLog->has("Not doing 0-RTT. Has sealer: false, has params: false"));
  EXPECT_TRUE(clientLog->has("Installed 1-RTT Write keys (using TLS_AES_128_GCM_SHA256)"));
  EXPECT_TRUE(clientLog->has("Dropping Initial keys."));
  EXPECT_TRUE(clientLog->has("Dropping Handshake keys."));

  // The key events of the client's trace, in order.
  std::vector<std::string> updated, discarded;
  for (const qlog::KeyUpdated* e : clientTrace->Events<qlog::KeyUpdated>()) {
    EXPECT_EQ(e->Trigger, qlog::KeyUpdateTLS);
    updated.emplace_back(e->KeyType.String());
  }
  for (const qlog::KeyDiscarded* e : clientTrace->Events<qlog::KeyDiscarded>()) {
    discarded.emplace_back(e->KeyType.String());
  }
  // On the client the server's secrets are the read keys. They are installed before the write keys
  // at the Handshake and 1-RTT levels, while the Initial pair comes in the opposite order.
  EXPECT_EQ(updated, (std::vector<std::string>{"client_initial_secret", "server_initial_secret",
                                               "server_handshake_secret", "client_handshake_secret",
                                               "server_1rtt_secret", "client_1rtt_secret"}));
  EXPECT_EQ(discarded, (std::vector<std::string>{"client_initial_secret", "server_initial_secret",
                                                 "client_handshake_secret", "server_handshake_secret"}));
  // The server names its read keys after the client.
  std::vector<std::string> serverUpdated;
  for (const qlog::KeyUpdated* e : serverTrace->Events<qlog::KeyUpdated>()) serverUpdated.emplace_back(e->KeyType.String());
  EXPECT_EQ(serverUpdated[2], "client_handshake_secret");
}

TEST_F(CryptoSetupTest, VersionTwoHandshake) {
  // The version has to be set before newPair(), which passes it to both constructors.
  version = protocol::Version2;
  newPair();
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr) << o.clientErr << o.serverErr;
  EXPECT_TRUE(agree(*client.cs->Get1RTTSealer(), *server.cs->Get1RTTOpener(), 0, monotime::Now(),
                    protocol::KeyPhaseZero));
}

TEST_F(CryptoSetupTest, ALPNMismatchFailsWithNoApplicationProtocol) {
  // The first case offers a protocol the server does not have and the second offers none at all.
  // Both must fail, because QUIC requires a protocol to be agreed.
  for (const std::vector<std::string>& offered : {std::vector<std::string>{"h3"}, std::vector<std::string>{}}) {
    clientConf->NextProtos = offered;
    newPair();
    outcome o = run();
    ASSERT_TRUE(o.serverErr) << offered.size();
    const auto* te = o.serverErr.As<qerr::TransportError>();
    ASSERT_NE(te, nullptr);
    // QUIC reports a TLS alert as 0x100 plus the alert number, so alert 120 becomes 0x178.
    EXPECT_EQ(te->ErrorCode, 0x100u + 120) << offered.size();  // no_application_protocol
  }
}

TEST_F(CryptoSetupTest, BadPeerTransportParameterIsTransportParameterError) {
  wire::TransportParameters bad = serverParams();
  // This is one below the smallest legal value. The server sends it without complaint, so the
  // refusal has to come from the client that parses it.
  bad.MaxUDPPayloadSize = 1199;
  newPair(false, false, bad);
  outcome o = run();
  ASSERT_TRUE(o.clientErr);
  const auto* te = o.clientErr.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << o.clientErr;
  EXPECT_EQ(te->ErrorCode, qerr::TransportParameterError);
  EXPECT_EQ(te->ErrorMessage, "invalid value for max_udp_payload_size: 1199 (minimum 1200)");
}

TEST_F(CryptoSetupTest, CertificateThatFailsVerificationIsBadCertificate) {
  // Each case breaks one half of verification: the right name under a foreign trust anchor, then a
  // trusted certificate under the wrong name. Both must lead to the same alert.
  struct Case {
    const char* name;
    std::string serverName;
    bool otherAnchor;
  } cases[] = {{"untrusted", "localhost", true}, {"wrong name", "example.com", false}};
  for (const Case& c : cases) {
    clientConf->ServerName = c.serverName;
    clientConf->RootCAs = c.otherAnchor ? testing::MakeSelfSignedCert({"other.example"}).Pool : testing::LocalhostCert().Pool;
    newPair();
    outcome o = run();
    ASSERT_TRUE(o.clientErr) << c.name;
    const auto* te = o.clientErr.As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << c.name;
    // Alert 42 is 0x2a, which gives 0x12a after adding 0x100.
    EXPECT_EQ(te->ErrorCode, 0x12au) << c.name;  // bad_certificate
    // Verification fails before any 1-RTT key is installed, so no application data can be sealed
    // for an unverified server.
    EXPECT_EQ(client.cs->Get1RTTSealer().error(), ErrKeysNotYetAvailable()) << c.name;
  }
}

TEST_F(CryptoSetupTest, IPAddressAsServerName) {
  // The name must be checked as an IP address here. The handshake succeeds because the test
  // certificate covers this address as well as localhost.
  clientConf->ServerName = "127.0.0.1";
  newPair();
  outcome o = run();
  EXPECT_FALSE(o.clientErr || o.serverErr) << o.clientErr << o.serverErr;
}

TEST_F(CryptoSetupTest, ResumptionWithoutZeroRTT) {
  // Neither the server that issues the ticket nor the second pair enables 0-RTT, so this covers
  // plain resumption.
  handshakeWithTicket(false);
  newPair();
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr) << o.clientErr << o.serverErr;
  EXPECT_TRUE(client.cs->ConnectionState().ConnectionState.DidResume);
  EXPECT_TRUE(server.cs->ConnectionState().ConnectionState.DidResume);
  EXPECT_FALSE(client.cs->ConnectionState().Used0RTT);
  // Remembered parameters serve to limit early data, so a client that sends none reports none.
  EXPECT_EQ(client.find(EventRestoredTransportParameters), nullptr);
}

TEST_F(CryptoSetupTest, TicketCarriesTheServerParameters) {
  handshakeWithTicket(true);
  // NewSessionTicket: type, length, lifetime, age_add, nonce<1>, ticket<2>.
  ASSERT_GT(lastTicket.size(), 16u);
  EXPECT_EQ(lastTicket[0], 4);
  // The ticket bytes are the lookup key for an entry in the server's own store. That entry holds
  // the early-data flag and the connection data checked below.
  auto e = serverConf->serverState->tickets->Get(ticketOf(lastTicket), monotime::Now());
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->earlyData);
  ASSERT_EQ(e->extra.size(), 1u);
  const std::vector<uint8_t>& entry = e->extra[0];
  ASSERT_GT(entry.size(), 10u);
  // The entry starts with an eight-byte tag. Byte 8 is the session ticket revision, 5, and byte 9
  // is the marshaling version of the transport parameters, 1.
  EXPECT_EQ(std::string(entry.begin(), entry.begin() + 8), "plexora1");
  EXPECT_EQ(entry[8], 0x05);
  EXPECT_EQ(entry[9], 0x01);
  wire::TransportParameters tp;
  // Parsing starts at byte 9 and not 10, because UnmarshalFromSessionTicket reads the version byte
  // itself.
  ASSERT_FALSE(tp.UnmarshalFromSessionTicket(std::span(entry).subspan(9)));
  EXPECT_EQ(tp.ActiveConnectionIDLimit, 4u);
}

TEST_F(CryptoSetupTest, ZeroRTTAccepted) {
  handshakeWithTicket(true);
  newPair(true, true);
  ASSERT_FALSE(client.cs->StartHandshake(utils::Context::Background()));
  ASSERT_FALSE(server.cs->StartHandshake(utils::Context::Background()));
  bool progressed = false;
  // Pumping in one direction only leaves the server's reply undelivered, so the checks below see
  // the client before it knows whether its early data was accepted.
  ASSERT_FALSE(pump(client, server, progressed));  // the ClientHello
  // This points into client.events, so it is read before the next pump from the client can move
  // the vector.
  const Event* restored = client.find(EventRestoredTransportParameters);
  ASSERT_NE(restored, nullptr);
  ASSERT_TRUE(restored->TransportParameters.has_value());
  EXPECT_EQ(restored->TransportParameters->ActiveConnectionIDLimit, 4u);
  EXPECT_TRUE(clientLog->has("Doing 0-RTT."));
  // 0-RTT data flows before the handshake is done.
  auto sealer = client.cs->Get0RTTSealer();
  auto opener = server.cs->Get0RTTOpener();
  ASSERT_TRUE(sealer.has_value() && opener.has_value());
  EXPECT_TRUE(agree(*sealer, *opener, 0));
  EXPECT_TRUE(server.cs->ConnectionState().Used0RTT);

  for (int i = 0; i < 10; ++i) {
    bool p = false;
    // The server goes first this time, because its reply to the ClientHello is already waiting in
    // its queue.
    ASSERT_FALSE(pump(server, client, p));
    ASSERT_FALSE(pump(client, server, p));
    if (!p) break;
  }
  // The discard event tells the connection that early data was refused, so it must be absent when
  // the data was accepted.
  EXPECT_EQ(client.find(EventDiscard0RTTKeys), nullptr);
  EXPECT_NE(server.find(EventHandshakeComplete), nullptr);
  EXPECT_TRUE(client.cs->ConnectionState().Used0RTT);
  // The client stops 0-RTT once it has 1-RTT keys.
  EXPECT_EQ(client.cs->Get0RTTSealer().error(), ErrKeysDropped());
  EXPECT_TRUE(client.cs->ConnectionState().ConnectionState.DidResume);
}

// Cases in which the client offers early data and the server turns it down. A refusal is not a
// handshake error: the session must still resume, and just the 0-RTT keys and data are given up.
class ZeroRTTRefused : public CryptoSetupTest {
 protected:
  // Runs the second handshake with 0-RTT offered and expects it refused
  // with the server's log line `why`.
  void expectRefused(bool allow0RTT, const wire::TransportParameters& stp, const char* why) {
    newPair(true, allow0RTT, stp);
    outcome o = run();
    ASSERT_FALSE(o.clientErr || o.serverErr) << o.clientErr << o.serverErr;
    EXPECT_TRUE(client.cs->ConnectionState().ConnectionState.DidResume);
    // Both events are expected: the client restored its remembered parameters to begin 0-RTT, and
    // then learned from the server's answer that it had to discard the keys.
    EXPECT_NE(client.find(EventRestoredTransportParameters), nullptr);
    EXPECT_NE(client.find(EventDiscard0RTTKeys), nullptr);
    EXPECT_EQ(client.cs->Get0RTTSealer().error(), ErrKeysDropped());
    EXPECT_FALSE(client.cs->ConnectionState().Used0RTT);
    EXPECT_FALSE(server.cs->ConnectionState().Used0RTT);
    EXPECT_TRUE(clientLog->has("0-RTT was rejected. Dropping 0-RTT keys."));
    // A null why skips the check of the server's log.
    if (why != nullptr) {
      EXPECT_TRUE(serverLog->has(why)) << why;
    }
  }
};

TEST_F(ZeroRTTRefused, WhenTransportParametersChanged) {
  handshakeWithTicket(true);
  wire::TransportParameters changed = serverParams();
  // The limit goes from 4 to 5. Even a more generous value counts as a change and costs the client
  // its early data.
  changed.ActiveConnectionIDLimit = 5;
  expectRefused(true, changed, "Transport parameters changed. Rejecting 0-RTT.");
}

TEST_F(ZeroRTTRefused, WhenTheServerNoLongerAllowsIt) {
  handshakeWithTicket(true);
  // The ticket still permits early data, but the setting of the server that receives it decides.
  expectRefused(false, serverParams(), "0-RTT not allowed. Rejecting 0-RTT.");
}

TEST_F(ZeroRTTRefused, WhenTheTicketHasNoStackData) {
  handshakeWithTicket(true);
  // The new store has no entry for the ticket. expectRefused() still demands resumption, so losing
  // the store costs early data but not the session.
  serverConf->serverState->tickets = std::make_unique<sessionTicketStore>(16);
  expectRefused(true, serverParams(), "Unmarshalling session ticket failed: failed to read session ticket revision");
}

TEST_F(ZeroRTTRefused, WhenTheClientHelloIsReplayed) {
  handshakeWithTicket(true);
  newPair(true, true);
  ASSERT_FALSE(client.cs->StartHandshake(utils::Context::Background()));
  // The hello is taken out by hand, so that the same bytes can be delivered twice.
  Event hello = client.cs->NextEvent();
  ASSERT_EQ(hello.Kind, EventWriteInitialData);
  // The same ClientHello reaches two connections of the server: only the
  // first one may take its 0-RTT data.
  for (int i = 0; i < 2; ++i) {
    auto s = NewCryptoSetupServer(cid("0102030405060708"), utils::NetAddr(), utils::NetAddr(), serverParams(),
                                  serverConf, true, rtt, nullptr, serverLog->logger, version);
    ASSERT_FALSE(s->StartHandshake(utils::Context::Background()));
    // The second delivery must also succeed. A replayed hello gets an ordinary handshake, with its
    // early data refused.
    ASSERT_FALSE(s->HandleMessage(hello.Data, protocol::EncryptionInitial));
    EXPECT_EQ(s->ConnectionState().Used0RTT, i == 0) << i;
    EXPECT_EQ(s->Get0RTTOpener().has_value(), i == 0) << i;
  }
}

TEST_F(ZeroRTTRefused, WhenTheTicketDataIsUnreadable) {
  // The first case has an unknown revision. The second has the right revision, 5, followed by an
  // unknown version of the transport parameters, so it reaches the next check.
  struct Case {
    const char* data;  // after "plexora1"
    const char* log;
  } cases[] = {
      {"04", "Unmarshalling session ticket failed: unknown session ticket revision: 4"},
      {"0502", "Unmarshalling session ticket failed: unmarshaling transport parameters from session ticket failed: "
               "unknown transport parameter marshaling version: 2"},
  };
  for (const Case& c : cases) {
    // Every case needs a new ticket, so that lastTicket names the entry belonging to the session
    // the client offers next.
    handshakeWithTicket(true);
    std::vector<uint8_t> entry(sessionDataTag.begin(), sessionDataTag.end());
    const std::vector<uint8_t> data = testing::FromHex(c.data);
    entry.insert(entry.end(), data.begin(), data.end());
    const monotime::Time now = monotime::Now();
    // Overwrites the entry under the same ticket. The early-data flag stays true and the expiry
    // lies an hour ahead, which leaves the unreadable data as the one reason to refuse.
    serverConf->serverState->tickets->Put(ticketOf(lastTicket), {{entry}, true}, now + std::chrono::hours(1), now);
    expectRefused(true, serverParams(), c.log);
  }
}

TEST_F(CryptoSetupTest, UnreadableClientSessionDataMeansNoZeroRTT) {
  handshakeWithTicket(true);
  SessionState saved = *clientConf->ClientSessionCache->Get("localhost");
  ASSERT_TRUE(saved.EarlyData);
  for (std::vector<uint8_t>& e : saved.Extra) {
    // The size test comes first because the tag takes eight bytes and the revision is the ninth.
    // Extra entries without the tag are left untouched.
    if (e.size() > 8 && std::string(e.begin(), e.begin() + 8) == "plexora1") e[8] = 0x04;
  }
  clientConf->ClientSessionCache->Put("localhost", saved);
  // Both ends allow 0-RTT, so its absence can come only from the altered session data. The session
  // itself still resumes.
  newPair(true, true);
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr);
  EXPECT_TRUE(clientLog->has("Restoring of transport parameters from session ticket failed: mismatching version. Got 4, expected 5"));
  EXPECT_TRUE(clientLog->has("Not doing 0-RTT. Has sealer: false, has params: false"));
  EXPECT_FALSE(server.cs->ConnectionState().Used0RTT);
  EXPECT_TRUE(client.cs->ConnectionState().ConnectionState.DidResume);
}

TEST_F(CryptoSetupTest, ClientWithoutZeroRTTDoesNotOfferIt) {
  handshakeWithTicket(true);
  // The ticket and the server both permit early data, which shows that the client's own setting is
  // enough to prevent an offer.
  newPair(false, true);
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr);
  EXPECT_EQ(client.cs->Get0RTTSealer().error(), ErrKeysDropped());
  EXPECT_EQ(client.find(EventRestoredTransportParameters), nullptr);
  EXPECT_FALSE(server.cs->ConnectionState().Used0RTT);
  EXPECT_TRUE(client.cs->ConnectionState().ConnectionState.DidResume);
}

TEST_F(CryptoSetupTest, NoTicketWhenTicketsAreDisabled) {
  serverConf->SessionTicketsDisabled = true;
  newPair();
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr);
  auto ticket = server.cs->GetSessionTicket();
  ASSERT_TRUE(ticket.has_value()) << ticket.error();
  // An empty ticket in a successful result means there is nothing to send. Callers must tell it
  // apart from an error.
  EXPECT_TRUE(ticket->empty());
}

TEST_F(CryptoSetupTest, KeyUpdatesInBothDirections) {
  newPair();
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr);
  // Keys may be updated only after the handshake is confirmed, so both ends are told before any
  // packet is counted.
  client.cs->SetHandshakeConfirmed();
  server.cs->SetHandshakeConfirmed();
  ShortHeaderSealer* cs = *client.cs->Get1RTTSealer();
  ShortHeaderOpener* so = *server.cs->Get1RTTOpener();
  ShortHeaderSealer* ss = *server.cs->Get1RTTSealer();
  ShortHeaderOpener* co = *client.cs->Get1RTTOpener();
  const monotime::Time now = monotime::Now();
  protocol::PacketNumber cpn = 0, spn = 0;
  // The client updates after 100 packets; the server follows.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(agree(cs, so, cpn++, now, cs->KeyPhase()));
  ASSERT_EQ(cs->KeyPhase(), protocol::KeyPhaseOne);
  ASSERT_TRUE(agree(cs, so, cpn++, now, protocol::KeyPhaseOne));
  // The server has not counted 100 packets of its own. Opening a phase-one packet is what moves
  // its sealer along.
  ASSERT_EQ(ss->KeyPhase(), protocol::KeyPhaseOne);
  ASSERT_TRUE(agree(ss, co, spn++, now, protocol::KeyPhaseOne));
  ASSERT_TRUE(agree(cs, so, cpn++, now, protocol::KeyPhaseOne));
  // The next update has to wait for an acknowledgement of a packet sent in the current phase. Here
  // these are the server's packet 0 and the client's packet 101.
  EXPECT_FALSE(server.cs->SetLargest1RTTAcked(spn - 1));
  EXPECT_FALSE(client.cs->SetLargest1RTTAcked(cpn - 1));
  // Now the server starts the next update.
  const uint64_t old = SetKeyUpdateInterval(10);
  while (ss->KeyPhase() == protocol::KeyPhaseOne && spn < 100) ASSERT_TRUE(agree(ss, co, spn++, now, protocol::KeyPhaseOne));
  SetKeyUpdateInterval(old);
  // The phase bit alternates, so the server's second update, phase 2, shows as KeyPhaseZero again.
  ASSERT_EQ(ss->KeyPhase(), protocol::KeyPhaseZero);
  ASSERT_TRUE(agree(ss, co, spn++, now, protocol::KeyPhaseZero));
  EXPECT_EQ(cs->KeyPhase(), protocol::KeyPhaseZero);
  // An acknowledgement of the server's phase-2 packet while the client has
  // sent nothing in phase 2 means the peer did not update.
  utils::Error err = server.cs->SetLargest1RTTAcked(spn - 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<qerr::TransportError>()->ErrorCode, qerr::KeyUpdateError);
  EXPECT_EQ(err.As<qerr::TransportError>()->ErrorMessage,
            "received ACK for key phase 2, but peer didn't update keys");
}

TEST_F(CryptoSetupTest, RefusesTLSKeyUpdateMessages) {
  newPair();
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr);
  // A well-formed KeyUpdate: type 24, a three-byte length of 1 and a zero body. QUIC forbids this
  // message, because it changes keys through the key phase bit instead.
  const std::vector<uint8_t> keyUpdate = {24, 0, 0, 1, 0};
  utils::Error err = client.cs->HandleMessage(keyUpdate, protocol::Encryption1RTT);
  ASSERT_TRUE(err);
  // Alert 10, unexpected_message, gives 0x10a.
  EXPECT_EQ(err.As<qerr::TransportError>()->ErrorCode, 0x10au);
}

TEST_F(CryptoSetupTest, RefusesDataAtTheWrongLevel) {
  newPair();
  ASSERT_FALSE(server.cs->StartHandshake(utils::Context::Background()));
  // The header is valid, with type 20 and a length of one byte, so the level is what is wrong with
  // it.
  const std::vector<uint8_t> junk = {20, 0, 0, 1, 0};
  for (EncryptionLevel level : {protocol::EncryptionHandshake, protocol::Encryption0RTT, protocol::Encryption1RTT}) {
    // Each level gets a new pair, because a server that has reported an error is of no use for the
    // next case.
    newPair();
    ASSERT_FALSE(server.cs->StartHandshake(utils::Context::Background()));
    utils::Error err = server.cs->HandleMessage(junk, level);
    ASSERT_TRUE(err) << protocol::ToString(level);
    EXPECT_EQ(err.As<qerr::TransportError>()->ErrorCode, 0x10au) << protocol::ToString(level);
  }
}

TEST_F(CryptoSetupTest, ClientRefusesAnInvalidMaxEarlyDataSize) {
  newPair();
  outcome o = run();
  ASSERT_FALSE(o.clientErr || o.serverErr);
  // lifetime, age_add, nonce "n", ticket "tk", early_data with 0x4000.
  const std::vector<uint8_t> nst = testing::FromHex(
      "04000018" "00000e10" "01020304" "016e" "0002746b" "0008" "002a0004" "00004000");
  utils::Error err = client.cs->HandleMessage(nst, protocol::Encryption1RTT);
  ASSERT_TRUE(err);
  const auto* te = err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << err;
  // In QUIC the early_data value of a ticket must be 0xffffffff. A breach of this rule is reported
  // as a QUIC protocol violation and not as a TLS alert.
  EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
}

TEST_F(CryptoSetupTest, ErrorsOfTheEngine) {
  // wrapError() has three outcomes. An alert becomes 0x100 plus its number, here 0x12a, and can
  // still be found in the error chain. A transport error passes through unchanged. Anything else
  // becomes an InternalError that keeps the text.
  const utils::Error alert = utils::MakeError<AlertError>(42, "tls: bad certificate");
  const utils::Error wrapped = wrapError(alert);
  const auto* te = wrapped.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, 0x12au);
  EXPECT_TRUE(utils::Is(wrapped, alert));
  const utils::Error tp = qerr::NewTransportError(qerr::TransportParameterError, "bad");
  EXPECT_EQ(wrapError(tp), tp);
  const utils::Error other = wrapError(utils::NewError("boom"));
  const auto* internal = other.As<qerr::TransportError>();
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->ErrorCode, qerr::InternalError);
  EXPECT_EQ(internal->ErrorMessage, "boom");
}

// A bare GnuTLS peer that speaks TLS 1.3 the QUIC way but sends no
// transport parameters.
class bareTLSPeer {
 public:
  explicit bareTLSPeer(bool isClient) {
    gnutls_session_t s = nullptr;
    // QUIC has no EndOfEarlyData message, so GnuTLS is told not to send or expect one.
    EXPECT_EQ(gnutls_init(&s, (isClient ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA), 0);
    session_.reset(s);
    // The callbacks find this object through the session, so it must not be moved once built.
    gnutls_session_set_ptr(s, this);
    // The middlebox compatibility mode of TLS 1.3 is turned off, as QUIC does not allow it.
    EXPECT_EQ(gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr), 0);
    const testing::TestCertificate& cert = testing::LocalhostCert();
    // A client needs trust anchors to verify with, and a server needs a certificate to present.
    // GnuTLS keeps a pointer to the credentials, so they must live as long as the session.
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE,
                           isClient ? cert.Pool->credentials() : cert.Cert.credentials());
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN)), 12};
    gnutls_alpn_set_protocols(s, &alpn, 1, 0);
    if (isClient) gnutls_server_name_set(s, GNUTLS_NAME_DNS, "localhost", 9);
    // The peer passes plain handshake messages and encrypts nothing, so its secrets are ignored.
    // Returning 0 reports success and lets the handshake go on.
    gnutls_handshake_set_secret_function(s, [](gnutls_session_t, gnutls_record_encryption_level_t, const void*,
                                               const void*, size_t) { return 0; });
    gnutls_handshake_set_read_function(s, [](gnutls_session_t ss, gnutls_record_encryption_level_t level,
                                             gnutls_handshake_description_t, const void* data, size_t size) {
      auto* self = static_cast<bareTLSPeer*>(gnutls_session_get_ptr(ss));
      const auto* p = static_cast<const uint8_t*>(data);
      // The bytes are copied, since GnuTLS lends them just for the length of the callback.
      self->out.push_back({level, std::vector<uint8_t>(p, p + size)});
      return 0;
    });
    gnutls_transport_set_ptr(s, s);
    // Input comes through gnutls_handshake_write and not from a transport. EAGAIN makes
    // gnutls_handshake return when it needs more, where a result of 0 would mean that the
    // connection had closed.
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t ptr, void*, size_t) -> ssize_t {
      gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EAGAIN);
      return -1;
    });
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t {
      return static_cast<ssize_t>(n);
    });
  }
  // The result is ignored because a step normally ends by asking for more input, which GnuTLS
  // reports as an error code.
  void step() { (void)gnutls_handshake(session_.get()); }
  void feed(gnutls_record_encryption_level_t level, std::span<const uint8_t> data) {
    (void)gnutls_handshake_write(session_.get(), level, data.data(), data.size());
    // The write hands over the data, and this step makes GnuTLS act on it and queue its answer in
    // out.
    step();
  }

  std::vector<std::pair<gnutls_record_encryption_level_t, std::vector<uint8_t>>> out;

 private:
  Session session_;
};

TEST_F(CryptoSetupTest, ClientHelloWithoutTransportParametersIsRefused) {
  newPair();
  ASSERT_FALSE(server.cs->StartHandshake(utils::Context::Background()));
  bareTLSPeer peer(true);
  peer.step();
  // A client's first step produces the ClientHello and then waits for a reply.
  ASSERT_EQ(peer.out.size(), 1u);
  utils::Error err = server.cs->HandleMessage(peer.out[0].second, protocol::EncryptionInitial);
  ASSERT_TRUE(err);
  const auto* te = err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << err;
  // Alert 109 is 0x6d, which gives 0x16d.
  EXPECT_EQ(te->ErrorCode, 0x16du);  // missing_extension
}

TEST_F(CryptoSetupTest, EncryptedExtensionsWithoutTransportParametersAreRefused) {
  newPair();
  ASSERT_FALSE(client.cs->StartHandshake(utils::Context::Background()));
  Event hello = client.cs->NextEvent();
  ASSERT_EQ(hello.Kind, EventWriteInitialData);
  bareTLSPeer peer(false);
  peer.feed(GNUTLS_ENCRYPTION_LEVEL_INITIAL, hello.Data);
  ASSERT_GE(peer.out.size(), 2u);
  utils::Error err;
  // Messages are delivered in the order the peer wrote them, each at its own level, up to the
  // first one the client refuses.
  for (const auto& [level, msg] : peer.out) {
    err = client.cs->HandleMessage(msg, protocol::FromTLSEncryptionLevel(static_cast<int>(level)));
    if (err) break;
  }
  ASSERT_TRUE(err);
  const auto* te = err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << err;
  EXPECT_EQ(te->ErrorCode, 0x16du);
  // The refusal comes before the client has 1-RTT keys, so it cannot send application data under
  // limits it never received.
  EXPECT_EQ(client.cs->Get1RTTSealer().error(), ErrKeysNotYetAvailable());
}

// Every corrupted byte of the peer's handshake messages ends in an error
// value (or, where TLS does not notice, in a normal result), never in a
// stop of the process.
TEST_F(CryptoSetupTest, CorruptedHandshakeMessagesGiveErrors) {
  newPair();
  ASSERT_FALSE(client.cs->StartHandshake(utils::Context::Background()));
  const Event hello = client.cs->NextEvent();
  ASSERT_EQ(hello.Kind, EventWriteInitialData);
  for (size_t i = 0; i < hello.Data.size(); i += 3) {
    std::vector<uint8_t> bad = hello.Data;
    bad[i] ^= static_cast<uint8_t>(0x5a + i);
    // A fresh server for every altered byte keeps one failure from affecting the next try.
    auto s = NewCryptoSetupServer(cid("0102030405060708"), utils::NetAddr(), utils::NetAddr(), serverParams(),
                                  serverConf, false, rtt, nullptr, utils::NewLogger(utils::LogLevelNothing), version);
    ASSERT_FALSE(s->StartHandshake(utils::Context::Background()));
    // Success is accepted too, since some bytes can change without making the hello invalid. An
    // error must carry a transport error code, because that is what the connection closes with.
    if (utils::Error err = s->HandleMessage(bad, protocol::EncryptionInitial)) {
      EXPECT_NE(err.As<qerr::TransportError>(), nullptr) << i << ": " << err;
    }
  }
  // The server's flight, corrupted, reaching fresh clients.
  newPair();
  ASSERT_FALSE(client.cs->StartHandshake(utils::Context::Background()));
  ASSERT_FALSE(server.cs->StartHandshake(utils::Context::Background()));
  ASSERT_FALSE(server.cs->HandleMessage(client.cs->NextEvent().Data, protocol::EncryptionInitial));
  // Collects the server's messages once, so that the same flight can be sent again to many
  // clients.
  std::vector<Event> flight;
  for (Event ev = server.cs->NextEvent(); ev.Kind != EventNoEvent; ev = server.cs->NextEvent()) {
    if (ev.Kind == EventWriteInitialData || ev.Kind == EventWriteHandshakeData) flight.push_back(std::move(ev));
  }
  ASSERT_GE(flight.size(), 3u);
  for (size_t m = 0; m < flight.size(); ++m) {
    for (size_t i = 0; i < flight[m].Data.size(); i += 7) {
      auto c = NewCryptoSetupClient(cid("0102030405060708"), clientParams(), clientConf, false, rtt, nullptr,
                                    utils::NewLogger(utils::LogLevelNothing), version);
      // The same ClientHello the server answered is not reproduced, so
      // the corrupted flight meets a client with other secrets: every
      // message must fail or be taken without harm.
      ASSERT_FALSE(c->StartHandshake(utils::Context::Background()));
      // The whole flight is delivered in order with only message m altered, so the client meets
      // the damage in the state that the messages before it left.
      for (size_t k = 0; k < flight.size(); ++k) {
        std::vector<uint8_t> data = flight[k].Data;
        // The mask is not zero, so the chosen byte always changes.
        if (k == m) data[i] ^= 0xa5;
        const EncryptionLevel level = flight[k].Kind == EventWriteInitialData ? protocol::EncryptionInitial
                                                                              : protocol::EncryptionHandshake;
        if (utils::Error err = c->HandleMessage(data, level)) {
          EXPECT_NE(err.As<qerr::TransportError>(), nullptr) << m << "/" << i << ": " << err;
          // A client that has reported an error is given nothing more, as a connection would stop
          // there too.
          break;
        }
      }
    }
  }
}

TEST(EventKind, Names) {
  EXPECT_EQ(ToString(EventNoEvent), "EventNoEvent");
  EXPECT_EQ(ToString(EventWriteInitialData), "EventWriteInitialData");
  EXPECT_EQ(ToString(EventHandshakeComplete), "EventHandshakeComplete");
  // A value outside the enumeration gets a fixed text, so logging an unexpected kind stays well
  // defined.
  EXPECT_EQ(ToString(static_cast<EventKind>(9)), "Unknown EventKind");
  // Pins the numeric value, so that adding or reordering kinds ahead of this one makes the test
  // fail.
  EXPECT_EQ(static_cast<int>(EventRestoredTransportParameters), 7);
}

}  // namespace
}  // namespace quic::handshake
