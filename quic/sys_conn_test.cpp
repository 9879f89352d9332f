/*
 * Checks how wrapConn prepares a socket: which options it sets on the descriptor, which
 * capabilities it reports, and how a failure to enlarge the buffers comes back as an error, a log
 * line or a warning on standard error. Real loopback sockets are used as they are, or behind thin
 * wrappers and scripted sockets that take abilities away or make calls fail, which steers wrapConn
 * to an oobConn, a basicConn or an error. The buffer warning depends on process-wide guards, so
 * the tests that count it run their body in a child process.
 */
#include "quic/sys_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quic/socket_test_util.h"
#include "quic/internal/utils/text.h"
#include "quic/sys_conn_oob.h"

namespace quic {
namespace {

using std::chrono::system_clock;

// Reads one integer socket option through Control. The result stays -1 when getsockopt fails, a
// value that none of the callers expects, so the caller's comparison fails as well.
int intOption(UDPConn& c, int level, int option) {
  int v = -1;
  EXPECT_FALSE(c.Control([&](int fd) {
    socklen_t len = sizeof(v);
    EXPECT_EQ(::getsockopt(fd, level, option, &v, &len), 0) << level << "/" << option;
  }));
  return v;
}

struct wrapCase {
  const char* name;
  const char* addr;
  bool ipv6;
  // Set only together with ipv6. Such a socket must carry the IPv4 options as well as the IPv6
  // ones, so both blocks of the test run for it.
  bool dualStack;
  bool packetInfo;  // bound to the any-address
};

class WrapUDPSocket : public ::testing::TestWithParam<wrapCase> {};

// The options are read back from the original socket, not from the wrapper, since both stand for
// the same descriptor.
TEST_P(WrapUDPSocket, SetsOptionsAndCapabilities) {
  const wrapCase& tc = GetParam();
  auto sock = listenUDPForTest(tc.addr);
  ASSERT_TRUE(sock);
  auto wrapped = wrapConn(sock);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error();
  ASSERT_NE(dynamic_cast<oobConn*>(wrapped->get()), nullptr);
  const connCapabilities cap = (*wrapped)->capabilities();
  EXPECT_TRUE(cap.DF);
  // The expectation follows the environment of the test run, so the test also holds when the
  // switch is set from outside.
  EXPECT_EQ(cap.ECN, !utils::EnvSwitch("PLEXORA_DISABLE_ECN"));
  EXPECT_EQ((*wrapped)->LocalAddr(), sock->LocalAddr());

  // "IPv4" and "IPv4Any" enter only this block, "IPv6" only the next one, and "DualStack" both.
  if (!tc.ipv6 || tc.dualStack) {
    EXPECT_EQ(intOption(*sock, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
    EXPECT_EQ(intOption(*sock, IPPROTO_IP, IP_RECVTOS), 1);
    // A socket bound to one address already knows where its packets arrive. Only one bound to the
    // any-address needs the kernel to report the local address of each packet.
    EXPECT_EQ(intOption(*sock, IPPROTO_IP, IP_PKTINFO), tc.packetInfo ? 1 : 0);
  }
  if (tc.ipv6) {
    EXPECT_EQ(intOption(*sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_PROBE);
    EXPECT_EQ(intOption(*sock, IPPROTO_IPV6, IPV6_DONTFRAG), 1);
    EXPECT_EQ(intOption(*sock, IPPROTO_IPV6, IPV6_RECVTCLASS), 1);
    EXPECT_EQ(intOption(*sock, IPPROTO_IPV6, IPV6_RECVPKTINFO), tc.packetInfo ? 1 : 0);
  }
}

// Port 0 lets the kernel pick a free port, so the cases cannot collide with each other or with
// other programs. The last argument names each case after its first field, so a failure reads as
// ".../DualStack" and not as an index.
INSTANTIATE_TEST_SUITE_P(Sockets, WrapUDPSocket,
                         ::testing::Values(wrapCase{"IPv4", "127.0.0.1:0", false, false, false},
                                           wrapCase{"IPv4Any", "0.0.0.0:0", false, false, true},
                                           wrapCase{"IPv6", "[::1]:0", true, false, false},
                                           wrapCase{"DualStack", "[::]:0", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// PLEXORA_DISABLE_ECN is set only by a true boolean, and read when a socket
// is wrapped.
TEST(WrapConn, DisableECNSwitch) {
  const char* old = std::getenv("PLEXORA_DISABLE_ECN");
  // The value is copied because the pointer from getenv may become invalid once setenv or unsetenv
  // runs below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const struct {
    const char* value;  // null: unset
    bool ecn;
  } cases[] = {{nullptr, true}, {"true", false}, {"1", false}, {"True", false}, {"yes", true}, {"0", true}, {"", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value ? tc.value : "(unset)");
    if (tc.value) {
      ::setenv("PLEXORA_DISABLE_ECN", tc.value, 1);
    } else {
      ::unsetenv("PLEXORA_DISABLE_ECN");
    }
    // A new socket is wrapped for each case, as the switch has no effect on one that is already
    // wrapped.
    auto sock = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(sock);
    auto c = wrapConn(sock);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->capabilities().ECN, tc.ecn);
  }
  // An unset variable and an empty one are kept apart: nullopt leads to unsetenv, while a saved
  // empty string is set again as empty.
  if (saved) {
    ::setenv("PLEXORA_DISABLE_ECN", saved->c_str(), 1);
  } else {
    ::unsetenv("PLEXORA_DISABLE_ECN");
  }
}

// Log sink for NewLogger. The context pointer must be the vector of lines and must outlive the
// logger; each line is copied because the view need not last beyond the call.
void capture(void* ctx, std::string_view line) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); }

bool anyContains(const std::vector<std::string>& lines, const std::string& s) {
  for (const std::string& l : lines) {
    if (l.find(s) != std::string::npos) return true;
  }
  return false;
}

TEST(SetBuffers, RealSocket) {
  // Whether the kernel grants 7 MiB depends on its limits and on privilege;
  // the outcome and the size must agree, and a granted size stays.
  const struct {
    const char* name;
    // Function pointers let the receive and the send buffer go through exactly the same checks.
    utils::Error (*set)(PacketConn&, const utils::Logger&);
    utils::Result<int> (*inspect)(int);
  } kinds[] = {{"receive", setReceiveBuffer, inspectReadBuffer}, {"send", setSendBuffer, inspectWriteBuffer}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto sock = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(sock);
    std::vector<std::string> lines;
    auto logger = utils::NewLogger(utils::LogLevelDebug, "", capture, &lines);
    utils::Error err = k.set(*sock, *logger);
    int size = 0;
    // The size comes from the kernel and not from the setter, so the outcome reported by the
    // setter is checked against an independent reading.
    ASSERT_FALSE(sock->Control([&](int fd) { size = k.inspect(fd).value(); }));
    if (err) {
      EXPECT_LT(size, protocol::DesiredReceiveBufferSize);
      const std::string want = std::string("failed to sufficiently increase ") + k.name + " buffer size (was: ";
      // With a start position of 0, rfind can match only at the front, so this is a prefix test.
      // The sizes that follow in the message depend on the machine and are left open.
      EXPECT_EQ(err.Text().rfind(want, 0), 0u) << err;
      continue;
    }
    // Not an equality, because the kernel may report more than was asked for; Linux doubles the
    // requested value.
    EXPECT_GE(size, protocol::DesiredReceiveBufferSize);
    EXPECT_TRUE(anyContains(lines, utils::Sprintf("Increased %s buffer size to %d kiB", k.name, size / 1024)));
    // Dropping the first call's lines makes sure that the next search sees only what the second
    // call logs. That call finds a large enough buffer and must report it without an error; 7168
    // kiB is 7340032 / 1024.
    lines.clear();
    EXPECT_FALSE(k.set(*sock, *logger));
    EXPECT_TRUE(anyContains(
        lines, utils::Sprintf("Conn has %s buffer of %d kiB (wanted: at least 7168 kiB)", k.name, size / 1024)));
  }
}

// A packet socket that is not a UDP socket, over a real one.
class plainSocket : public PacketConn {
 public:
  // Only the PacketConn calls are forwarded. The descriptor and the buffer setters of the real
  // socket stay hidden, which is what makes this a non-UDP socket to the code under test.
  explicit plainSocket(std::shared_ptr<UDPConn> real) : real_(std::move(real)) {}
  utils::Error Close() override { return real_->Close(); }
  utils::NetAddr LocalAddr() const override { return real_->LocalAddr(); }
  ReadFromResult ReadFrom(std::span<uint8_t> p) override { return real_->ReadFrom(p); }
  WriteResult WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override {
    return real_->WriteTo(p, addr);
  }
  utils::Error SetDeadline(system_clock::time_point t) override { return real_->SetDeadline(t); }
  utils::Error SetReadDeadline(system_clock::time_point t) override { return real_->SetReadDeadline(t); }
  utils::Error SetWriteDeadline(system_clock::time_point t) override { return real_->SetWriteDeadline(t); }
  UDPConn& Real() { return *real_; }

 private:
  // Shared, as a test may keep its own pointer to the same socket, for instance to ask for its
  // address.
  std::shared_ptr<UDPConn> real_;
};

// One that offers its descriptor too.
class plainSocketWithDescriptor final : public plainSocket, public syscallConn {
 public:
  using plainSocket::plainSocket;
  utils::Error Control(const std::function<void(int fd)>& f) override { return Real().Control(f); }
};

// One whose buffer calls fail as on a closed socket.
class closedBufferSocket final : public plainSocket, public readBufferSetter, public writeBufferSetter {
 public:
  using plainSocket::plainSocket;
  utils::Error SetReadBuffer(int) override { return utils::ErrNetClosed(); }
  utils::Error SetWriteBuffer(int) override { return utils::ErrNetClosed(); }
};

TEST(SetBuffers, Failures) {
  auto logger = utils::NewLogger(utils::LogLevelNothing);
  plainSocket plain(listenUDPForTest("127.0.0.1:0"));
  utils::Error err = setReceiveBuffer(plain, *logger);
  EXPECT_EQ(err.Text(), "socket does not allow setting the receive buffer size: not a UDP socket");
  err = setSendBuffer(plain, *logger);
  EXPECT_EQ(err.Text(), "socket does not allow setting the send buffer size: not a UDP socket");

  // Without a descriptor the size is set and nothing is read back.
  scriptedUDPSocket noFd(nullptr, *utils::NetAddr::ParseUDP("127.0.0.1:1"));
  std::vector<int> asked;
  const utils::Error refused = utils::NewError("refused");
  // Both hooks append to the same list, so the final comparison covers the requested sizes, their
  // number and their order.
  noFd.onSetReadBuffer = [&](int n) {
    asked.push_back(n);
    return refused;
  };
  noFd.onSetWriteBuffer = [&](int n) {
    asked.push_back(n);
    return utils::Error();
  };
  // The setter's error must come back unchanged, not wrapped in a message of its own.
  EXPECT_EQ(setReceiveBuffer(noFd, *logger), refused);
  EXPECT_FALSE(setSendBuffer(noFd, *logger));
  // 7340032 is 7 * 1024 * 1024, asked for once per buffer, even when the request is refused.
  EXPECT_EQ(asked, (std::vector<int>{7340032, 7340032}));

  // A descriptor whose size cannot be read.
  scriptedUDPSocket badFd(nullptr, *utils::NetAddr::ParseUDP("127.0.0.1:1"));
  badFd.onSetReadBuffer = [](int) { return utils::Error(); };
  // Control itself reports success, so the expected error can come only from getsockopt on the
  // invalid descriptor -1, which gives EBADF.
  badFd.onControl = [](const std::function<void(int)>& f) {
    f(-1);
    return utils::Error();
  };
  err = setReceiveBuffer(badFd, *logger);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to determine receive buffer size: getsockopt: ", 0), 0u) << err;
  EXPECT_TRUE(IsErrno(err, EBADF));  // the cause is kept
}

// Runs `body` in a fresh process, so that the process-wide once-guards are
// unused, with its standard error captured; the process succeeds when
// `check` accepts the captured lines.
void inFreshProcess(const std::function<void()>& body, const std::function<bool(const std::string&)>& check) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit
  // guards that earlier tests in this process have already used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child points descriptor 2 at a temporary file, runs the body, restores the descriptor and
  // only then reads the file back. It exits with 0 when the lines are accepted, with 1 when they
  // are not, and with 2 when a body could not wrap its socket. The empty pattern accepts any
  // standard error of the child.
  EXPECT_EXIT(
      {
        std::FILE* tmp = std::tmpfile();
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(tmp), STDERR_FILENO);
        body();
        ::dup2(saved, STDERR_FILENO);
        std::string out;
        std::rewind(tmp);
        char buf[512];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), tmp)) > 0;) out.append(buf, n);
        if (!check(out)) {
          // Standard error is the real one again here, so the captured text shows up in the report
          // of the failed test.
          std::fprintf(stderr, "unexpected standard error:\n%s\n", out.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t countOf(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// Both buffers fail for a socket that is not a UDP socket.
void wrapPlainSocket() {
  auto c = wrapConn(std::make_shared<plainSocket>(listenUDPForTest("127.0.0.1:0")));
  // Runs in the child process, so this ends only the child. The code differs from 1, which stands
  // for unexpected output.
  if (!c) std::_Exit(2);
}

const char* const receiveWarning =
    "socket does not allow setting the receive buffer size: not a UDP socket. See the section \"UDP buffer sizes\" of "
    "plexora's README.md for details.\n";

// The text ". See " stands for a warning about either buffer, and receiveWarning for the receive
// buffer alone. Both counts being 1 after two wraps means that the receive buffer warned once and
// the send buffer not at all.
TEST(BufferWarningDeathTest, OncePerProcessForBothBuffers) {
  inFreshProcess(
      [] {
        ::unsetenv("PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING");
        wrapPlainSocket();
        wrapPlainSocket();
      },
      [](const std::string& out) { return countOf(out, ". See ") == 1 && countOf(out, receiveWarning) == 1; });
}

TEST(BufferWarningDeathTest, SwitchSilencesTheProcessForGood) {
  inFreshProcess(
      [] {
        ::setenv("PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING", "true", 1);
        wrapPlainSocket();
        ::unsetenv("PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING");
        // Still silent without the switch: the first wrap used up the guard although it printed
        // nothing.
        wrapPlainSocket();
      },
      [](const std::string& out) { return countOf(out, ". See ") == 0; });
}

TEST(BufferWarningDeathTest, SwitchNeedsATrueBoolean) {
  inFreshProcess(
      [] {
        ::setenv("PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING", "yes", 1);
        wrapPlainSocket();
      },
      [](const std::string& out) { return countOf(out, receiveWarning) == 1; });
}

TEST(BufferWarningDeathTest, ClosedSocketIsNoSizingProblem) {
  inFreshProcess(
      [] {
        ::unsetenv("PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING");
        // Both buffer calls fail here, but with a closed-socket error, which must neither print a
        // warning nor use up the guard.
        auto c = wrapConn(std::make_shared<closedBufferSocket>(listenUDPForTest("127.0.0.1:0")));
        if (!c) std::_Exit(2);
        wrapPlainSocket();  // the guard was not used up
      },
      [](const std::string& out) { return countOf(out, ". See ") == 1 && countOf(out, receiveWarning) == 1; });
}

TEST(BasicConn, PlainPacketSocket) {
  // Declared outside the inner block, so that the connection and the packets read from it are gone
  // before Verify looks for leaks.
  bufferLeakCheck leaks;
  {
    auto real = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(real);
    auto wrapped = wrapConn(std::make_shared<plainSocket>(real));
    ASSERT_TRUE(wrapped.has_value());
    rawConn& c = **wrapped;
    ASSERT_NE(dynamic_cast<basicConn*>(&c), nullptr);
    const connCapabilities cap = c.capabilities();
    EXPECT_FALSE(cap.DF);
    EXPECT_FALSE(cap.GSO);
    EXPECT_FALSE(cap.ECN);

    // Packet-info bytes are ignored: a foreign source would be refused.
    const controlMessages foreign = packetInfo{utils::IPAddr::V4(192, 0, 2, 7), 0}.OOB();
    const std::vector<uint8_t> msg = {0x40, 1, 2};
    // The socket sends to its own address, so the next ReadPacket on the same connection receives
    // the message.
    WriteResult w = c.WritePacket(msg, real->LocalAddr(), foreign.Bytes(), 0, protocol::ECNUnsupported);
    ASSERT_FALSE(w.err) << w.err;
    readPacketResult r = c.ReadPacket();
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(std::vector<uint8_t>(r.packet.data.begin(), r.packet.data.end()), msg);
    EXPECT_EQ(r.packet.ecn, protocol::ECNUnsupported);
    EXPECT_FALSE(r.packet.info.addr.IsSet());
    EXPECT_EQ(r.packet.remoteAddr, real->LocalAddr());

    // The only packet has been read and the deadline has passed, so the read times out at once; it
    // must not hand out a buffer with the error.
    ASSERT_FALSE(c.SetReadDeadline(system_clock::now()));
    r = c.ReadPacket();
    EXPECT_EQ(r.err, ErrIOTimeout());
    EXPECT_FALSE(r.packet.buffer);
  }
  leaks.Verify();
}

TEST(BasicConn, DescriptorGivesDF) {
  auto wrapped = wrapConn(std::make_shared<plainSocketWithDescriptor>(listenUDPForTest("127.0.0.1:0")));
  ASSERT_TRUE(wrapped.has_value());
  // Access to the descriptor adds the don't-fragment capability, yet the socket is still no UDP
  // socket and stays a basicConn without ECN.
  ASSERT_NE(dynamic_cast<basicConn*>(wrapped->get()), nullptr);
  EXPECT_TRUE((*wrapped)->capabilities().DF);
  EXPECT_FALSE((*wrapped)->capabilities().ECN);
}

TEST(BasicConnDeathTest, NoSegmentationNoECN) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  basicConn c(std::make_shared<plainSocket>(listenUDPForTest("127.0.0.1:0")), true);
  const std::vector<uint8_t> b(10);
  const auto to = *utils::NetAddr::ParseUDP("127.0.0.1:9");
  // Each call breaks one rule only: here a segment size of 5 for 10 bytes with no ECN, below an
  // ECN value with segment size 0.
  EXPECT_DEATH((void)c.WritePacket(b, to, {}, 5, protocol::ECNUnsupported), "cannot use GSO with a basicConn");
  EXPECT_DEATH((void)c.WritePacket(b, to, {}, 0, protocol::ECNNon), "cannot use ECN with a basicConn");
}

TEST(WrapConn, Errors) {
  // Without access to the descriptor nothing can be set up.
  auto noFd = std::make_shared<scriptedUDPSocket>(listenUDPForTest("127.0.0.1:0"));
  const utils::Error denied = utils::NewError("denied");
  noFd->onControl = [&](const std::function<void(int)>&) { return denied; };
  auto c = wrapConn(noFd);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), denied);

  // A descriptor that is no socket: the don't-fragment set-up fails first.
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  auto notSocket = std::make_shared<scriptedUDPSocket>(listenUDPForTest("127.0.0.1:0"));
  notSocket->onControl = [&](const std::function<void(int)>& f) {
    f(efd);
    return utils::Error();
  };
  // A closed-socket error from the setters counts as no sizing problem, so wrapping goes on to the
  // set-up that should fail.
  notSocket->onSetReadBuffer = notSocket->onSetWriteBuffer = [](int) { return utils::ErrNetClosed(); };
  c = wrapConn(notSocket);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text().rfind("getsockname: ", 0), 0u) << c.error();

  // Neither IPv4 nor IPv6 ECN reading can be turned on.
  auto oob = newConn(notSocket, false);
  ASSERT_FALSE(oob.has_value());
  EXPECT_EQ(oob.error().Text(), "activating ECN failed for both IPv4 and IPv6");
  ::close(efd);
}

}  // namespace
}  // namespace quic
