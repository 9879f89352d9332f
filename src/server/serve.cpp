/*
 * Turns a listener into printed lines through three nested loops: acceptLoop hands each connection
 * to handleConnection, which hands each stream to handleStream. The threads are detached and
 * nobody joins them, so they own what they use: a shared pointer to the connection or stream, and
 * a copy of the print function.
 */
#include "src/server/serve.h"

#include <array>
#include <thread>

#include "quic/internal/utils/context.h"
#include "quic/internal/utils/text.h"

namespace server {

namespace {

constexpr size_t kReadSize = 4096;

}  // namespace

quic::utils::Error acceptLoop(quic::Listener& l, const printFunc& print) {
  for (;;) {
    auto c = l.Accept(quic::utils::Context::Background());
    if (!c) return c.error();
    print("Client connected: " + (*c)->RemoteAddr().String() + "\n");
    std::thread([c = std::move(*c), print] { handleConnection(c, print); }).detach();
  }
}

void handleConnection(const std::shared_ptr<quic::Conn>& c, const printFunc& print) {
  for (;;) {
    auto s = c->AcceptStream(quic::utils::Context::Background());
    if (!s) {
      print("Session error: " + s.error().Text() + "\n");
      return;
    }
    std::thread([s = std::move(*s), print] { handleStream(s, print); }).detach();
  }
}

void handleStream(const std::shared_ptr<quic::Stream>& s, const printFunc& print) {
  std::array<uint8_t, kReadSize> buf{};
  long long total = 0;
  for (;;) {
    // The bytes of a call count even when it also reports the end.
    const quic::IOResult r = s->Read(buf);
    total += static_cast<long long>(r.N);
    // Any error ends the loop, a reset as well as a regular end, and the line then gives the bytes
    // received up to there.
    if (r.Err) break;
  }
  print(quic::utils::Sprintf("Stream closed after receiving %lld bytes\n", total));
}

}  // namespace server
