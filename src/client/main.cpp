// The client program: dials the server program with the path scheduler
// named on its command line, trusting only the certificates of its cafile,
// opens one bidirectional stream, writes 1024-byte blocks of zeros for the
// given number of seconds and prints how much it wrote.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quic/client.h"
#include "quic/config.h"
#include "quic/default_multipath_controller.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/text.h"
#include "quic/path_scheduler.h"
#include "src/flags/flags.h"

namespace {

constexpr const char* kALPN = "braidtrail";
constexpr int kMaxPaths = 4;
constexpr size_t kChunkSize = 1024;
// Beyond this the send loop's deadline would not fit the clock; 30 years
// is "forever" for the program.
constexpr int64_t kMaxDurationSeconds = int64_t{1} << 30;

std::shared_ptr<quic::PathScheduler> schedulerByName(std::string_view name) {
  if (name == "roundrobin") return quic::NewRoundRobinScheduler();
  if (name == "minrtt") return quic::NewMinRTTScheduler();
  if (name == "lowlatency") return quic::NewLowLatencyScheduler();
  return nullptr;
}

quic::utils::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return quic::utils::Failure(quic::utils::Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return quic::utils::Failure(quic::utils::Errorf("read %s: %s", path.c_str(), std::strerror(errno)));
  return s.str();
}

// Progress lines go out at once: whoever reads them may stop the program
// at any moment.
[[gnu::format(printf, 1, 2)]] void printLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  cmdline::FlagSet flags(argc > 0 ? argv[0] : "client");
  const std::string* scheduler =
      flags.String("scheduler", "roundrobin", "Scheduler to use (roundrobin, minrtt, lowlatency)");
  const std::string* addr = flags.String("addr", "127.0.0.1:4242", "Server address");
  const int64_t* duration = flags.Int("duration", 10, "Duration in seconds");
  const std::string* cafile =
      flags.String("cafile", "cert.pem", "PEM file with the certificates that the client trusts for the server");
  if (const std::optional<int> exitStatus = flags.ParseCommandLine(argc, argv)) return *exitStatus;

  // Only the certificates of cafile are trusted.
  auto pem = readFile(*cafile);
  if (!pem) quic::utils::LogFatalf("%s", pem.error().Text().c_str());
  auto pool = std::make_shared<quic::handshake::CertPool>();
  if (quic::utils::Error err = pool->AppendCertsFromPEM(*pem)) quic::utils::LogFatalf("%s", err.Text().c_str());
  quic::handshake::TLSConfig tls;
  tls.RootCAs = std::move(pool);
  tls.NextProtos = {kALPN};
  // No server name: dialing takes it from the host part of addr.

  std::shared_ptr<quic::PathScheduler> sched = schedulerByName(*scheduler);
  if (!sched) quic::utils::LogFatalf("Unknown scheduler: %s", scheduler->c_str());
  quic::Config conf;
  conf.MaxPaths = kMaxPaths;
  conf.MultipathController = quic::NewDefaultMultipathController(std::move(sched));

  printLine("Connecting to %s using %s scheduler...\n", addr->c_str(), scheduler->c_str());
  auto conn = quic::DialAddr(quic::utils::Context::Background(), *addr, &tls, &conf);
  if (!conn) quic::utils::LogFatalf("%s", conn.error().Text().c_str());
  auto stream = (*conn)->OpenStreamSync(quic::utils::Context::Background());
  if (!stream) quic::utils::LogFatalf("%s", stream.error().Text().c_str());

  printLine("Stream opened, sending data for %" PRId64 " seconds...\n", *duration);
  const std::vector<uint8_t> payload(kChunkSize);
  int64_t total = 0;
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::seconds(std::clamp(*duration, -kMaxDurationSeconds, kMaxDurationSeconds));
  while (std::chrono::system_clock::now() < deadline) {
    const quic::IOResult r = (*stream)->Write(payload);
    total += static_cast<int64_t>(r.N);
    if (r.Err) quic::utils::LogFatalf("Stream write error:%s", r.Err.Text().c_str());
  }
  printLine("Finished sending %" PRId64 " bytes (%.2f MB)\n", total, static_cast<double>(total) / 1048576.0);

  // The stream and the connection are left open: data still queued is not
  // sent, and the server sees the connection end by its idle timeout. Their
  // threads are still running, so the process ends without running static
  // destructors under them.
  std::_Exit(0);
}
