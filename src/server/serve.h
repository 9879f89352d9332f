// What the server program does with its listener: accept every client,
// accept every bidirectional stream a client opens, read each stream to its
// end and report what it saw. It never sends application data and never
// closes a connection itself.
//
// Threads: the caller's thread accepts connections; each connection gets a
// thread that accepts its streams, each stream a thread that reads it. They
// share only the print function, called once per line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quic/connection.h"
#include "quic/internal/utils/error.h"
#include "quic/server.h"
#include "quic/stream.h"

namespace server {

// Writes one whole line (its text ends in a line end); safe to call from
// several threads at once.
using printFunc = std::function<void(const std::string&)>;

// Accepts connections until Accept fails, and returns its error.
[[nodiscard]] quic::utils::Error acceptLoop(quic::Listener& l, const printFunc& print);
// Accepts the connection's streams until the connection ends, then reports
// its error ("Session error: ...").
void handleConnection(const std::shared_ptr<quic::Conn>& c, const printFunc& print);
// Reads the stream in 4096-byte steps until it ends, then reports the bytes
// received ("Stream closed after receiving N bytes").
void handleStream(const std::shared_ptr<quic::Stream>& s, const printFunc& print);

}  // namespace server
