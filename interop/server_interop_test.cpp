// Our server against ngtcp2's HTTP/3 example client (gtlsclient, package
// ngtcp2-client), run as a black-box peer on loopback. The client POSTs a
// body on a request stream; our server answers with a minimal HTTP/3
// response. Each case checks the handshake, the request bytes, the peer's
// unidirectional streams (which the stack keeps but does not hand out), the
// response reaching the peer, and the close; then what the case adds:
// version negotiation, a Retry, a key update started by the peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "interop/fixtures.h"
#include "interop/h3_frames.h"
#include "interop/peer_process.h"
#include "quic/connection.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"
#include "quic/qlog/event.h"
#include "quic/server.h"
#include "quic/transport.h"
#include "quic/udp_conn.h"
#include "testing/recorder.h"

namespace quic::interop {
namespace {

using namespace std::chrono_literals;

struct serverCase {
  const char* name;
  const char* host;
  std::vector<std::string> peerArgs;
  // Our server demands address validation: every client gets a Retry.
  bool retry = false;
  // The client starts with a version nobody speaks.
  bool versionNegotiation = false;
  // The client updates its keys before it sends the request.
  bool keyUpdate = false;
  // The client drops packets both ways at random: only the exchange is
  // checked, since a lost CONNECTION_CLOSE is not sent again by a client
  // that has exited, and our side then ends by idle timeout.
  bool lossy = false;
};

void PrintTo(const serverCase& c, std::ostream* os) { *os << c.name; }

class ServerInterop : public ::testing::TestWithParam<serverCase> {};

// A server on our own Transport, so that the test sees the Transport's
// events (version negotiation and Retry are sent without a connection).
struct tracedServer {
  std::shared_ptr<Transport> tr = std::make_shared<Transport>();
  std::shared_ptr<testing::EventRecorder> transportEvents = std::make_shared<testing::EventRecorder>();
  Listener ln;

  ~tracedServer() {
    (void)ln.Close();
    (void)tr->Close();
  }
};

// The next connection, waiting at most 10 s and not much longer than the
// peer runs.
utils::Result<std::shared_ptr<Conn>> acceptWhileRunning(Listener& ln, PeerProcess& peer) {
  for (int i = 0; i < 40; ++i) {
    const bool running = peer.Running();
    auto c = ln.Accept(Within(250ms));
    if (c || !running) return c;
  }
  return ln.Accept(Within(1ms));
}

bool isClientUniStream(protocol::StreamID id) { return id % 4 == 2; }

TEST_P(ServerInterop, GtlsclientPostsAndReadsTheResponse) {
  const serverCase& tc = GetParam();
  const std::string program = FindProgram("gtlsclient");
  if (program.empty()) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";

  TempDir dir;
  const std::string body = PatternBody(1 << 20, 3);
  const std::string bodyPath = dir.WriteFile("body.txt", body);

  // Before the server: its connections call the tracer until it is closed.
  ConnTraces traces;
  tracedServer srv;
  auto sock = ListenUDP(*utils::NetAddr::ParseUDP(utils::Sprintf(
      tc.host == std::string("::1") ? "[%s]:0" : "%s:0", tc.host)));
  if (!sock) GTEST_SKIP() << tc.host << " is not usable here: " << sock.error();
  srv.tr->Conn = *sock;
  srv.tr->setSingleUse();
  srv.tr->Tracer = srv.transportEvents;
  if (tc.retry) srv.tr->VerifySourceAddress = [](const utils::NetAddr&) { return true; };

  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  conf.MaxIdleTimeout = 10s;
  conf.Tracer = [&](const utils::Context&, bool, const protocol::ConnectionID& id) { return traces.Add(id); };
  handshake::TLSConfig tls;
  tls.Certificates = {LoopbackCert().Cert};
  tls.NextProtos = {"h3"};
  auto ln = srv.tr->Listen(&tls, &conf);
  ASSERT_TRUE(ln) << ln.error();
  srv.ln = std::move(*ln);
  const uint16_t port = srv.ln.Addr().Port();

  const std::string authority =
      utils::Sprintf(tc.host == std::string("::1") ? "[%s]:%u" : "%s:%u", tc.host, static_cast<unsigned>(port));
  const std::string downloads = dir.Path() + "/downloads";
  ASSERT_EQ(mkdir(downloads.c_str(), 0700), 0);
  std::vector<std::string> args = tc.peerArgs;
  args.insert(args.end(), {"--timeout=10s", "--handshake-timeout=10s", "--exit-on-all-streams-close", "-m", "POST",
                           "-d", bodyPath, "--download=" + downloads, "--no-quic-dump", "--no-http-dump", tc.host,
                           std::to_string(port), "https://" + authority + "/upload"});
  PeerProcess peer(program, args, dir.Path() + "/gtlsclient.log");
  ASSERT_TRUE(peer.Started());

  auto conn = acceptWhileRunning(srv.ln, peer);
  ASSERT_TRUE(conn) << conn.error() << "\n" << peer.Output();
  const quic::ConnectionState state = (*conn)->ConnectionState();
  EXPECT_EQ(state.Version, protocol::Version1);
  EXPECT_EQ(state.TLS.NegotiatedProtocol, "h3");
  EXPECT_TRUE(state.TLS.HandshakeComplete);

  // The request: HEADERS, then the body in DATA frames, then FIN.
  auto stream = (*conn)->AcceptStream(Within(10s));
  ASSERT_TRUE(stream) << stream.error() << "\n" << peer.Output();
  EXPECT_EQ((*stream)->StreamID(), 0);
  utils::Error readErr;
  const std::vector<uint8_t> request = ReadAll(**stream, readErr);
  ASSERT_FALSE(readErr) << readErr;
  const auto frames = h3::ParseFrames(request);
  ASSERT_TRUE(frames.has_value()) << "the request ends inside a frame";
  ASSERT_FALSE(frames->empty());
  EXPECT_EQ(frames->front().Type, h3::FrameHeaders);
  const std::vector<uint8_t> got = h3::JoinData(*frames);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin(), body.end()))
      << "request body: " << got.size() << " bytes, want " << body.size();

  // The response, larger than one packet.
  const std::string reply = PatternBody(300000, 11);
  std::vector<uint8_t> response;
  h3::AppendFrame(response, h3::FrameHeaders, h3::ResponseOK());
  h3::AppendFrame(response, h3::FrameData,
                  std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  ASSERT_FALSE(WriteAll(**stream, response, true));

  // The client has its whole response and leaves, closing the connection.
  const std::optional<int> status = peer.WaitExit(10s);
  const std::string out = peer.Output();
  ASSERT_TRUE(status.has_value()) << "gtlsclient did not exit\n" << out;
  EXPECT_EQ(*status, 0) << out;
  EXPECT_NE(out.find("[:status: 200]"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(downloads + "/upload") == reply) << "the client saved another response body";
  if (!tc.lossy) {
    ASSERT_TRUE((*conn)->Context().WaitUntil(monotime::Now() + 10s)) << "the connection did not end";
    const utils::Error cause = (*conn)->Context().Cause();
    const auto* appErr = cause.As<qerr::ApplicationError>();
    ASSERT_NE(appErr, nullptr) << cause;
    EXPECT_TRUE(appErr->Remote);
    EXPECT_EQ(appErr->ErrorCode, h3::NoError) << cause;
  }

  // The client's control stream and its two QPACK streams arrived.
  ASSERT_GE(traces.Size(), 1u);
  const testing::EventRecorder& events = traces.At(traces.Size() - 1);
  EXPECT_GE(ReceivedStreamIDs(events, isClientUniStream).size(), 3u);

  if (tc.versionNegotiation) {
    const auto vn = srv.transportEvents->Events<qlog::VersionNegotiationSent>();
    ASSERT_EQ(vn.size(), 1u);
    EXPECT_TRUE(std::find(vn[0]->SupportedVersions.begin(), vn[0]->SupportedVersions.end(), protocol::Version1) !=
                vn[0]->SupportedVersions.end());
  } else {
    EXPECT_TRUE(srv.transportEvents->Events<qlog::VersionNegotiationSent>().empty());
  }

  size_t retries = 0;
  for (const qlog::PacketSent* ev : srv.transportEvents->Events<qlog::PacketSent>()) {
    retries += ev->Header.PacketType == qlog::PacketTypeRetry;
  }
  EXPECT_EQ(retries, tc.retry ? 1u : 0u);
  if (tc.retry) {
    // Our transport parameters name the Retry's source ID, and the client
    // accepted them (RFC 9000 section 7.3).
    bool named = false;
    for (const qlog::ParametersSet* ev : events.Events<qlog::ParametersSet>()) {
      if (ev->SentBy == protocol::PerspectiveServer) named = ev->RetrySourceConnectionID.has_value();
    }
    EXPECT_TRUE(named);
  }

  // The upload is long enough for us to update our keys, unless the client
  // updated first (our early first update is for phase 0 only); the client
  // must follow.
  if (!tc.keyUpdate) {
    EXPECT_TRUE(PeerFollowedOurKeyUpdate(events));
  }
  size_t remoteUpdates = 0;
  for (const qlog::KeyUpdated* ev : events.Events<qlog::KeyUpdated>()) {
    remoteUpdates += ev->Trigger == qlog::KeyUpdateRemote;
  }
  if (tc.keyUpdate) {
    EXPECT_GE(remoteUpdates, 1u);
    // The request went out under the new keys (key phase 1).
    bool streamInPhase1 = false;
    for (const qlog::PacketReceived* ev : events.Events<qlog::PacketReceived>()) {
      for (const qlog::Frame& f : ev->Frames) {
        const auto* sf = std::get_if<qlog::StreamFrame>(&f);
        if (sf != nullptr && sf->StreamID == 0 && ev->Header.KeyPhaseBit == protocol::KeyPhaseOne) {
          streamInPhase1 = true;
        }
      }
    }
    EXPECT_TRUE(streamInPhase1);
  } else {
    EXPECT_EQ(remoteUpdates, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gtlsclient, ServerInterop,
    ::testing::Values(serverCase{.name = "IPv4", .host = "127.0.0.1"}, serverCase{.name = "IPv6", .host = "::1"},
                      serverCase{.name = "VersionNegotiation",
                                 .host = "127.0.0.1",
                                 .peerArgs = {"-v", "0x1a2a3a4a", "--preferred-versions", "v1"},
                                 .versionNegotiation = true},
                      serverCase{.name = "Retry", .host = "127.0.0.1", .retry = true},
                      serverCase{.name = "KeyUpdateByPeer",
                                 .host = "127.0.0.1",
                                 .peerArgs = {"--key-update=100ms", "--delay-stream=400ms"},
                                 .keyUpdate = true},
                      // A short first RTT estimate keeps the peer's probe backoff short
                      // when its first packets are lost.
                      serverCase{.name = "LossyPeer",
                                 .host = "127.0.0.1",
                                 .peerArgs = {"-t", "0.1", "-r", "0.1", "--initial-rtt=50ms"},
                                 .lossy = true}),
    [](const ::testing::TestParamInfo<serverCase>& info) { return std::string(info.param.name); });


// gtlsclient keeps the session ticket and transport parameters of a first
// connection in files and resumes from them on a second one; with early
// data offered by our server, the second request arrives in 0-RTT.
struct resumptionCase {
  const char* name;
  bool early;
};

class ServerResumption : public ::testing::TestWithParam<resumptionCase> {};

// One POST by gtlsclient answered by our server; state is the accepted
// connection's snapshot taken after the exchange.
void postOnce(const std::string& program, const TempDir& dir, Listener& ln, const std::vector<std::string>& extraArgs,
              const std::string& body, quic::ConnectionState& state) {
  const uint16_t port = ln.Addr().Port();
  const std::string downloads = dir.Path() + "/downloads";
  (void)mkdir(downloads.c_str(), 0700);
  std::vector<std::string> args = extraArgs;
  args.insert(args.end(), {"--timeout=10s", "--handshake-timeout=10s", "--exit-on-all-streams-close", "-m", "POST",
                           "-d", dir.WriteFile("body.txt", body), "--download=" + downloads, "--no-quic-dump",
                           "--no-http-dump", "127.0.0.1", std::to_string(port),
                           utils::Sprintf("https://127.0.0.1:%u/upload", static_cast<unsigned>(port))});
  PeerProcess peer(program, args, dir.Path() + "/gtlsclient.log");
  ASSERT_TRUE(peer.Started());
  auto conn = acceptWhileRunning(ln, peer);
  ASSERT_TRUE(conn) << conn.error() << "\n" << peer.Output();
  auto stream = (*conn)->AcceptStream(Within(10s));
  ASSERT_TRUE(stream) << stream.error() << "\n" << peer.Output();
  utils::Error readErr;
  const auto frames = h3::ParseFrames(ReadAll(**stream, readErr));
  ASSERT_FALSE(readErr) << readErr;
  ASSERT_TRUE(frames.has_value()) << "the request ends inside a frame";
  const std::vector<uint8_t> got = h3::JoinData(*frames);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin(), body.end()))
      << "request body: " << got.size() << " bytes, want " << body.size();
  std::vector<uint8_t> response;
  h3::AppendFrame(response, h3::FrameHeaders, h3::ResponseOK());
  ASSERT_FALSE(WriteAll(**stream, response, true));
  const std::optional<int> status = peer.WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "gtlsclient did not exit\n" << peer.Output();
  EXPECT_EQ(*status, 0) << peer.Output();
  EXPECT_NE(peer.Output().find("[:status: 200]"), std::string::npos) << peer.Output();
  state = (*conn)->ConnectionState();
}

TEST_P(ServerResumption, GtlsclientResumesItsSession) {
  const resumptionCase& tc = GetParam();
  const std::string program = FindProgram("gtlsclient");
  if (program.empty()) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";

  TempDir dir;
  ConnTraces traces;
  tracedServer srv;
  auto sock = ListenUDP(*utils::NetAddr::ParseUDP("127.0.0.1:0"));
  ASSERT_TRUE(sock) << sock.error();
  srv.tr->Conn = *sock;
  srv.tr->setSingleUse();
  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  conf.MaxIdleTimeout = 10s;
  conf.Allow0RTT = tc.early;
  conf.Tracer = [&](const utils::Context&, bool, const protocol::ConnectionID& id) { return traces.Add(id); };
  handshake::TLSConfig tls;
  tls.Certificates = {LoopbackCert().Cert};
  tls.NextProtos = {"h3"};
  // A server that offers early data is made by the Transport directly.
  auto s = srv.tr->createServer(&tls, &conf, tc.early);
  ASSERT_TRUE(s) << s.error();
  srv.ln = Listener(*s, nullptr);

  const std::vector<std::string> files = {"--session-file=" + dir.Path() + "/session.pem",
                                          "--tp-file=" + dir.Path() + "/tp.pem"};
  quic::ConnectionState first;
  ASSERT_NO_FATAL_FAILURE(postOnce(program, dir, srv.ln, files, PatternBody(5000, 1), first));
  EXPECT_FALSE(first.TLS.DidResume);
  EXPECT_FALSE(first.Used0RTT);

  quic::ConnectionState second;
  ASSERT_NO_FATAL_FAILURE(postOnce(program, dir, srv.ln, files, PatternBody(7000, 2), second));
  EXPECT_TRUE(second.TLS.DidResume);
  EXPECT_EQ(second.Used0RTT, tc.early);
  // With early data, the request itself came in 0-RTT packets.
  ASSERT_EQ(traces.Size(), 2u);
  bool requestIn0RTT = false;
  for (const qlog::PacketReceived* ev : traces.At(1).Events<qlog::PacketReceived>()) {
    if (ev->Header.PacketType != qlog::PacketType0RTT) continue;
    for (const qlog::Frame& f : ev->Frames) {
      const auto* sf = std::get_if<qlog::StreamFrame>(&f);
      requestIn0RTT = requestIn0RTT || (sf != nullptr && sf->StreamID == 0);
    }
  }
  EXPECT_EQ(requestIn0RTT, tc.early);
}

INSTANTIATE_TEST_SUITE_P(Gtlsclient, ServerResumption,
                         ::testing::Values(resumptionCase{.name = "Resumption", .early = false},
                                           resumptionCase{.name = "ZeroRTT", .early = true}),
                         [](const ::testing::TestParamInfo<resumptionCase>& info) {
                           return std::string(info.param.name);
                         });


// Until the client's address is validated, our server sends at most three
// times the bytes it received (RFC 9000 section 8.1). gtlsclient drops
// everything it receives, so the handshake never gets further, and logs
// the size of every datagram it sends and receives; at each point of its
// log the bytes received stay within three times the bytes sent.
TEST(ServerInterop, StaysWithinTheAmplificationLimit) {
  const std::string program = FindProgram("gtlsclient");
  if (program.empty()) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";

  TempDir dir;
  tracedServer srv;
  auto sock = ListenUDP(*utils::NetAddr::ParseUDP("127.0.0.1:0"));
  ASSERT_TRUE(sock) << sock.error();
  srv.tr->Conn = *sock;
  srv.tr->setSingleUse();
  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  handshake::TLSConfig tls;
  tls.Certificates = {LoopbackCert().Cert};
  tls.NextProtos = {"h3"};
  auto ln = srv.tr->Listen(&tls, &conf);
  ASSERT_TRUE(ln) << ln.error();
  srv.ln = std::move(*ln);
  const uint16_t port = srv.ln.Addr().Port();
  PeerProcess peer(program,
                   {"-r", "1.0", "--handshake-timeout=3500ms", "--timeout=5s", "127.0.0.1", std::to_string(port),
                    utils::Sprintf("https://127.0.0.1:%u/", static_cast<unsigned>(port))},
                   dir.Path() + "/gtlsclient.log");
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(peer.WaitExit(15s).has_value()) << "gtlsclient did not give up";

  const std::string out = peer.Output();
  uint64_t sent = 0;
  uint64_t received = 0;
  size_t sentDatagrams = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const bool isSent = line.rfind("Sent packet:", 0) == 0;
    const bool isReceived = line.rfind("Received packet:", 0) == 0;
    if (!isSent && !isReceived) continue;
    // "... ecn=0x2 1200 bytes"
    const size_t end = line.rfind(" bytes");
    const size_t begin = line.rfind(' ', end - 1);
    ASSERT_TRUE(end != std::string::npos && begin != std::string::npos) << line;
    const uint64_t n = std::stoull(line.substr(begin + 1, end - begin - 1));
    if (isSent) {
      sent += n;
      ++sentDatagrams;
    } else {
      received += n;
      EXPECT_LE(received, 3 * sent) << "after the client's datagram " << sentDatagrams << ": " << line;
    }
  }
  // The client tried more than once, and our server answered.
  EXPECT_GE(sentDatagrams, 2u) << out;
  EXPECT_GT(received, 0u) << out;
}

}  // namespace
}  // namespace quic::interop
