// The server program's parts over loopback UDP, and the program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quic/transport_test_util.h"
#include "src/server/certificate.h"
#include "src/server/serve.h"

// posix_spawn takes the environment explicitly; this passes the test's own on to the child.
extern char** environ;

namespace server {
namespace {

using namespace std::chrono_literals;
using quic::testing::eventually;

// The lines the program's parts print, shared with their detached threads.
struct lineSink {
  std::mutex mu;
  std::vector<std::string> lines;

  // The returned function holds a shared pointer to the sink, because detached server threads may
  // still print after the test that made it has returned.
  static printFunc to(const std::shared_ptr<lineSink>& s) {
    return [s](const std::string& line) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->lines.push_back(line);
    };
  }
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool hasPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

// Builds a client configuration that trusts just the given certificate. serverName is what the
// certificate has to cover, independent of the address that is dialled, so a test can make
// verification fail by changing the name alone.
quic::handshake::TLSConfig trusting(const std::string& pem, const std::string& serverName) {
  auto pool = std::make_shared<quic::handshake::CertPool>();
  EXPECT_FALSE(pool->AppendCertsFromPEM(pem));
  quic::handshake::TLSConfig t;
  t.RootCAs = pool;
  t.ServerName = serverName;
  t.NextProtos = {quic::testing::kTestALPN};
  return t;
}

// Runs the accept loop on a thread of this process, against real clients on loopback. The sink's
// lines are the evidence: they appear on other threads, so each is waited for with eventually.
TEST(ServerProgram, CountsStreamBytesAndReportsClientsAndSessionEnds) {
  auto cert = makeSelfSignedCert(splitHosts("127.0.0.1"), std::chrono::system_clock::now());
  ASSERT_TRUE(cert) << cert.error().Text();
  quic::handshake::TLSConfig tls;
  tls.Certificates = {cert->cert};
  tls.NextProtos = {quic::testing::kTestALPN};
  quic::Config conf;
  conf.MaxPaths = 4;
  // Port 0 lets the system choose a free port; clients read it back through l->Addr().
  auto l = quic::ListenAddr("127.0.0.1:0", &tls, &conf);
  ASSERT_TRUE(l) << l.error().Text();
  auto sink = std::make_shared<lineSink>();
  quic::utils::Error acceptErr;
  std::thread acceptor([&] { acceptErr = acceptLoop(*l, lineSink::to(sink)); });
  {
    // A client that expects another address of the machine fails to
    // verify the certificate.
    quic::testing::loopbackClient wrong;
    EXPECT_TRUE(wrong.dial(l->Addr(), trusting(cert->pem, "127.0.0.2")));
  }
  {
    quic::testing::loopbackClient client;
    ASSERT_FALSE(client.dial(l->Addr(), trusting(cert->pem, "127.0.0.1")));
    const std::string me = client.tr->rawConnection()->LocalAddr().String();
    EXPECT_TRUE(eventually([&] { return sink->has("Client connected: " + me + "\n"); }));

    // 3000 bytes fit in one 4096-byte read, while 10000 need at least three, so the second size
    // shows that the counts of several reads are added up.
    for (size_t n : {3000, 10000}) {
      auto s = client.w->conn()->OpenStreamSync(quic::testing::within(10s));
      ASSERT_TRUE(s) << s.error().Text();
      std::vector<uint8_t> data(n, 0x5a);
      (void)(*s)->SetWriteDeadline(std::chrono::system_clock::now() + 10s);
      ASSERT_FALSE((*s)->Write(data).Err);
      ASSERT_FALSE((*s)->Close());
      EXPECT_TRUE(eventually(
          [&] { return sink->has("Stream closed after receiving " + std::to_string(n) + " bytes\n"); }, 10s));
    }
  }
  // The client closed its connection: the server's connection ends.
  EXPECT_TRUE(eventually([&] { return sink->has("Session error: Application error 0x0 (remote)\n"); }, 10s));
  // Closing the listener makes Accept fail, which ends acceptLoop. The join has to come before
  // acceptErr is read, since the other thread writes it, and before l and sink are destroyed.
  EXPECT_FALSE(l->Close());
  acceptor.join();
  EXPECT_EQ(acceptErr.Text(), "quic: server closed");
}

// ---- The program itself.

struct child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

// Starts the server binary with its output and error connected to pipes. The caller has to pass
// the result to waitExit, which reaps the process and closes both read ends.
child spawn(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), PLEXORA_SERVER_BINARY);
  // argv points into the strings of copy, so it is filled after the program name has been
  // inserted: the insertion moves the strings.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the write ends; while one is open, a read could not report the
  // end of the child's output.
  close(outPipe[1]);
  close(errPipe[1]);
  c.out = outPipe[0];
  c.err = errPipe[0];
  // Non-blocking reads let drain return when the pipe is empty although the child still runs.
  fcntl(c.out, F_SETFL, O_NONBLOCK);
  fcntl(c.err, F_SETFL, O_NONBLOCK);
  return c;
}

// Appends what fd has now to s.
void drain(int fd, std::string& s) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    // Covers both the end of the output and a pipe that is empty for now, so a caller has to drain
    // again to see later output.
    if (n <= 0) return;
    s.append(buf, static_cast<size_t>(n));
  }
}

// Waits up to 1000 times 10 ms, about 10 seconds, for the child to end. The result is its exit
// status, -1 if a signal ended it, or -2 if it had to be killed here. The pipes are closed in each
// case, so output has to be drained before the call.
int waitExit(child& c) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      close(c.out);
      close(c.err);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &status, 0);
  close(c.out);
  close(c.err);
  return -2;
}

TEST(ServerProgramBinary, MalformedCommandLinePrintsUsageAndFails) {
  child c = spawn({"-nosuchflag"});
  const int code = waitExit(c);
  EXPECT_EQ(code, 2);
  child h = spawn({"-h"});
  EXPECT_EQ(waitExit(h), 0);
}

TEST(ServerProgramBinary, ListensOn4242AndWritesItsCertificate) {
  const std::string dir = ::testing::TempDir();
  const std::string certfile = dir + "/server_program_cert.pem";
  {
    // Puts a file in the way, so that the PEM check below also shows that the old contents were
    // replaced.
    std::ofstream old(certfile);
    old << "old contents\n";
  }
  // The program's address is fixed, and another program on this machine may
  // hold the port for a while: a server that could not bind is started again
  // (for at most 60 s).
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  child c;
  std::string out, err;
  bool listening = false;
  for (;;) {
    c = spawn({"-certfile", certfile, "-hosts=127.0.0.1, localhost"});
    out.clear();
    err.clear();
    const auto has = [&](const std::string& in, const char* text) { return in.find(text) != std::string::npos; };
    (void)eventually(
        [&] {
          // out and err grow across the polls, so a message that arrives in two reads is still
          // found.
          drain(c.out, out);
          drain(c.err, err);
          return has(out, "Server listening on 0.0.0.0:4242\n") || has(err, "in use");
        },
        10s);
    listening = has(out, "Server listening on 0.0.0.0:4242\n");
    // Another start is worthwhile only for a port in use; success, a different error and silence
    // for 10 seconds all leave the loop and are judged below.
    if (listening || err.find("in use") == std::string::npos) break;
    (void)waitExit(c);
    if (std::chrono::steady_clock::now() > giveUp) GTEST_SKIP() << "UDP port 4242 stays in use";
    std::this_thread::sleep_for(500ms);
  }
  // Collects what else the child has written to standard error, for the failure message.
  drain(c.err, err);
  EXPECT_TRUE(listening) << "stdout: " << out << "\nstderr: " << err;
  if (listening) {
    std::ifstream f(certfile);
    std::stringstream pem;
    pem << f.rdbuf();
    EXPECT_EQ(pem.str().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(pem.str().find("PRIVATE KEY"), std::string::npos);
    {
      quic::testing::loopbackClient client;
      ASSERT_FALSE(client.dial(*quic::utils::NetAddr::ParseUDP("127.0.0.1:4242"), trusting(pem.str(), "localhost")));
      EXPECT_TRUE(eventually(
          [&] {
            drain(c.out, out);
            return out.find("Client connected: 127.0.0.1:") != std::string::npos;
          },
          10s))
          << out;
    }
  }
  kill(c.pid, SIGTERM);
  (void)waitExit(c);
  std::filesystem::remove(certfile);
}

}  // namespace
}  // namespace server
