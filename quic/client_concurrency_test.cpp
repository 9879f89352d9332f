// Dialing a real server over loopback UDP: the handshake, a stream both
// ways, certificate failures, timeouts, cancellation, version negotiation
// and the wait for stream credit.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/internal/qerr/errors.h"
#include "quic/qlog/event.h"
#include "quic/server.h"
#include "quic/udp_conn.h"
#include "testing/recorder.h"
#include "testing/test_certs.h"
#include "testing/stream_io.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// Both serverTLS and clientTLS offer this one protocol, so their handshakes have an ALPN value in
// common, and the first test checks that it was negotiated.
const char* const kALPN = "braidtrail";

// Each call starts a new time limit of d, counted from the call. Only the context is handed out,
// so callers get no means to cancel it early.
utils::Context within(monotime::Duration d) { return utils::WithTimeout(utils::Context::Background(), d).Ctx; }

// Counts the entries of /proc/self/fd, skipping "." and "..", or returns -1 when the directory
// can't be opened.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // The open directory stream has a descriptor of its own, which the listing includes. With 0, 1
  // and 2 open, the loop counts 4 and the result is 3.
  return n - 1;
}

// Waits (at most 5 s) for the descriptor count to come back to n.
bool descriptorsBackTo(int n) {
  // Polls because the socket is closed on the connection's own thread when its event loop ends,
  // which may be a little after a dial has failed or a handle was dropped. A single comparison
  // could come too early.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (openDescriptors() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

handshake::TLSConfig serverTLS(const testing::TestCertificate& cert = testing::LocalhostCert()) {
  handshake::TLSConfig t;
  t.Certificates = {cert.Cert};
  t.NextProtos = {kALPN};
  return t;
}

// ServerName stays empty here, so the dial checks the certificate against the host part of the
// dialed address unless a test sets a name.
handshake::TLSConfig clientTLS(std::shared_ptr<const handshake::CertPool> pool = testing::LocalhostCert().Pool) {
  handshake::TLSConfig t;
  t.RootCAs = std::move(pool);
  t.NextProtos = {kALPN};
  return t;
}

// A server on 127.0.0.1 with a port of the system's choice.
struct loopbackServer {
  // A constructor has no result to return, so a failed listen is recorded as a test failure and l
  // stays default-constructed.
  explicit loopbackServer(const handshake::TLSConfig& tls, const Config* conf = nullptr) {
    auto ln = ListenAddr("127.0.0.1:0", &tls, conf);
    if (!ln) {
      ADD_FAILURE() << ln.error();
      return;
    }
    l = std::move(*ln);
  }
  ~loopbackServer() { (void)l.Close(); }
  std::string addr() const { return l.Addr().String(); }

  Listener l;
};

// A local UDP port on which nothing listens.
std::string closedPort() {
  // Port 0 lets the system choose a port. Its number is read while the socket is still open, and
  // the close then leaves that port without a listener.
  auto sock = ListenUDP(*utils::NetAddr::ParseUDP("127.0.0.1:0"));
  EXPECT_TRUE(sock);
  const std::string a = (*sock)->LocalAddr().String();
  (void)(*sock)->Close();
  return a;
}

TEST(DialLoopback, HandshakeAndAStreamBothWays) {
  loopbackServer srv(serverTLS());
  // Taken after the server has started, so that the server's own descriptors are part of the
  // baseline and only the dial's socket can make a difference.
  const int before = openDescriptors();

  std::vector<uint8_t> data(50000);
  // The step of 7 is odd, so the pattern takes all 256 byte values before it repeats: 3, 10, 17
  // and so on, with 255 at i = 36 followed by 6. Lost or swapped bytes therefore show up in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);

  // The server echoes one stream back.
  utils::Error serverErr;
  // The server side needs its own thread because this one blocks in DialAddr and in the stream
  // calls. The thread reports through serverErr, which is read only after the join.
  std::thread echo([&] {
    auto sc = srv.l.Accept(within(10s));
    if (!sc) {
      serverErr = sc.error();
      return;
    }
    auto ss = (*sc)->AcceptStream(within(10s));
    if (!ss) {
      serverErr = ss.error();
      return;
    }
    // Reads up to the end of the stream, so the echo starts only after the client has closed its
    // sending side.
    std::vector<uint8_t> got = testing::ReadAll(**ss, serverErr);
    (void)(*ss)->SetWriteDeadline(std::chrono::system_clock::now() + 10s);
    if (IOResult r = (*ss)->Write(got); r.Err) serverErr = r.Err;
    (void)(*ss)->Close();
    // Waits for the client's close.
    (*sc)->Context().Wait();
  });

  handshake::TLSConfig tls = clientTLS();
  auto c = DialAddr(within(10s), srv.addr(), &tls, nullptr);
  ASSERT_TRUE(c) << c.error();
  // DialAddr returns only once the handshake has completed, so this must hold at once, without a
  // wait.
  EXPECT_TRUE((*c)->HandshakeComplete().IsSet());
  const ConnectionState st = (*c)->ConnectionState();
  EXPECT_EQ(st.TLS.NegotiatedProtocol, kALPN);
  EXPECT_EQ(st.Version, protocol::Version1);
  EXPECT_EQ((*c)->RemoteAddr().String(), srv.addr());

  auto s = (*c)->OpenStreamSync(within(10s));
  ASSERT_TRUE(s) << s.error();
  (void)(*s)->SetWriteDeadline(std::chrono::system_clock::now() + 10s);
  IOResult wr = (*s)->Write(data);
  ASSERT_FALSE(wr.Err) << wr.Err;
  // Ends only the client's sending direction; the echo can still be read. Without this the
  // server's ReadAll would go on waiting for the end of the stream.
  ASSERT_FALSE((*s)->Close());
  utils::Error readErr;
  EXPECT_EQ(testing::ReadAll(**s, readErr), data);
  EXPECT_FALSE(readErr) << readErr;

  // The close also ends the server connection's context, which the echo thread is waiting for; the
  // join below depends on it.
  EXPECT_FALSE((*c)->CloseWithError(0, ""));
  echo.join();
  EXPECT_FALSE(serverErr) << serverErr;
  // The last handle gone, the dial's socket is closed.
  c = utils::Failure(utils::NewError("dropped"));
  EXPECT_TRUE(descriptorsBackTo(before)) << openDescriptors() << " open, " << before << " before";
}

// An IPv6 server: the dial binds an IPv6 socket and checks the certificate
// against the address itself.
TEST(DialLoopback, IPv6ServerByAddress) {
  const testing::TestCertificate cert = testing::MakeSelfSignedCert({"::1"});
  handshake::TLSConfig stls = serverTLS(cert);
  auto l = ListenAddr("[::1]:0", &stls, nullptr);
  // A machine without IPv6 loopback can't run this test, so a failed listen skips it instead of
  // failing it.
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error();
  handshake::TLSConfig tls = clientTLS(cert.Pool);
  // The dialed text has the form "[::1]:port". The brackets are removed for the server name, which
  // leaves "::1", the name in the certificate.
  auto c = DialAddr(within(10s), l->Addr().String(), &tls, nullptr);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE((*c)->LocalAddr().IP().Is6()) << (*c)->LocalAddr();
  EXPECT_FALSE((*c)->CloseWithError(0, ""));
  (void)l->Close();
}

// The client verifies the server's certificate against its trust anchors
// and the dialed host; a failure is the crypto error of bad_certificate.
TEST(DialLoopback, CertificateVerificationFailures) {
  const testing::TestCertificate other = testing::MakeSelfSignedCert({"other.example"});
  const testing::TestCertificate stranger = testing::MakeSelfSignedCert({"127.0.0.1"});
  // Each case breaks one condition. In the first, the trusted pool belongs to another certificate,
  // although that one also names 127.0.0.1. In the second, the certificate is trusted but names
  // other.example, not the dialed address. In the third, the preset name takes the place of the
  // dialed host and is not covered.
  struct Case {
    const char* name;
    const testing::TestCertificate* serverCert;
    std::shared_ptr<const handshake::CertPool> trusted;
    const char* serverName;
  } cases[] = {
      {"untrusted certificate", &testing::LocalhostCert(), stranger.Pool, ""},
      {"certificate for another name", &other, other.Pool, ""},
      {"preset server name it does not cover", &testing::LocalhostCert(), testing::LocalhostCert().Pool,
       "example.com"},
  };
  for (const Case& c : cases) {
    loopbackServer srv(serverTLS(*c.serverCert));
    const int before = openDescriptors();
    handshake::TLSConfig tls = clientTLS(c.trusted);
    tls.ServerName = c.serverName;
    auto conn = DialAddr(within(10s), srv.addr(), &tls, nullptr);
    ASSERT_FALSE(conn) << c.name;
    const auto* te = conn.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << c.name << ": " << conn.error();
    // The code is 0x100 plus the TLS alert number: bad_certificate is alert 42, or 0x2a, which
    // gives 0x12a.
    EXPECT_EQ(te->ErrorCode, 0x12au) << c.name;  // bad_certificate
    // The client raised the error itself while checking the certificate; it did not receive it
    // from the server.
    EXPECT_FALSE(te->Remote) << c.name;
    EXPECT_TRUE(descriptorsBackTo(before)) << c.name;
  }
}

// Nothing answers: the handshake idle timeout ends the dial.
TEST(DialLoopback, NoAnswerEndsAfterTheHandshakeIdleTimeout) {
  const int before = openDescriptors();
  handshake::TLSConfig tls = clientTLS();
  Config conf;
  // Far below the 10 s of the context, so the error tells which limit ended the dial: the idle
  // timeout and not the context's deadline.
  conf.HandshakeIdleTimeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto c = DialAddr(within(10s), closedPort(), &tls, &conf);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Timeout()) << c.error();
  EXPECT_TRUE(utils::Is(c.error(), qerr::ErrIdleTimeout())) << c.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(descriptorsBackTo(before));
}

TEST(DialLoopback, CancellationEndsTheDialWithItsCause) {
  handshake::TLSConfig tls = clientTLS();
  const utils::Error cause = utils::NewError("given up");
  // The first round cancels by hand with a cause of its own, the second lets a deadline pass. The
  // dial must return the matching error in both.
  for (bool deadline : {false, true}) {
    const int before = openDescriptors();
    utils::CancelContext cc = deadline ? utils::WithTimeout(utils::Context::Background(), 200ms)
                                       : utils::WithCancel(utils::Context::Background());
    std::thread canceller;
    if (!deadline) {
      // DialAddr blocks this thread, so the cancel has to come from another. The lambda holds cc
      // by reference, and the join after the dial keeps cc alive for as long as the thread uses
      // it.
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        cc.Cancel(cause);
      });
    }
    auto c = DialAddr(cc.Ctx, closedPort(), &tls, nullptr);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(c);
    if (deadline) {
      EXPECT_TRUE(utils::Is(c.error(), utils::ErrDeadlineExceeded())) << c.error();
    } else {
      EXPECT_TRUE(utils::Is(c.error(), cause)) << c.error();
    }
    EXPECT_TRUE(descriptorsBackTo(before)) << "deadline=" << deadline;
  }
}

// A trace that keeps the events of one connection.
class recordingTrace final : public qlogwriter::Trace {
 public:
  // Hands out the same recorder on each call, so that all producers of a connection write to one
  // list.
  std::shared_ptr<qlogwriter::Recorder> AddProducer() override { return rec; }
  bool SupportsSchemas(std::string_view) const override { return true; }

  std::shared_ptr<testing::EventRecorder> rec = std::make_shared<testing::EventRecorder>();
};

// The server speaks only version 2: the client's version-1 Initial gets a
// version negotiation packet, and the dial goes on with a second connection.
TEST(DialLoopback, VersionNegotiationRecreatesTheConnection) {
  Config sconf;
  sconf.Versions = {protocol::Version2};
  loopbackServer srv(serverTLS(), &sconf);

  // Guards traces: the tracer callback appends under it, and the checks after the dial read under
  // it.
  std::mutex mu;
  std::vector<std::pair<protocol::ConnectionID, std::shared_ptr<recordingTrace>>> traces;
  Config conf;
  // Runs once for each connection the dial builds, so a dial with version negotiation leaves two
  // entries, in the order of the attempts.
  conf.Tracer = [&](const utils::Context&, bool isClient, const protocol::ConnectionID& id) {
    EXPECT_TRUE(isClient);
    auto t = std::make_shared<recordingTrace>();
    std::lock_guard<std::mutex> lock(mu);
    traces.emplace_back(id, t);
    return t;
  };
  handshake::TLSConfig tls = clientTLS();
  auto c = DialAddr(within(10s), srv.addr(), &tls, &conf);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->ConnectionState().Version, protocol::Version2);

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(traces.size(), 2u);
  // The second connection must have drawn new connection IDs instead of taking over those of the
  // first.
  EXPECT_NE(traces[0].first, traces[1].first);
  // Collects the numbers of the Initial packets sent, in sending order, so front() is the first
  // one and back() the last.
  auto initialPNs = [](const recordingTrace& t) {
    std::vector<protocol::PacketNumber> pns;
    for (const auto* ev : t.rec->Events<qlog::PacketSent>()) {
      if (ev->Header.PacketType == qlog::PacketTypeInitial) pns.push_back(ev->Header.PacketNumber);
    }
    return pns;
  };
  const std::vector<protocol::PacketNumber> first = initialPNs(*traces[0].second);
  const std::vector<protocol::PacketNumber> second = initialPNs(*traces[1].second);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Packet numbers go on across the two connections. If the first attempt sent Initials 0 and 1,
  // the second has to start at 2 or higher.
  EXPECT_GT(second.front(), first.back());
  EXPECT_FALSE((*c)->CloseWithError(0, ""));
}

// With credit for one stream, a second OpenStreamSync waits until the
// server's MAX_STREAMS after the first stream has ended on both sides.
TEST(DialLoopback, OpenStreamSyncWaitsForStreamCredit) {
  Config sconf;
  sconf.MaxIncomingStreams = 1;
  loopbackServer srv(serverTLS(), &sconf);
  handshake::TLSConfig tls = clientTLS();
  auto c = DialAddr(within(10s), srv.addr(), &tls, nullptr);
  ASSERT_TRUE(c) << c.error();
  auto sc = srv.l.Accept(within(10s));
  ASSERT_TRUE(sc) << sc.error();

  auto s1 = (*c)->OpenStreamSync(within(10s));
  ASSERT_TRUE(s1) << s1.error();
  // s1 has used up the only credit, so this call can end only by its own 200 ms deadline.
  auto blocked = (*c)->OpenStreamSync(within(200ms));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(utils::Is(blocked.error(), utils::ErrDeadlineExceeded())) << blocked.error();

  std::thread opener;
  // The placeholder error is replaced by the opener thread; s2 is read only after the join.
  utils::Result<std::shared_ptr<Stream>> s2 = utils::Failure(utils::NewError("not opened"));
  // Waits for credit on a second thread while this one plays both ends of the first stream and
  // brings it to its end.
  opener = std::thread([&] { s2 = (*c)->OpenStreamSync(within(10s)); });

  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE((*s1)->Write(hello).Err);
  ASSERT_FALSE((*s1)->Close());
  auto ss = (*sc)->AcceptStream(within(10s));
  ASSERT_TRUE(ss) << ss.error();
  utils::Error err;
  EXPECT_EQ(testing::ReadAll(**ss, err).size(), 2u);
  // Closes the server's sending side without writing, so the client reads an empty stream. Both
  // directions have to end before the server grants new credit.
  ASSERT_FALSE((*ss)->Close());
  EXPECT_TRUE(testing::ReadAll(**s1, err).empty());
  EXPECT_FALSE(err) << err;

  opener.join();
  ASSERT_TRUE(s2) << s2.error();
  // New credit allows another stream; it does not make the ID of the ended one usable again.
  EXPECT_NE((*s2)->StreamID(), (*s1)->StreamID());
  EXPECT_FALSE((*c)->CloseWithError(0, ""));
}

}  // namespace
}  // namespace quic
