// The server program: listens on UDP port 4242 of every IPv4 address with a
// fresh self-signed certificate, accepts every client and stream, and
// prints what it receives.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quic/config.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/utils/log.h"
#include "quic/server.h"
#include "src/server/certificate.h"
#include "src/flags/flags.h"
#include "src/server/serve.h"

namespace {

constexpr const char* kListenAddr = "0.0.0.0:4242";
constexpr const char* kALPN = "braidtrail";
constexpr int kMaxPaths = 4;

// Connection and stream threads call this at the same time; the lock keeps a line in one piece.
// The flush makes it visible at once when standard output is a pipe or a file, which is otherwise
// buffered in blocks.
void printLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  cmdline::FlagSet flags(argc > 0 ? argv[0] : "server");
  const std::string* certfile =
      flags.String("certfile", "cert.pem", "file to write the server's certificate to, PEM-encoded, for clients");
  const std::string* hosts =
      flags.String("hosts", "127.0.0.1", "comma-separated host names and IP addresses the certificate covers");
  // A value here is an exit status and ends the program before a key is made or a file is written.
  if (const std::optional<int> exitStatus = flags.ParseCommandLine(argc, argv)) return *exitStatus;

  auto cert = server::makeSelfSignedCert(server::splitHosts(*hosts), std::chrono::system_clock::now());
  // The next statements dereference cert, so they rely on LogFatalf not returning. The same holds
  // for l below.
  if (!cert) quic::utils::LogFatalf("%s", cert.error().Text().c_str());
  // Written before the listener opens, so a client that waits for the "Server listening" line
  // finds the certificate of this run.
  if (quic::utils::Error err = server::writeFileReplacing(*certfile, cert->pem)) {
    quic::utils::LogFatalf("%s", err.Text().c_str());
  }

  quic::handshake::TLSConfig tls;
  tls.Certificates = {cert->cert};
  tls.NextProtos = {kALPN};
  quic::Config conf;
  conf.MaxPaths = kMaxPaths;
  auto l = quic::ListenAddr(kListenAddr, &tls, &conf);
  if (!l) quic::utils::LogFatalf("%s", l.error().Text().c_str());
  printLine(std::string("Server listening on ") + kListenAddr + "\n");

  // acceptLoop returns only with an error, so the program ends through LogFatalf.
  const quic::utils::Error err = server::acceptLoop(*l, printLine);
  quic::utils::LogFatalf("%s", err.Text().c_str());
}
