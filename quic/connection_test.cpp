// End-to-end tests of the connection engine: a client and a server Conn
// over a simulated link on simulated time (testing/conn_sim.h).
#include "quic/connection.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quic/internal/qerr/errors.h"
#include "quic/qlog/event.h"
#include "testing/conn_sim.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::connLoopAccess;
using testing::SimOptions;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// Writes all of `data` to s and closes it, while running the pair; then
// reads from r until EOF. Returns what r read.
struct transfer {
  std::shared_ptr<Stream> stream;
  std::vector<uint8_t> data;
  size_t written = 0;
  bool closed = false;

  // Writes what the stream takes now; closes once everything is in.
  void pump() {
    while (written < data.size()) {
      const size_t n = testing::WriteSome(*stream, std::span<const uint8_t>(data).subspan(written));
      if (n == 0) return;
      written += n;
    }
    if (!closed) {
      closed = true;
      (void)stream->Close();
    }
  }
};

struct reader {
  std::shared_ptr<Stream> stream;
  std::vector<uint8_t> got;
  bool eof = false;
  utils::Error err;

  void pump() {
    if (eof || err) return;
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 1000; ++i) {
      const IOResult r = testing::ReadAvailable(*stream, buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
      if (utils::Is(r.Err, utils::ErrEOF())) {
        eof = true;
        return;
      }
      if (r.Err) {
        err = r.Err;
        return;
      }
      if (r.N == 0) return;
    }
  }
};

// The bidirectional stream the peer opened, once it is there.
// (A context that gives up at once would fail before looking.)
std::shared_ptr<Stream> tryAccept(Conn& c) {
  auto cc = utils::WithTimeout(utils::Context::Background(), 1ms);
  utils::Result<std::shared_ptr<Stream>> s = c.AcceptStream(cc.Ctx);
  return s ? *s : nullptr;
}

std::shared_ptr<Stream> open(Conn& c) {
  auto cc = utils::WithTimeout(utils::Context::Background(), 1ms);
  utils::Result<std::shared_ptr<Stream>> s = c.OpenStreamSync(cc.Ctx);
  return s ? *s : nullptr;
}

// Sends `up` from the client and `down` back from the server on one stream.
void exchange(ConnPair& pair, const std::vector<uint8_t>& up, const std::vector<uint8_t>& down,
              monotime::Duration limit) {
  transfer send{open(*pair.Client().conn), up};
  ASSERT_NE(send.stream, nullptr);
  reader serverRead;
  transfer reply;
  reader clientRead{send.stream};
  const bool done = pair.RunUntil(
      [&] {
        send.pump();
        if (!serverRead.stream) serverRead.stream = tryAccept(*pair.Server().conn);
        if (serverRead.stream) {
          serverRead.pump();
          if (!reply.stream && serverRead.eof) {
            reply.stream = serverRead.stream;
            reply.data = down;
          }
        }
        if (reply.stream) reply.pump();
        clientRead.pump();
        return clientRead.eof || clientRead.err || serverRead.err;
      },
      limit);
  ASSERT_TRUE(done) << "written " << send.written << " of " << up.size() << ", server read " << serverRead.got.size()
                    << ", client read " << clientRead.got.size();
  ASSERT_FALSE(serverRead.err) << serverRead.err.Text();
  ASSERT_FALSE(clientRead.err) << clientRead.err.Text();
  EXPECT_TRUE(serverRead.got == up) << "server read " << serverRead.got.size() << " of " << up.size();
  EXPECT_TRUE(clientRead.got == down) << "client read " << clientRead.got.size() << " of " << down.size();
}

template <class T>
size_t countEvents(const std::shared_ptr<testing::EventRecorder>& r) {
  return r->Events<T>().size();
}

TEST(Connection, HandshakeCompletes) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // One round trip of 20 ms for the client's Initial and the server's
  // flight, then the client's Finished.
  EXPECT_LT(pair.Now() - pair.Start(), 100ms);
  // The client confirms on HANDSHAKE_DONE or the first acknowledged
  // 1-RTT packet.
  EXPECT_TRUE(pair.RunUntil([&] { return connLoopAccess::HandshakeConfirmed(*pair.Client().conn); }, 1s));
  const ConnectionState cs = pair.Client().conn->ConnectionState();
  EXPECT_EQ(cs.TLS.NegotiatedProtocol, "plexora-test");
  EXPECT_EQ(cs.Version, protocol::Version1);
  EXPECT_FALSE(cs.SupportsDatagrams);
  EXPECT_FALSE(pair.Client().finished);
  EXPECT_FALSE(pair.Server().finished);
}

TEST(Connection, StreamDataBothWays) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  exchange(pair, pattern(100'000, 1), pattern(50'000, 2), 30s);
}

}  // namespace
}  // namespace quic
