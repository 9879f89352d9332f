// Our client against ngtcp2's HTTP/3 example server (gtlsserver, package
// ngtcp2-server), run as a black-box peer on loopback. The client GETs a
// file over a minimal HTTP/3 request and checks the handshake, the
// response bytes, the peer's unidirectional streams and a clean close; the
// cases add a Retry demanded by the server and version negotiation after
// we offer a version the server does not speak. A request that breaks
// HTTP/3 is answered by the peer with an application close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "interop/fixtures.h"
#include "interop/h3_frames.h"
#include "interop/peer_process.h"
#include "quic/client.h"
#include "quic/connection.h"
#include "quic/internal/handshake/client_session_cache.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"
#include "quic/qlog/event.h"

namespace quic::interop {
namespace {

using namespace std::chrono_literals;

bool isServerUniStream(protocol::StreamID id) { return id % 4 == 3; }

std::string hostPort(const std::string& host, uint16_t port) {
  return utils::Sprintf(host.find(':') != std::string::npos ? "[%s]:%u" : "%s:%u", host.c_str(),
                        static_cast<unsigned>(port));
}

// gtlsserver on host, serving htdocs, on a port that was free a moment
// before: when another process takes the port first the server cannot bind
// and ends, and the start is tried again on another port.
struct runningServer {
  std::unique_ptr<PeerProcess> peer;
  uint16_t port = 0;
};

runningServer startGtlsserver(const std::string& program, const TempDir& dir, const std::string& host,
                              const std::string& htdocs, const std::vector<std::string>& extraArgs) {
  const PEMFiles pem = WriteCertificate(dir, LoopbackCert());
  runningServer s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.port = PickFreeUDPPort(host);
    if (s.port == 0) break;
    std::vector<std::string> args = extraArgs;
    args.insert(args.end(), {"-d", htdocs, "--timeout=10s", "--no-quic-dump", "--no-http-dump", host,
                             std::to_string(s.port), pem.KeyPath, pem.CertPath});
    s.peer = std::make_unique<PeerProcess>(program, args, dir.Path() + "/gtlsserver.log");
    if (s.peer->Started() && WaitForUDPPortBound(s.port, *s.peer, 5s) && s.peer->Running()) return s;
    s.peer.reset();
  }
  s.port = 0;
  return s;
}

// GETs path on conn and checks that the response is a 200 with file as
// its body.
void getFile(Conn& conn, const std::string& authority, const std::string& path, const std::string& file,
             PeerProcess& peer) {
  auto stream = conn.OpenStreamSync(Within(10s));
  ASSERT_TRUE(stream) << stream.error();
  std::vector<uint8_t> request;
  h3::AppendFrame(request, h3::FrameHeaders, h3::GetRequest(authority, path));
  ASSERT_FALSE(WriteAll(**stream, request, true));
  utils::Error readErr;
  const auto frames = h3::ParseFrames(ReadAll(**stream, readErr));
  ASSERT_FALSE(readErr) << readErr << "\n" << peer.Output();
  ASSERT_TRUE(frames.has_value()) << "the response ends inside a frame";
  ASSERT_FALSE(frames->empty());
  EXPECT_EQ(h3::StatusOf(frames->front().Payload), "200");
  const std::vector<uint8_t> got = h3::JoinData(*frames);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin(), file.end()))
      << "response body: " << got.size() << " bytes, want " << file.size();
}

struct clientCase {
  const char* name;
  const char* host;
  std::vector<std::string> serverArgs;
  // Our versions in order of preference; empty for the default.
  std::vector<protocol::Version> versions;
  bool expectRetry = false;
  bool expectVersionNegotiation = false;
  // The server drops packets both ways at random; our CONNECTION_CLOSE may
  // be among them.
  bool lossy = false;
};

void PrintTo(const clientCase& c, std::ostream* os) { *os << c.name; }

class ClientInterop : public ::testing::TestWithParam<clientCase> {};

TEST_P(ClientInterop, GetsAFileFromGtlsserver) {
  const clientCase& tc = GetParam();
  const std::string program = FindProgram("gtlsserver");
  if (program.empty()) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is not installed";
  if (PickFreeUDPPort(tc.host) == 0) GTEST_SKIP() << tc.host << " is not usable here";

  TempDir dir;
  const std::string htdocs = dir.Path() + "/htdocs";
  ASSERT_EQ(mkdir(htdocs.c_str(), 0700), 0);
  const std::string file = PatternBody((1 << 20) + 123, 5);
  (void)dir.WriteFile("htdocs/file.txt", file);
  runningServer srv = startGtlsserver(program, dir, tc.host, htdocs, tc.serverArgs);
  ASSERT_NE(srv.port, 0) << "gtlsserver did not start";

  ConnTraces traces;
  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  conf.MaxIdleTimeout = 10s;
  conf.Versions = tc.versions;
  conf.Tracer = [&](const utils::Context&, bool, const protocol::ConnectionID& id) { return traces.Add(id); };
  handshake::TLSConfig tls;
  tls.RootCAs = LoopbackCert().Pool;
  tls.NextProtos = {"h3"};
  const std::string authority = hostPort(tc.host, srv.port);
  auto conn = DialAddr(Within(10s), authority, &tls, &conf);
  ASSERT_TRUE(conn) << conn.error() << "\n" << srv.peer->Output();
  const quic::ConnectionState state = (*conn)->ConnectionState();
  EXPECT_EQ(state.Version, protocol::Version1);
  EXPECT_EQ(state.TLS.NegotiatedProtocol, "h3");
  EXPECT_TRUE(state.TLS.HandshakeComplete);

  auto stream = (*conn)->OpenStreamSync(Within(10s));
  ASSERT_TRUE(stream) << stream.error();
  std::vector<uint8_t> request;
  h3::AppendFrame(request, h3::FrameHeaders, h3::GetRequest(authority, "/file.txt"));
  ASSERT_FALSE(WriteAll(**stream, request, true));
  utils::Error readErr;
  const std::vector<uint8_t> response = ReadAll(**stream, readErr);
  ASSERT_FALSE(readErr) << readErr << "\n" << srv.peer->Output();
  const auto frames = h3::ParseFrames(response);
  ASSERT_TRUE(frames.has_value()) << "the response ends inside a frame";
  ASSERT_FALSE(frames->empty());
  ASSERT_EQ(frames->front().Type, h3::FrameHeaders);
  EXPECT_EQ(h3::StatusOf(frames->front().Payload), "200");
  const std::vector<uint8_t> got = h3::JoinData(*frames);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin(), file.end()))
      << "response body: " << got.size() << " bytes, want " << file.size();

  // The server's control stream and its two QPACK streams arrived.
  ASSERT_GE(traces.Size(), 1u);
  const testing::EventRecorder& events = traces.At(traces.Size() - 1);
  EXPECT_GE(ReceivedStreamIDs(events, isServerUniStream).size(), 3u);

  size_t retries = 0;
  for (const qlog::PacketReceived* ev : events.Events<qlog::PacketReceived>()) {
    retries += ev->Header.PacketType == qlog::PacketTypeRetry;
  }
  EXPECT_EQ(retries, tc.expectRetry ? 1u : 0u);
  // The download is long enough for us to update our keys; the server
  // must follow.
  EXPECT_TRUE(PeerFollowedOurKeyUpdate(events));
  if (tc.expectVersionNegotiation) {
    // The first connection got the server's list and gave way to a second.
    ASSERT_EQ(traces.Size(), 2u);
    const auto vn = traces.At(0).Events<qlog::VersionNegotiationReceived>();
    ASSERT_EQ(vn.size(), 1u);
    EXPECT_TRUE(std::find(vn[0]->SupportedVersions.begin(), vn[0]->SupportedVersions.end(), protocol::Version1) !=
                vn[0]->SupportedVersions.end());
  } else {
    EXPECT_EQ(traces.Size(), 1u);
  }

  // A clean close, which the server receives.
  EXPECT_FALSE((*conn)->CloseWithError(h3::NoError, ""));
  if (!tc.lossy) {
    EXPECT_TRUE(srv.peer->WaitForOutput("CONNECTION_CLOSE(0x1d)", 5s)) << srv.peer->Output();
  }
  EXPECT_TRUE(srv.peer->Running()) << srv.peer->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Gtlsserver, ClientInterop,
    ::testing::Values(clientCase{.name = "IPv4", .host = "127.0.0.1"}, clientCase{.name = "IPv6", .host = "::1"},
                      clientCase{.name = "Retry", .host = "127.0.0.1", .serverArgs = {"-V"}, .expectRetry = true},
                      clientCase{.name = "VersionNegotiation",
                                 .host = "127.0.0.1",
                                 .versions = {protocol::Version2, protocol::Version1},
                                 .expectVersionNegotiation = true},
                      // A short first RTT estimate keeps the peer's probe backoff short
                      // when its first packets are lost.
                      clientCase{.name = "LossyPeer",
                                 .host = "127.0.0.1",
                                 .serverArgs = {"-t", "0.1", "-r", "0.1", "--initial-rtt=50ms"},
                                 .lossy = true}),
    [](const ::testing::TestParamInfo<clientCase>& info) { return std::string(info.param.name); });

// A DATA frame before any HEADERS on a request stream breaks HTTP/3 (RFC
// 9114 section 4.1): the server closes the connection with an HTTP/3
// application error, which our connection reports as the peer's.
TEST(ClientInterop, RequestThatBreaksHTTP3EndsInAnApplicationClose) {
  const std::string program = FindProgram("gtlsserver");
  if (program.empty()) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is not installed";

  TempDir dir;
  const std::string htdocs = dir.Path() + "/htdocs";
  ASSERT_EQ(mkdir(htdocs.c_str(), 0700), 0);
  runningServer srv = startGtlsserver(program, dir, "127.0.0.1", htdocs, {});
  ASSERT_NE(srv.port, 0) << "gtlsserver did not start";

  handshake::TLSConfig tls;
  tls.RootCAs = LoopbackCert().Pool;
  tls.NextProtos = {"h3"};
  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  conf.MaxIdleTimeout = 10s;
  auto conn = DialAddr(Within(10s), hostPort("127.0.0.1", srv.port), &tls, &conf);
  ASSERT_TRUE(conn) << conn.error() << "\n" << srv.peer->Output();
  auto stream = (*conn)->OpenStreamSync(Within(10s));
  ASSERT_TRUE(stream) << stream.error();
  std::vector<uint8_t> bad;
  const uint8_t text[] = {'n', 'o', 't', ' ', 'h', '3'};
  h3::AppendFrame(bad, h3::FrameData, text);
  ASSERT_FALSE(WriteAll(**stream, bad, true));

  ASSERT_TRUE((*conn)->Context().WaitUntil(monotime::Now() + 10s)) << "the connection did not end";
  const utils::Error cause = (*conn)->Context().Cause();
  const auto* appErr = cause.As<qerr::ApplicationError>();
  ASSERT_NE(appErr, nullptr) << cause;
  EXPECT_TRUE(appErr->Remote);
  EXPECT_GE(appErr->ErrorCode, h3::NoError) << cause;
  EXPECT_LE(appErr->ErrorCode, h3::LastErrorCode) << cause;
  // The stream learns it too.
  utils::Error readErr;
  (void)ReadAll(**stream, readErr);
  EXPECT_TRUE(readErr);
  // Closing an ended connection reports nothing new and does not hang.
  (void)(*conn)->CloseWithError(0, "");
}


// A session ticket from gtlsserver's first connection resumes the second:
// the second handshake is a resumption and the request still works.
TEST(ClientInterop, ResumesASessionWithGtlsserver) {
  const std::string program = FindProgram("gtlsserver");
  if (program.empty()) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is not installed";

  TempDir dir;
  const std::string htdocs = dir.Path() + "/htdocs";
  ASSERT_EQ(mkdir(htdocs.c_str(), 0700), 0);
  const std::string file = PatternBody(20000, 9);
  (void)dir.WriteFile("htdocs/file.txt", file);
  runningServer srv = startGtlsserver(program, dir, "127.0.0.1", htdocs, {});
  ASSERT_NE(srv.port, 0) << "gtlsserver did not start";

  handshake::TLSConfig tls;
  tls.RootCAs = LoopbackCert().Pool;
  tls.NextProtos = {"h3"};
  tls.ClientSessionCache = handshake::NewLRUClientSessionCache(4);
  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  conf.MaxIdleTimeout = 10s;
  const std::string authority = hostPort("127.0.0.1", srv.port);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connection" : "second connection");
    auto conn = DialAddr(Within(10s), authority, &tls, &conf);
    ASSERT_TRUE(conn) << conn.error() << "\n" << srv.peer->Output();
    ASSERT_NO_FATAL_FAILURE(getFile(**conn, authority, "/file.txt", file, *srv.peer));
    // The ticket came with the first connection's 1-RTT data, which the
    // response has followed.
    EXPECT_EQ((*conn)->ConnectionState().TLS.DidResume, round == 1);
    EXPECT_FALSE((*conn)->CloseWithError(h3::NoError, ""));
  }
  EXPECT_TRUE(srv.peer->Running()) << srv.peer->Output();
}


// Version 2 (RFC 9369) end to end, when the installed server speaks it:
// offered alone, it must be the connection's version. A server that does
// not speak it answers with version negotiation, and the test is skipped.
TEST(ClientInterop, Version2WhenGtlsserverSpeaksIt) {
  const std::string program = FindProgram("gtlsserver");
  if (program.empty()) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is not installed";

  TempDir dir;
  const std::string htdocs = dir.Path() + "/htdocs";
  ASSERT_EQ(mkdir(htdocs.c_str(), 0700), 0);
  const std::string file = PatternBody(50000, 4);
  (void)dir.WriteFile("htdocs/file.txt", file);
  runningServer srv = startGtlsserver(program, dir, "127.0.0.1", htdocs, {});
  ASSERT_NE(srv.port, 0) << "gtlsserver did not start";

  handshake::TLSConfig tls;
  tls.RootCAs = LoopbackCert().Pool;
  tls.NextProtos = {"h3"};
  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  conf.MaxIdleTimeout = 10s;
  conf.Versions = {protocol::Version2};
  const std::string authority = hostPort("127.0.0.1", srv.port);
  auto conn = DialAddr(Within(10s), authority, &tls, &conf);
  if (!conn) {
    const auto* vn = conn.error().As<qerr::VersionNegotiationError>();
    ASSERT_NE(vn, nullptr) << conn.error() << "\n" << srv.peer->Output();
    EXPECT_TRUE(std::find(vn->Theirs.begin(), vn->Theirs.end(), protocol::Version2) == vn->Theirs.end())
        << "the server lists version 2 but refused it";
    GTEST_SKIP() << "the installed gtlsserver does not speak version 2: " << conn.error();
  }
  EXPECT_EQ((*conn)->ConnectionState().Version, protocol::Version2);
  ASSERT_NO_FATAL_FAILURE(getFile(**conn, authority, "/file.txt", file, *srv.peer));
  EXPECT_FALSE((*conn)->CloseWithError(h3::NoError, ""));
  EXPECT_TRUE(srv.peer->WaitForOutput("CONNECTION_CLOSE(0x1d)", 5s)) << srv.peer->Output();
}

}  // namespace
}  // namespace quic::interop
